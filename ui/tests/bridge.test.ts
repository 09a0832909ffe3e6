import { describe, it, expect, afterEach } from 'vitest';
import { invokeCmd } from '../src/lib/bridge';

// A handler that answers as the shell does: a text longer than `part` characters comes as
// {part, more}, and each {more} posted back gets the next part. With `forget` the rest is gone
// after the first part (as when the shell dropped it).
function installShell(answers: Record<string, unknown>, part: number, forget = false) {
  const posted: unknown[] = [];
  const pending = new Map<number, { text: string; at: number }>();
  let last = 0;
  const slice = (n: number) => {
    const p = pending.get(n)!;
    const piece = p.text.slice(p.at, p.at + part);
    p.at += piece.length;
    if (p.at >= p.text.length || forget) {
      pending.delete(n);
      if (!forget) return { part: piece };
    }
    return { part: piece, more: n };
  };
  (window as any).webkit = {
    messageHandlers: {
      ipc: {
        async postMessage(msg: any) {
          posted.push(msg);
          await Promise.resolve();
          if (msg.more !== undefined) {
            if (!pending.has(msg.more)) throw new Error('the rest of the answer is gone');
            return slice(msg.more);
          }
          const text = JSON.stringify(answers[msg.cmd] ?? null);
          if (text.length <= part) return text;
          pending.set(++last, { text, at: 0 });
          return slice(last);
        },
      },
    },
  };
  return { posted, pending };
}

afterEach(() => {
  delete (window as any).webkit;
});

describe('page bridge', () => {
  it('puts a long answer together from its parts, and answers other calls between them', async () => {
    const groups = Array.from({ length: 300 }, (_, i) => ({ title: `Canción ${i} — 東京`, ids: [i, i + 1] }));
    const shell = installShell({ duplicates: groups, player_status: { status: { playing: true } } }, 1000);
    const order: string[] = [];
    const big = invokeCmd('duplicates').then((v) => (order.push('duplicates'), v));
    // Posted once the long answer has begun to arrive.
    await Promise.resolve();
    await Promise.resolve();
    const small = invokeCmd('player_status').then((v) => (order.push('player_status'), v));
    expect(await big).toEqual(groups);
    expect(await small).toEqual({ status: { playing: true } });
    expect(order).toEqual(['player_status', 'duplicates']);
    expect(shell.posted.filter((m: any) => m.more !== undefined).length).toBeGreaterThan(10);
    expect(shell.pending.size).toBe(0);
  });

  it('a part that is gone fails the call with the shell\'s words', async () => {
    installShell({ duplicates: 'x'.repeat(5000) }, 1000, true);
    await expect(invokeCmd('duplicates')).rejects.toBe('the rest of the answer is gone');
  });
});
