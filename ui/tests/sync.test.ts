import { describe, it, expect, beforeAll, vi } from 'vitest';
import en from '../i18n/en.json';
import { LANGUAGES, langStore, t, tables } from '../src/lib/i18n.svelte';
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

  // Each failed computer is said with its address and its error, in the page's words for each way
  // a computer can fail; a pass in which one failed is never "up to date".
  const url = 'http://192.168.1.20:47821/lan/v1/state';
  const failures: [string, string, string][] = [
    ['refused', `error sending request for url (${url}): Connection`, 'sync.err.unreachable'],
    ['broke off', `error sending request for url (${url}): Read`, 'sync.result.peerStopped'],
    ['silent', `error sending request for url (${url}): operation timed out`, 'sync.result.peerTimedOut'],
    ['401', `HTTP status client error (401 Unauthorized) for url (${url})`, 'sync.result.peerRefused'],
    ['403 forgotten', `HTTP status client error (403 Forbidden) for url (${url})`, 'sync.result.peerRefused'],
    ['LAN off', `HTTP status server error (503 Service Unavailable) for url (${url})`, 'sync.result.peerLanOff'],
    ['redirect', `HTTP status redirection (302 Found) for url (${url})`, 'sync.result.peerMoved'],
    ['500', `HTTP status server error (500 Internal Server Error) for url (${url})`, 'sync.result.peerStatus'],
    ['bad proof', 'bad_server_proof', 'sync.result.peerBadProof'],
    ['too long', 'error decoding response body: the answer is longer than 268435456 bytes', 'sync.result.peerTooLarge'],
    ['unreadable', 'error decoding response body: EOF while parsing a value at line 1 column 0', 'sync.result.peerUnreadable'],
  ];
  it.each(failures)('a computer that failed (%s) is said with its address', (_, error, key) => {
    const said = t(key, { code: 500 });
    const alone = buildSyncResult([{ peer: '192.168.1.20:47821', error }], false, [], 0);
    expect(alone).toEqual({ ok: false, lines: [{ text: `192.168.1.20:47821: ${said}`, warn: true }] });
    const beside = buildSyncResult([{ peer: 'a', applied: 0 }, { peer: '192.168.1.20:47821', error }], false, [], 0);
    expect(beside.ok).toBe(false);
    expect(beside.lines.map((l) => l.text)).toEqual(['Computers synced: 1', `192.168.1.20:47821: ${said}`]);
  });
  it('says a computer forgotten here was left out, as no failure', () => {
    const said = `10.0.0.9:47821: ${en['sync.result.peerForgottenHere']}`;
    expect(buildSyncResult([{ peer: '10.0.0.9:47821', error: 'forgotten_here' }], false, [], 0)).toEqual({
      ok: true,
      lines: [{ text: said, warn: false }],
    });
    expect(buildSyncResult([{ peer: 'a', applied: 1 }, { peer: '10.0.0.9:47821', error: 'forgotten_here' }], false, [], 0).lines)
      .toEqual([{ text: 'Computers synced: 1', warn: false }, { text: said, warn: false }]);
  });
  it('says a failure of this computer itself in its own words', () => {
    expect(buildSyncResult([{ peer: 'p', error: 'database is locked' }], false, [], 0).lines[0].text).toBe(
      'p: Something went wrong: database is locked',
    );
  });

  // The failures of a pass are the sync screen's own words in every language, not the pairing
  // code's and not the library's: the computer is named first, each way it failed in a sentence
  // of its own.
  it.each(LANGUAGES.map(([code]) => code))('says each way a computer failed in %s', (code) => {
    langStore.set(code);
    try {
      const lines = buildSyncResult(
        failures.map(([, error], i) => ({ peer: `10.0.0.${i}:47821`, error })),
        false,
        [],
        0,
      ).lines.map((l) => l.text);
      const own = tables[code];
      expect(lines).toEqual(failures.map(([, , key], i) => `10.0.0.${i}:47821: ${own[key].replace('{code}', '500')}`));
      const keys = [...new Set(failures.map(([, , key]) => key)), 'sync.result.peerForgottenHere', 'sync.err.bad_server_proof'];
      expect(new Set(keys.map((k) => own[k])).size).toBe(keys.length);
      if (code !== 'en') for (const k of keys) expect(own[k]).not.toBe(en[k as keyof typeof en]);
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
