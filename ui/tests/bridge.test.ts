import { describe, it, expect, afterEach, vi } from 'vitest';
import { invokeCmd } from '../src/lib/bridge';

// A handler that answers as the shell does: a text longer than `part` characters comes as
// {part, more, parts}, and each {more} posted back gets the next part in the order asked for.
// An array is cut between its elements (`elements: true`, each part a run of them without the
// brackets); anything else anywhere. The parts wait until `release` lets them go; `forget`
// drops what is left of an answer after its first part, as the shell does when a page loads
// again. With `whole`, the page extension runs in the page's process (the document has its
// number) and a long answer of a call that carries both the page's number for it and the
// document's comes whole instead, as the extension hands it over: the value through
// window.__quorvelTake, 'before' or 'after' the reply {taken}, or 'unread' (a text the extension
// could not read).
type Whole = 'before' | 'after' | 'unread';
function installShell(
  answers: Record<string, unknown>,
  part: number,
  opts: { forget?: boolean; whole?: Whole } = {},
) {
  const posted: any[] = [];
  const kept = new Map<number, string[]>();
  let last = 0;
  let release!: () => void;
  const released = new Promise<void>((r) => (release = r));
  if (opts.whole) (window as any).__quorvelDocument = 77;
  const cut = (value: unknown): { pieces: string[]; elements: boolean } => {
    const text = JSON.stringify(value);
    if (!Array.isArray(value)) {
      const pieces = [];
      for (let at = 0; at < text.length; at += part) pieces.push(text.slice(at, at + part));
      return { pieces, elements: false };
    }
    const pieces: string[] = [];
    let run: string[] = [];
    for (const e of value) {
      run.push(JSON.stringify(e));
      if (run.join(',').length >= part) (pieces.push(run.join(',')), (run = []));
    }
    if (run.length || !pieces.length) pieces.push(run.join(','));
    return { pieces, elements: true };
  };
  (window as any).webkit = {
    messageHandlers: {
      ipc: {
        async postMessage(msg: any) {
          posted.push(msg);
          await Promise.resolve();
          if (msg.more !== undefined) {
            await released;
            const rest = kept.get(msg.more);
            if (!rest?.length) throw new Error('the rest of the answer is gone');
            const piece = rest.shift()!;
            if (!rest.length) kept.delete(msg.more);
            return rest.length ? { part: piece, more: msg.more } : { part: piece };
          }
          if (!(msg.cmd in answers)) throw new Error(`Command ${msg.cmd} not found`);
          const text = JSON.stringify(answers[msg.cmd]);
          if (text.length <= part) return text;
          if (opts.whole && typeof msg.take === 'number' && msg.doc === 77) {
            const ok = opts.whole !== 'unread';
            const hand = () => (window as any).__quorvelTake(msg.take, ok ? answers[msg.cmd] : undefined, ok);
            if (opts.whole === 'after') setTimeout(hand, 0);
            else hand();
            return { taken: msg.take };
          }
          const { pieces, elements } = cut(answers[msg.cmd]);
          kept.set(++last, opts.forget ? [] : pieces.slice(1));
          return { part: pieces[0], more: last, parts: pieces.length, ...(elements ? { elements } : {}) };
        },
      },
    },
  };
  return { posted, kept, release };
}

afterEach(() => {
  delete (window as any).webkit;
  delete (window as any).__quorvelDocument;
});

const groups = Array.from({ length: 300 }, (_, i) => ({ title: `Canción ${i} — 東京`, ids: [i, i + 1] }));

describe('page bridge', () => {
  it.each([
    ['an array, in runs of its elements', groups],
    ['an object, in pieces of its text', { albums: groups, tracks: groups.map((g) => g.title) }],
  ])('puts a long answer together from parts all asked for at once: %s', async (_, answer) => {
    const status = { status: { playing: true } };
    const shell = installShell({ duplicates: answer, player_status: status }, 1000);
    const order: string[] = [];
    const big = invokeCmd('duplicates').then((v) => (order.push('duplicates'), v));
    // Every further part is asked for before the first of them is back.
    await vi.waitFor(() => expect(shell.posted.filter((m) => m.more !== undefined).length).toBeGreaterThan(10));
    const parts = shell.posted.length;
    expect(await invokeCmd('player_status').then((v) => (order.push('player_status'), v))).toEqual(status);
    shell.release();
    expect(await big).toEqual(answer);
    expect(order).toEqual(['player_status', 'duplicates']);
    expect(shell.posted.length).toBe(parts + 1);
    expect(shell.kept.size).toBe(0);
  });

  it.each([
    ['a part that is gone', { forget: true }, 'the rest of the answer is gone'],
    ['a command the shell does not know', {}, 'Command missing not found'],
  ])("%s fails the call with the shell's words", async (_, opts, words) => {
    const shell = installShell({ long: 'x'.repeat(5000) }, 1000, opts);
    shell.release();
    await expect(invokeCmd(opts.forget ? 'long' : 'missing')).rejects.toBe(words);
  });

  it('refuses an answer whose parts do not end where it said', async () => {
    const shell = installShell({ long: groups }, 1000);
    shell.release();
    const post = (window as any).webkit.messageHandlers.ipc.postMessage;
    (window as any).webkit.messageHandlers.ipc.postMessage = async (msg: any) => {
      const r = await post(msg);
      return msg.more === undefined ? { ...r, parts: r.parts - 1 } : r;
    };
    await expect(invokeCmd('long')).rejects.toBe('invalid answer');
  });

  it.each([
    ['an array, before the reply', groups, 'before'],
    ['an array, after the reply', groups, 'after'],
    ['a text, which stays a text', 'x'.repeat(5000), 'after'],
  ] as [string, unknown, Whole][])('takes a long answer whole from the page extension: %s', async (_, answer, whole) => {
    const status = { status: { playing: true } };
    const shell = installShell({ duplicates: answer, player_status: status }, 1000, { whole });
    // A number the page never gave, or gave to a call that has ended, is passed over.
    (window as any).__quorvelTake(-1, 'stray', true);
    const [big, small] = await Promise.all([invokeCmd('duplicates'), invokeCmd('player_status')]);
    expect(big).toEqual(answer);
    expect(small).toEqual(status);
    const numbers = shell.posted.map((m) => m.take);
    expect(shell.posted.map((m) => m.cmd)).toEqual(['duplicates', 'player_status']);
    expect(new Set(numbers).size).toBe(2);
    // Each call says which document asked: the answer is for it alone.
    expect(shell.posted.map((m) => m.doc)).toEqual([77, 77]);
    expect(shell.posted.some((m) => m.more !== undefined)).toBe(false);
    // The next call gets its own answer, not one left over.
    expect(await invokeCmd('duplicates')).toEqual(answer);
  });

  it('fails the call when the page extension could not read the answer', async () => {
    installShell({ long: groups }, 1000, { whole: 'unread' });
    await expect(invokeCmd('long')).rejects.toBe('invalid answer');
  });

  it('offers itself to the program tests and benchmarks', () => {
    expect((window as any).__quorvelInvoke).toBe(invokeCmd);
  });
});
