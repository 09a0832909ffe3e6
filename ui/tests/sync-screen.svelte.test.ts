import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { render, cleanup } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import SyncView from '../src/views/SyncView.svelte';
import { uiStore } from '../src/lib/store.svelte';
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
});

describe('devices and sync screen', () => {
  it('marks what another device plays with a drawn icon, not a font character', async () => {
    const device = (id: string, playing: boolean) => ({
      id,
      name: 'Desk ' + id,
      platform: 'linux',
      last_seen: Date.now(),
      now_playing: { title: 'Song ' + id, artist: 'Band', playing, queue: ['t1'] },
    });
    bridge.answers.sync_status = status({ devices: [device('a', true), device('b', false)] });
    const r = render(SyncView);
    await settle();
    const card = r.getByTestId('continue-card');
    const marks = [...card.querySelectorAll('.np')];
    expect(marks.map((m) => m.getAttribute('data-state'))).toEqual(['playing', 'paused']);
    for (const m of marks) expect(m.querySelector('svg path')).not.toBeNull();
    expect(card.textContent).not.toMatch(/[\u23F8\u25B6]/);
    expect(card.textContent).toContain('Song b — Band');
  });
});
