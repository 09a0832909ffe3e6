import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, cleanup, fireEvent } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import SyncView from '../src/views/SyncView.svelte';
import { uiStore } from '../src/lib/store.svelte';
import { tables } from '../src/lib/i18n.svelte';
import { installBridge, defaultSettings, flush, type MockBridge } from './mock-bridge';

let bridge: MockBridge;

const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await flush();
    flushSync();
  }
};

const status = (over: Record<string, unknown> = {}) => ({
  joined: true,
  group: 'g',
  lanPort: 47821,
  account: false,
  peers: [],
  pending: 0,
  lan: true,
  serveFiles: true,
  devices: [],
  paired: [],
  phoneSync: false,
  folder: '/home/u/Music/Quorvel',
  folderCustom: false,
  transfers: [],
  incoming: 0,
  pairedFlash: null,
  ...over,
});

beforeEach(() => {
  uiStore.toasts = [];
  uiStore.settings = defaultSettings() as any;
  bridge = installBridge({ sync_status: status() });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

const en = () => tables.en;
const toasts = () => uiStore.toasts.map((x) => x.text);
const device = (id: string, playing: boolean) => ({
  id,
  name: 'Desk ' + id,
  platform: 'linux',
  last_seen: Date.now(),
  now_playing: { title: 'Song ' + id, artist: 'Band', playing, queue: ['t1'] },
});
const paired = { id: 'p1', name: 'Pixel', platform: 'android', paired_at: 0, last_seen: Date.now(), last_sync: Date.now() };

// Each press of the screen, its command refused: the command's own error is said (in the page's
// words where it has them), and no success is claimed.
const refused: [string, Record<string, unknown>, string, string, string, () => string][] = [
  ['copy deleted songs again', { phoneSync: true }, 'sync.folder.recopy', 'sync_received_clear', 'database is locked',
    () => 'Something went wrong: database is locked'],
  ['stop syncing', {}, 'sync.leave', 'sync_leave', 'Permission denied', () => 'Something went wrong: Permission denied'],
  ['forget a device', { phoneSync: true, paired: [paired] }, 'sync.phone.forget', 'paired_forget', 'disk I/O error',
    () => 'Something went wrong: disk I/O error'],
  ['use the default folder', { phoneSync: true, folderCustom: true }, 'sync.folder.default', 'sync_folder_set',
    'Read-only file system', () => 'Something went wrong: Read-only file system'],
  ['continue here', { devices: [device('a', false)] }, 'sync.continueHere', 'handoff', 'unreachable',
    () => en()['sync.err.unreachable']],
  ['show the recovery key', {}, 'sync.recovery.show', 'recovery_export', 'not_joined', () => en()['sync.err.not_joined']],
];

describe('devices and sync screen', () => {
  it.each(refused)('%s: a refusal is said', async (_, over, button, cmd, error, said) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    bridge.answers.sync_status = status(over);
    bridge.answers[cmd] = new Error(error);
    const r = render(SyncView);
    await settle();
    await fireEvent.click(r.getByText(en()[button]));
    await settle();
    expect(bridge.names()).toContain(cmd);
    expect(toasts()).toEqual([said()]);
  });

  it('says "copied again" only once the command did it', async () => {
    bridge.answers.sync_status = status({ phoneSync: true });
    bridge.answers.sync_received_clear = 3;
    const r = render(SyncView);
    await settle();
    await fireEvent.click(r.getByText(en()['sync.folder.recopy']));
    await settle();
    expect(toasts()).toEqual([en()['sync.folder.recopyDone']]);
  });

  it('a folder picker that cannot open, and a folder the native side refuses, are said', async () => {
    bridge.answers.sync_status = status({ phoneSync: true });
    bridge.answers['plugin:dialog|open'] = new Error('no portal');
    const r = render(SyncView);
    await settle();
    await fireEvent.click(r.getByText(en()['sync.folder.change']));
    await settle();
    expect(toasts()).toEqual(['Something went wrong: no portal']);
    expect(bridge.names()).not.toContain('sync_folder_set');
    uiStore.toasts = [];
    bridge.answers['plugin:dialog|open'] = '/media/usb/Music';
    bridge.answers.sync_folder_set = new Error('Read-only file system');
    await fireEvent.click(r.getByText(en()['sync.folder.change']));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'sync_folder_set')?.args).toEqual({ path: '/media/usb/Music' });
    expect(toasts()).toEqual(['Something went wrong: Read-only file system']);
  });

  it('withdrawing a code that the native side keeps is said', async () => {
    bridge.answers.pair_start = { text: 'qvl://x', svg: '<svg/>', expires: Date.now() + 600_000, hosts: ['10.0.0.2'], port: 47821 };
    bridge.answers.pair_cancel = new Error('no_session');
    const r = render(SyncView);
    await settle();
    await fireEvent.click(r.getByTestId('pair-start'));
    await settle();
    await fireEvent.click(r.getByText(en()['sync.phone.cancel']));
    await settle();
    expect(r.queryByTestId('pair-link')).toBeNull();
    expect(toasts()).toEqual(['Something went wrong: no_session']);
  });

  it('marks what another device plays with a drawn icon, not a font character', async () => {
    bridge.answers.sync_status = status({ devices: [device('a', true), device('b', false)] });
    const r = render(SyncView);
    await settle();
    const card = r.getByTestId('continue-card');
    const marks = [...card.querySelectorAll('.np')];
    expect(marks.map((m) => m.getAttribute('data-state'))).toEqual(['playing', 'paused']);
    for (const m of marks) expect(m.querySelector('svg path')).not.toBeNull();
    expect(card.textContent).not.toMatch(/[\u23F8\u25B6]/);
    expect(card.textContent).toContain('Song b — Band · now');
  });

  // The native side says it until this screen has drawn it; the screen tells it so once it is on
  // screen, and keeps saying it while it is open and not in a group.
  it.each([
    ['kept aside', { keyUnreadable: 'sync.key.unreadable-20240101-120000' },
      () => en()['sync.keyUnreadable'].replace('{file}', 'sync.key.unreadable-20240101-120000')],
    ['left where it is', { keyUnreadableStays: 'Read-only file system' },
      () => en()['sync.keyUnreadableStays'].replace('{e}', 'Read-only file system')],
  ])('says that the sync key could not be read (%s)', async (_, notice, said) => {
    bridge.answers.sync_status = status({ joined: false, group: null, ...notice });
    const r = render(SyncView);
    await settle();
    expect(r.getByTestId('key-unreadable').textContent).toBe(said());
    expect(bridge.calls.filter((c) => c.cmd === 'notice_seen').map((c) => c.args)).toEqual([{ notice: 'sync_key' }]);
    bridge.answers.sync_status = status({ joined: false, group: null });
    uiStore.libTick += 1;
    await settle();
    expect(bridge.names().filter((n) => n === 'sync_status').length).toBeGreaterThan(1);
    expect(r.getByTestId('key-unreadable').textContent).toBe(said());
    expect(r.getByTestId('start-card')).toBeTruthy();
    expect(bridge.names().filter((n) => n === 'notice_seen')).toHaveLength(1);
    // Once this computer is in a group again, "sync is off here" no longer holds.
    bridge.answers.sync_status = status({});
    uiStore.libTick += 1;
    await settle();
    expect(r.queryByTestId('key-unreadable')).toBeNull();
  });

  // Not drawn (this computer is in a group), the notice is not taken as seen.
  it('leaves a notice it does not draw for later', async () => {
    bridge.answers.sync_status = status({ keyUnreadable: 'sync.key.unreadable-20240101-120000' });
    const r = render(SyncView);
    await settle();
    expect(r.queryByTestId('key-unreadable')).toBeNull();
    expect(bridge.names()).not.toContain('notice_seen');
  });

  // A paired computer's row tells what happened last with it: seen and synced, and a refusal of
  // this computer since.
  it('says on a paired row that the computer refused this one', async () => {
    const now = Date.now();
    const pc = { id: 'c1', name: 'Desktop A', platform: 'linux', paired_at: 0, last_seen: now - 5 * 60_000,
      last_sync: now - 5 * 60_000, refused: now };
    bridge.answers.sync_status = status({ paired: [pc, { ...pc, id: 'c2', name: 'Laptop', refused: null }] });
    const r = render(SyncView);
    await settle();
    const rows = r.getAllByTestId('paired-device').map((e) => e.querySelector('.small')?.textContent?.replace(/\s+/g, ' ').trim());
    expect(rows).toEqual(['Seen 5 min ago · last sync 5 min ago · refused this computer now', 'Seen 5 min ago · last sync 5 min ago']);
  });

  it('draws the "Continue here" play icon filled, as every play button of the page is', async () => {
    bridge.answers.sync_status = status({ devices: [device('a', false)] });
    const r = render(SyncView);
    await settle();
    const icon = r.getByTestId('continue-here').querySelector('svg');
    expect(icon?.classList.contains('fill')).toBe(true);
    expect(icon?.getAttribute('fill-rule')).toBe('evenodd');
  });
});
