import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { render, cleanup, fireEvent } from '@testing-library/svelte';
import LanCopy from '../src/components/LanCopy.svelte';
import { uiStore } from '../src/lib/store.svelte';
import { installBridge, flush, type MockBridge } from './mock-bridge';

let bridge: MockBridge;
const items = [
  { tkey: 't1a', title: 'A', artist: 'X', album: 'Y', akey: '', duration_ms: 1, size: 2, codec: 'FLAC', track: 1, year: null },
  { tkey: 't1b', title: '<b>B</b>', artist: 'X', album: 'Y', akey: '', duration_ms: 1, size: 2, codec: 'MP3', track: null, year: null },
];

beforeEach(() => {
  uiStore.toasts = [];
  bridge = installBridge({ lan_missing: items, 'plugin:dialog|open': '/home/u/Music' });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('bringing songs from another computer', () => {
  it('lists what is missing, copies it into the chosen folder and follows the copy events', async () => {
    let finish: (a: unknown) => void = () => {};
    bridge.answers.lan_copy = () => new Promise<unknown>((r) => (finish = r));
    const { getByText, queryByText, container } = render(LanCopy, { peers: ['192.168.1.20:47821'], joined: true });
    expect(getByText('192.168.1.20:47821')).toBeTruthy();
    await fireEvent.click(getByText('Bring missing songs'));
    await flush();
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'lan_missing', args: { peer: '192.168.1.20:47821' } });
    expect(getByText('2 songs are not here')).toBeTruthy();
    await fireEvent.click(getByText('Copy to a folder…'));
    await flush();
    expect(bridge.calls.find((c) => c.cmd === 'plugin:dialog|open')?.args.options.title).toBe('Folder for the copied songs');
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'lan_copy',
      args: { peer: '192.168.1.20:47821', items, dest: '/home/u/Music' },
    });
    expect(getByText('0/2')).toBeTruthy();
    bridge.emit('copy', { done: 1, total: 2 });
    await flush();
    expect(getByText('1/2')).toBeTruthy();
    finish({ copied: 2, failed: [] });
    await flush();
    expect(queryByText('1/2')).toBeNull();
    expect(queryByText('2 songs are not here')).toBeNull();
    expect(uiStore.toasts.map((t) => t.text)).toEqual(['2 songs copied']);
    expect(container.querySelector('b b')).toBeNull();
  });

  it('names each song the copy could not bring, with why', async () => {
    bridge.answers.lan_copy = {
      copied: 9,
      failed: [
        { title: '<b>B</b>', artist: 'X', album: 'Y', reason: 'name_too_long', error: 'File name too long' },
        { title: 'C', artist: '', album: 'Y', reason: 'redirected', error: 'HTTP status redirection (302 Found)' },
        { title: 'D', artist: 'X', album: 'Y', reason: 'no_space', error: 'No space left on device' },
        { title: 'E', artist: 'X', album: 'Y', reason: 'other', error: 'Permission denied' },
      ],
    };
    const r = render(LanCopy, { peers: ['a:1'], joined: true });
    await fireEvent.click(r.getByText('Bring missing songs'));
    await flush();
    await fireEvent.click(r.getByText('Copy to a folder…'));
    await flush();
    expect(uiStore.toasts.map((t) => t.text)).toEqual(['9 songs copied']);
    expect(r.getByText('4 songs were not copied:')).toBeTruthy();
    expect([...r.container.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      '<b>B</b> — X: its name is too long for the file system',
      'C: the other computer sent a redirect instead of the file',
      'D — X: there is no room for it on the destination disk',
      'E — X: it could not be copied (Permission denied)',
    ]);
    expect(r.container.querySelector('li b')).toBeNull();
    // A new look at the other computer starts afresh.
    await fireEvent.click(r.getByText('Bring missing songs'));
    await flush();
    expect(r.queryByText('4 songs were not copied:')).toBeNull();
  });

  it('shows one missing song, none without a copy button, and waits for the group', async () => {
    bridge.answers.lan_missing = [items[0]];
    const r = render(LanCopy, { peers: ['a:1'], joined: true });
    await fireEvent.click(r.getByText('Bring missing songs'));
    await flush();
    expect(r.getByText('1 song is not here')).toBeTruthy();
    expect(r.getByText('Copy to a folder…')).toBeTruthy();
    bridge.answers.lan_missing = [];
    await fireEvent.click(r.getByText('Bring missing songs'));
    await flush();
    expect(r.getByText('0 songs are not here')).toBeTruthy();
    expect(r.queryByText('Copy to a folder…')).toBeNull();
    cleanup();
    const off = render(LanCopy, { peers: ['a:1'], joined: false });
    expect((off.getByText('Bring missing songs').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('a cancelled folder choice copies nothing', async () => {
    bridge.answers['plugin:dialog|open'] = null;
    const r = render(LanCopy, { peers: ['a:1'], joined: true });
    await fireEvent.click(r.getByText('Bring missing songs'));
    await flush();
    await fireEvent.click(r.getByText('Copy to a folder…'));
    await flush();
    expect(bridge.names()).not.toContain('lan_copy');
    expect(r.getByText('2 songs are not here')).toBeTruthy();
  });
});
