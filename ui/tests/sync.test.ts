import { describe, it, expect, beforeAll, vi } from 'vitest';
import en from '../i18n/en.json';
import { LANGUAGES, langStore, tables } from '../src/lib/i18n.svelte';
import {
  buildSyncResult,
  countdownText,
  isStalePhone,
  syncErrorText,
  timeAgo,
  transferPercent,
  type PairedDevice,
} from '../src/lib/sync';

beforeAll(() => {
  tables.en = en as Record<string, string>;
});

const H = 3_600_000;
const phone = (last_sync?: number): PairedDevice => ({ id: 'p', name: 'Pixel', platform: 'android', paired_at: 0, last_seen: 0, last_sync });

describe('sync screen rules', () => {
  it.each([
    [29_000, 'now'],
    [90 * 60_000, '2 h ago'],
    [47.4 * H, '47 h ago'],
    [47.5 * H, '2 days ago'],
    [50 * H, '2 days ago'],
  ])('timeAgo of %s ms ago is %s', (ago, want) => expect(timeAgo(1e12 - ago, 1e12)).toBe(want));

  it('counts a code down from 10:00', () => {
    expect(countdownText(600_000, 0)).toBe('10:00');
    expect(countdownText(600_000, 1_000)).toBe('9:59');
    expect(countdownText(600_000, 700_000)).toBe('0:00');
  });

  it('maps error codes and aliases, and anything else to the generic text', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(syncErrorText('error')).toBe(en['sync.err.network']);
    expect(syncErrorText('no_link')).toBe(en['sync.err.link_expired']);
    expect(syncErrorText('unreachable')).toBe(en['sync.err.unreachable']);
    for (const e of ['pair_failed', 'Bad thing', 'two words', '<b>x</b>']) expect(syncErrorText(e)).toBe(en['sync.err.generic']);
    warn.mockRestore();
  });

  it('summarises a pass from the computers reached and the phones', () => {
    const now = 100 * H;
    const synced = (peer: string) => ({ peer, applied: 3 });
    expect(buildSyncResult([], false, [], now)).toEqual({ ok: true, lines: [{ text: en['sync.result.noPcs'], warn: false }] });
    expect(buildSyncResult([synced('a'), synced('b')], false, [], now).lines[0].text).toBe('Computers synced: 2');
    const stale = buildSyncResult([], false, [phone(now - 25 * H)], now);
    expect(stale.ok).toBe(false);
    expect(stale.lines).toHaveLength(1);
    expect(buildSyncResult([], false, [phone(now - 23 * H)], now).ok).toBe(true);
    expect(buildSyncResult([synced('a')], true, [], now).lines.at(-1)).toEqual({ text: en['sync.result.accountError'], warn: true });
    expect(isStalePhone({ ...phone(), platform: 'linux' }, now)).toBe(false);
    expect(isStalePhone(phone(), now)).toBe(true);
  });

  // Each failed computer is said with its address and its error, in the page's words where it
  // has them; a pass in which one failed is never "up to date".
  const url = 'http://192.168.1.20:47821/lan/v1/state';
  it.each([
    ['refused', `error sending request for url (${url}): Could not establish connection`, en['sync.err.unreachable']],
    ['401', `HTTP status client error (401 Unauthorized) for url (${url})`, en['sync.result.peerRefused']],
    ['403', `HTTP status client error (403 Forbidden) for url (${url})`,
      `Something went wrong: HTTP status client error (403 Forbidden) for url (${url})`],
    ['bad proof', 'bad_server_proof', en['sync.result.peerBadProof']],
    ['too long', 'the answer is longer than 16777216 bytes', 'Something went wrong: the answer is longer than 16777216 bytes'],
  ])('a computer that failed (%s) is said with its address', (_, error, said) => {
    const alone = buildSyncResult([{ peer: '192.168.1.20:47821', error }], false, [], 0);
    expect(alone).toEqual({ ok: false, lines: [{ text: `192.168.1.20:47821: ${said}`, warn: true }] });
    const beside = buildSyncResult([{ peer: 'a', applied: 0 }, { peer: '192.168.1.20:47821', error }], false, [], 0);
    expect(beside.ok).toBe(false);
    expect(beside.lines.map((l) => l.text)).toEqual(['Computers synced: 1', `192.168.1.20:47821: ${said}`]);
  });

  // The refusals of a pass are the sync screen's own words in every language, not the pairing
  // code's: the computer is told to pair again, with its address first.
  it.each(LANGUAGES.map(([code]) => code))('says a refusing computer in %s', (code) => {
    langStore.set(code);
    try {
      const lines = buildSyncResult(
        [
          { peer: '10.0.0.2:47821', error: `HTTP status client error (401 Unauthorized) for url (${url})` },
          { peer: '10.0.0.3:47821', error: 'bad_server_proof' },
        ],
        false,
        [],
        0,
      ).lines.map((l) => l.text);
      const own = tables[code];
      expect(lines).toEqual([
        `10.0.0.2:47821: ${own['sync.result.peerRefused']}`,
        `10.0.0.3:47821: ${own['sync.result.peerBadProof']}`,
      ]);
      expect(new Set([own['sync.result.peerRefused'], own['sync.result.peerBadProof'], own['sync.err.bad_server_proof']]).size).toBe(3);
      if (code !== 'en') expect(own['sync.result.peerRefused']).not.toBe(en['sync.result.peerRefused']);
      if (code !== 'en') expect(own['sync.result.peerBadProof']).not.toBe(en['sync.result.peerBadProof']);
    } finally {
      langStore.set('en');
    }
  });

  it('fills a transfer bar within 0 and 100', () => {
    expect(transferPercent({ have: 5, size: 0 })).toBe(0);
    expect(transferPercent({ have: 50, size: 200 })).toBe(25);
    expect(transferPercent({ have: 300, size: 200 })).toBe(100);
  });
});
