import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { render, cleanup, fireEvent } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import DialogHost from '../src/components/DialogHost.svelte';
import PlayerBar from '../src/components/PlayerBar.svelte';
import MiniPlayer from '../src/components/MiniPlayer.svelte';
import SettingsView from '../src/views/SettingsView.svelte';
import AlbumView from '../src/views/AlbumView.svelte';
import { uiStore } from '../src/lib/store.svelte';
import { tables } from '../src/lib/i18n.svelte';
import { act, failureText } from '../src/lib/report';
import { installBridge, defaultSettings, stats, track, flush, type MockBridge } from './mock-bridge';

let bridge: MockBridge;
const en = () => tables.en;
const toasts = () => uiStore.toasts.map((x) => x.text);
const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await flush();
    flushSync();
  }
};

beforeEach(() => {
  Object.assign(uiStore, { toasts: [], dialog: null, track: null, status: null, shuffle: false, repeat: 'off' });
  uiStore.settings = defaultSettings() as any;
  uiStore.stats = stats() as any;
  bridge = installBridge({ playlists: [] });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('how an action ends', () => {
  it.each([
    ['sin portada', () => en()['art.noCover']],
    ['imagen no disponible', () => en()['art.imageGone']],
    ['not_joined', () => en()['sync.err.not_joined']],
    ['error', () => en()['sync.err.network']],
    ['database is locked', () => 'Something went wrong: database is locked'],
    [new Error('EACCES'), () => 'Something went wrong: EACCES'],
    ['', () => 'Something went wrong: ?'],
  ])('a failure %j reads as the page says it', (e, want) => {
    expect(failureText(e)).toBe(want());
  });

  it('says the result or the failure, and never rejects', async () => {
    expect(await act(Promise.resolve(4), { done: (n) => `got ${n}` })).toEqual({ ok: true, value: 4 });
    expect(await act(Promise.resolve(null))).toEqual({ ok: true, value: null });
    expect(await act(Promise.reject('disk full'), { done: 'never said' })).toEqual({
      ok: false,
      error: 'Something went wrong: disk full',
    });
    // A call that throws before it has a promise (a clipboard the page does not have).
    const thrown = await act(() => {
      throw new TypeError('no clipboard');
    });
    expect(thrown.ok).toBe(false);
    expect(toasts()).toEqual(['got 4', 'Something went wrong: disk full', 'Something went wrong: no clipboard']);
  });
});

describe('the cover picker', () => {
  const album = { id: 3, title: 'Record', artist: 'Band', year: 1999, genre: '', single: false, tracks: 9, duration_ms: 1, art_status: 'missing', art_rev: 0, has_art: false };
  const candidate = (score: number) => ({ source: 'caa', url: `https://x/${score}.jpg`, title: 'front', score, kind: 'front' });
  const open = async () => {
    uiStore.dialog = { k: 'fixAlbum', id: 3 };
    const r = render(DialogHost);
    await settle();
    return r;
  };

  it('writing the cover into the files of an album without one says why nothing was written', async () => {
    bridge.answers.art_candidates = { album, candidates: [] };
    bridge.answers.art_embed = new Error('sin portada');
    const r = await open();
    await fireEvent.click(r.getByText(en()['art.embed']));
    await settle();
    expect(toasts()).toEqual([en()['art.noCover']]);
    expect(uiStore.dialog).not.toBeNull();
  });

  it.each([
    ['finds nothing (offline)', [] as ReturnType<typeof candidate>[], null, () => en()['art.noneFound']],
    ['finds two covers', [candidate(90), candidate(40)], null, () => 'Covers to choose from: 2'],
    ['fails', [], 'sin conexión', () => 'Something went wrong: sin conexión'],
  ])('searching again that %s says so', async (_, found, error, said) => {
    bridge.answers.art_candidates = { album, candidates: [] };
    bridge.answers.art_research = () => {
      bridge.answers.art_candidates = { album, candidates: found };
      return error === null ? null : new Error(error);
    };
    const r = await open();
    await fireEvent.click(r.getByText(en()['art.research']));
    await settle();
    expect(toasts()).toEqual([said()]);
    expect(r.container.querySelectorAll('.cand')).toHaveLength(found.length);
  });

  it('a cover that cannot be chosen is said and the picker stays open', async () => {
    bridge.answers.art_candidates = { album, candidates: [candidate(90)] };
    bridge.answers.art_choose = new Error('imagen no disponible');
    const r = await open();
    await fireEvent.click(r.container.querySelector('.cand')!);
    await settle();
    expect(toasts()).toEqual([en()['art.imageGone']]);
    expect(uiStore.dialog).toEqual({ k: 'fixAlbum', id: 3 });
  });
});

describe('presses that used to go unanswered', () => {
  it('the player bar: a refused command is said, and a refused shuffle goes back', async () => {
    uiStore.track = track() as any;
    bridge.answers.player_cmd = new Error('player stopped');
    bridge.answers.set_shuffle = new Error('player stopped');
    const r = render(PlayerBar);
    await settle();
    await fireEvent.click(r.getByLabelText(en()['player.next']));
    await fireEvent.click(r.getByLabelText(en()['player.shuffle']));
    await settle();
    expect(toasts()).toEqual(['Something went wrong: player stopped']);  // said once, not per press
    expect(uiStore.shuffle).toBe(false);
  });

  it('the mini player shows a refusal in place of the artist', async () => {
    uiStore.track = track({ artist: 'Band' }) as any;
    bridge.answers.player_cmd = new Error('player stopped');
    const r = render(MiniPlayer);
    await settle();
    expect(r.getByText('Band')).toBeTruthy();
    await fireEvent.click(r.getByLabelText(en()['player.playPause']));
    await settle();
    expect(r.getByRole('status').textContent).toBe('Something went wrong: player stopped');
    expect(r.queryByText('Band')).toBeNull();
  });

  it('settings: a folder that cannot be added or removed is said', async () => {
    bridge.answers['plugin:dialog|open'] = '/srv/music';
    bridge.answers.add_folder = new Error('UNIQUE constraint failed: folders.path');
    bridge.answers.remove_folder = new Error('database is locked');
    const r = render(SettingsView);
    await settle();
    await fireEvent.click(r.getAllByText(en()['settings.addFolder']).at(-1)!);
    await settle();
    await fireEvent.click(r.getByText(en()['action.remove']));
    await settle();
    expect(toasts()).toEqual([
      'Something went wrong: UNIQUE constraint failed: folders.path',
      'Something went wrong: database is locked',
    ]);
  });

  it('a page that cannot be loaded says why, and adding to the queue says it was done', async () => {
    bridge.answers.album = new Error('database disk image is malformed');
    render(AlbumView, { props: { id: 3 } });
    await settle();
    expect(toasts()).toEqual(['Something went wrong: database disk image is malformed']);
    cleanup();
    uiStore.toasts = [];
    bridge.answers.album = { album: { id: 3, title: 'Record', artist: 'Band', tracks: 1, has_art: false, art_rev: 0 }, tracks: [track()] };
    const r = render(AlbumView, { props: { id: 3 } });
    await settle();
    await fireEvent.click(r.getByText(en()['action.addToQueue']));
    await settle();
    expect(toasts()).toEqual([en()['queue.added']]);
  });
});
