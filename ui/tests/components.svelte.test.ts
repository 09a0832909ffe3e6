import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, cleanup, fireEvent } from '@testing-library/svelte';
import { flushSync, tick } from 'svelte';
import Sidebar from '../src/components/Sidebar.svelte';
import PlayerBar from '../src/components/PlayerBar.svelte';
import EqPanel from '../src/components/EqPanel.svelte';
import DialogHost from '../src/components/DialogHost.svelte';
import MiniPlayer from '../src/components/MiniPlayer.svelte';
import App from '../src/App.svelte';
import { uiStore } from '../src/lib/store.svelte';
import { langStore, tables, LANGUAGES } from '../src/lib/i18n.svelte';
import { installBridge, defaultSettings, stats, track, flush, type MockBridge } from './mock-bridge';

let bridge: MockBridge;

function resetStore() {
  Object.assign(uiStore, {
    view: { k: 'albums' },
    stats: null,
    status: null,
    track: null,
    shuffle: false,
    repeat: 'off',
    settings: null,
    scan: null,
    artTick: 0,
    libTick: 0,
    toasts: [],
    dialog: null,
    menu: null,
    update: { state: 'idle' },
    updateLater: null,
    eqOpen: false,
    queueOpen: false,
  });
  uiStore.history.length = 0;
}

beforeEach(() => {
  resetStore();
  bridge = installBridge({ playlists: [] });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  langStore.set('en');
});

const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

/** Every text a user can see or hear: text nodes, tooltips, labels and placeholders. */
function visibleTexts(root: HTMLElement): string[] {
  const out: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent?.trim()) out.push(n.textContent.trim());
  for (const el of root.querySelectorAll('*')) {
    for (const a of ['title', 'aria-label', 'placeholder']) {
      const v = el.getAttribute(a);
      if (v) out.push(v);
    }
  }
  return out;
}

describe('every language', () => {
  it.each(LANGUAGES.map(([code]) => code))('%s renders the sidebar and player bar without a missing key', async (code) => {
    bridge.answers.playlists = [
      { id: 'p1', name: 'Road', kind: 'static', count: 3 },
      { id: 'p2', name: 'Smart', kind: 'smart', count: 0 },
    ];
    langStore.set(code);
    uiStore.settings = defaultSettings() as any;
    uiStore.stats = stats({ art_missing: 2 }) as any;
    uiStore.scan = { done: 1234, total: 5000 };
    uiStore.update = { state: 'ready', version: '0.4.0', notes: 'n' };
    uiStore.track = track() as any;
    uiStore.status = { index: 0, item_id: 7, position_ms: 1000, duration_ms: 200000, playing: true, ended: false, volume: 0.5 };
    uiStore.eqOpen = true;
    const a = render(Sidebar);
    const b = render(PlayerBar);
    await flush();
    flushSync();
    const keys = new Set(Object.keys(tables.en));
    const texts = [...visibleTexts(a.container), ...visibleTexts(b.container)];
    const leaks = texts.filter((s) => keys.has(s) || /\{[a-z]+\}/.test(s));
    expect(leaks).toEqual([]);
    // Spot-check that the language is really in use.
    expect(texts).toContain(tables[code]['nav.albums']);
    expect(texts).toContain(tables[code]['eq.title']);
  });
});

describe('Sidebar', () => {
  it('searches 220 ms after typing two characters, replacing the view; Enter makes a history entry', async () => {
    vi.useFakeTimers();
    const { container } = render(Sidebar);
    const input = container.querySelector('#search') as HTMLInputElement;
    uiStore.go({ k: 'songs' });
    await fireEvent.input(input, { target: { value: 'a' } });
    vi.advanceTimersByTime(300);
    expect(uiStore.view).toEqual({ k: 'songs' });
    await fireEvent.input(input, { target: { value: 'ab' } });
    vi.advanceTimersByTime(219);
    expect(uiStore.view).toEqual({ k: 'songs' });
    vi.advanceTimersByTime(1);
    expect(uiStore.view).toEqual({ k: 'search', q: 'ab' });
    uiStore.back();
    expect(uiStore.view).toEqual({ k: 'albums' });
    await fireEvent.input(input, { target: { value: '   ' } });
    await fireEvent.submit(input.form!);
    expect(uiStore.view).toEqual({ k: 'albums' });
    await fireEvent.input(input, { target: { value: ' x ' } });
    await fireEvent.submit(input.form!);
    expect(uiStore.view).toEqual({ k: 'search', q: 'x' });
    expect(uiStore.history.at(-1)).toEqual({ k: 'albums' });
  });

  it('shows counts, the playlist hint, highlights and the scan progress', async () => {
    uiStore.view = { k: 'album', id: 3 };
    uiStore.stats = stats({ albums: 12, art_missing: 0 }) as any;
    uiStore.scan = { done: 0, total: 0 };
    const { container, getByText } = render(Sidebar);
    await flush();
    getByText('Create one with +');
    const active = container.querySelector('.entry.active')!;
    expect(active.textContent).toContain('Albums');
    expect(active.textContent).toContain('12');
    expect(getByText('Review covers').parentElement!.querySelector('.count')).toBeNull();
    getByText('Reading 0 of 0');
    expect((container.querySelector('.scan .fill') as HTMLElement).style.width).toBe('0%');
  });

  it('lists playlists with counts for static ones only and deletes from the context menu', async () => {
    bridge.answers.playlists = [
      { id: 'p1', name: 'Empty', kind: 'static', count: 0 },
      { id: 'p2', name: 'Clever', kind: 'smart', count: 9 },
    ];
    const { getByText } = render(Sidebar);
    await flush();
    flushSync();
    expect(getByText('Empty').parentElement!.querySelector('.count')!.textContent).toBe('0');
    expect(getByText('Clever').parentElement!.querySelector('.count')).toBeNull();
    await fireEvent.contextMenu(getByText('Empty'), { clientX: 40, clientY: 50 });
    expect(uiStore.menu?.items.map((i) => [i.label, i.danger])).toEqual([['Delete playlist', true]]);
    uiStore.menu!.items[0].act();
    await flush();
    expect(sent('playlist_delete')).toEqual([{ id: 'p1' }]);
    expect(sent('playlists')).toHaveLength(2);
    await fireEvent.click(getByText('Clever'));
    expect(uiStore.view).toEqual({ k: 'playlist', id: 'p2', name: 'Clever' });
  });

  it('update banner: only for a ready version not put off; manual install path copies the command', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { container, getByText, getByLabelText } = render(Sidebar);
    for (const state of ['idle', 'checking', 'upToDate', 'available', 'downloading', 'failed']) {
      uiStore.update = { state, version: '0.4.0' };
      flushSync();
      expect(container.querySelector('[role=status]')).toBeNull();
    }
    uiStore.update = { state: 'ready', version: '0.4.0', notes: null };
    flushSync();
    expect(container.querySelector('[role=status]')).not.toBeNull();
    bridge.answers.update_install = new Error('update_manual');
    bridge.answers.update_manual = { path: '/tmp/q.deb', command: 'sudo apt install /tmp/q.deb' };
    await fireEvent.click(getByText('Restart to update'));
    await flush();
    await flush();
    getByText('sudo apt install /tmp/q.deb');
    await fireEvent.click(getByText('Copy'));
    await flush();
    expect(writeText).toHaveBeenCalledWith('sudo apt install /tmp/q.deb');
    expect(uiStore.toasts.at(-1)?.text).toBe('Copied');
    await fireEvent.click(getByLabelText('Later'));
    expect(uiStore.updateLater).toBe('0.4.0');
    expect(container.querySelector('[role=status]')).toBeNull();
  });

  it('update banner: another install failure is a toast', async () => {
    uiStore.update = { state: 'ready', version: '0.4.0' };
    bridge.answers.update_install = new Error('disk full');
    const { getByText } = render(Sidebar);
    await fireEvent.click(getByText('Restart to update'));
    await flush();
    expect(uiStore.toasts.at(-1)?.text).toBe('Could not install the update: disk full');
  });
});

describe('PlayerBar', () => {
  it('without a track shows the idle text; transport still sends commands', async () => {
    const { getByText, getByLabelText } = render(PlayerBar);
    getByText('Pick something to play');
    await fireEvent.click(getByLabelText('Next'));
    await flush();
    expect(sent('player_cmd')).toEqual([{ cmd: 'next' }]);
  });

  it('cycles repeat, flips shuffle and favourite in the store before sending', async () => {
    uiStore.track = track() as any;
    const { getByLabelText, container } = render(PlayerBar);
    for (const label of ['Repeat: off', 'Repeat: all', 'Repeat: one']) await fireEvent.click(getByLabelText(label));
    expect(sent('set_repeat').map((a) => a.mode)).toEqual(['all', 'one', 'off']);
    await fireEvent.click(getByLabelText('Shuffle'));
    expect(uiStore.shuffle).toBe(true);
    await fireEvent.click(getByLabelText('Add to favourites'));
    expect(uiStore.track!.favorite).toBe(true);
    await flush();
    expect(sent('set_shuffle')).toEqual([{ on: true }]);
    expect(sent('favorite')).toEqual([{ id: 7, value: true }]);
    getByLabelText('Remove from favourites');
    expect(container.querySelector('.one')).toBeNull();
  });

  it('puts the favourite of the playing track back and says so when the command fails', async () => {
    uiStore.track = track() as any;
    bridge.answers.favorite = new Error('database is locked');
    const { getByLabelText } = render(PlayerBar);
    await fireEvent.click(getByLabelText('Add to favourites'));
    await flush();
    expect(uiStore.track!.favorite).toBe(false);
    getByLabelText('Add to favourites');
    expect(uiStore.toasts.at(-1)?.text).toBe('Could not save the favourite: database is locked');
  });

  it('uses the track duration when the status has none and drags to a clamped integer seek', async () => {
    vi.useFakeTimers();
    uiStore.track = track({ duration_ms: 200000 }) as any;
    uiStore.status = { index: 0, item_id: 7, position_ms: 0, duration_ms: 0, playing: false, ended: false, volume: 1 };
    const { getByText, getByLabelText } = render(PlayerBar);
    getByText('3:20');
    const slider = getByLabelText('Position');
    slider.getBoundingClientRect = () => ({ left: 100, width: 300, top: 0, height: 16, right: 400, bottom: 16, x: 100, y: 0, toJSON() {} });
    await fireEvent.pointerDown(slider, { clientX: 177, pointerId: 1 });
    await fireEvent.pointerMove(slider, { clientX: 999, pointerId: 1 });
    await fireEvent.pointerUp(slider, { clientX: 999, pointerId: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(sent('player_cmd')).toEqual([{ cmd: 'seek', arg: 200000 }]);
    await fireEvent.pointerDown(slider, { clientX: 177, pointerId: 1 });
    await fireEvent.pointerUp(slider, { clientX: 177, pointerId: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(sent('player_cmd')[1]).toEqual({ cmd: 'seek', arg: 51333 });
  });

  it('with no duration a press starts no drag', async () => {
    const { getByLabelText } = render(PlayerBar);
    await fireEvent.pointerDown(getByLabelText('Position'), { clientX: 10 });
    await fireEvent.pointerUp(getByLabelText('Position'), { clientX: 10 });
    await flush();
    expect(sent('player_cmd')).toEqual([]);
  });

  it('volume slider sends each value and shows mute at zero; 80 before anything is known', async () => {
    const { getByLabelText, container } = render(PlayerBar);
    const slider = getByLabelText('Volume') as HTMLInputElement;
    expect(slider.value).toBe('80');
    uiStore.settings = defaultSettings() as any;
    flushSync();
    await fireEvent.input(slider, { target: { value: '0' } });
    await flush();
    expect(sent('player_cmd')).toEqual([{ cmd: 'volume', arg: 0 }]);
    expect(uiStore.settings!.volume).toBe(0);
    expect(sent('settings_set')).toEqual([]);
    expect(container.querySelector('.volume path')!.getAttribute('d')).toContain('M16 9.5l5 5');
  });

  it('queue button opens a closed context panel and saves; a second click only clears queueOpen', async () => {
    uiStore.settings = { ...defaultSettings(), context_open: false } as any;
    const { getByLabelText } = render(PlayerBar);
    await fireEvent.click(getByLabelText('Queue'));
    await flush();
    expect(uiStore.queueOpen).toBe(true);
    expect(uiStore.settings!.context_open).toBe(true);
    expect(sent('settings_set')).toHaveLength(1);
    await fireEvent.click(getByLabelText('Queue'));
    await flush();
    expect(uiStore.queueOpen).toBe(false);
    expect(uiStore.settings!.context_open).toBe(true);
    expect(sent('settings_set')).toHaveLength(1);
  });
});

describe('EqPanel', () => {
  it('is an empty frame before the settings arrive', () => {
    const { container } = render(EqPanel);
    expect(container.querySelector('[role=dialog]')!.children).toHaveLength(0);
  });

  it('band moves make the preset custom, the preamp does not; a burst ends in one save', async () => {
    vi.useFakeTimers();
    uiStore.settings = defaultSettings() as any;
    const { getByLabelText, container } = render(EqPanel);
    await fireEvent.input(getByLabelText('Pre'), { target: { value: '3' } });
    expect(uiStore.settings!.eq_preset).toBe('flat');
    expect(container.querySelector('.chip.on')!.textContent).toBe('Flat');
    for (const v of ['1', '2', '2.5']) await fireEvent.input(getByLabelText('1k'), { target: { value: v } });
    expect(uiStore.settings!.eq_preset).toBe('custom');
    expect(container.querySelector('.chip.on')).toBeNull();
    await vi.advanceTimersByTimeAsync(119);
    expect(sent('settings_set')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent('settings_set')).toHaveLength(1);
    const saved = sent('settings_set')[0].settings;
    expect(saved.eq.gains_db[5]).toBe(2.5);
    expect(saved.eq.preamp_db).toBe(3);
    expect(saved.eq_preset).toBe('custom');
  });

  it('a preset fills all gains, names the preset and switches the equaliser on', async () => {
    vi.useFakeTimers();
    uiStore.settings = defaultSettings() as any;
    uiStore.settings!.eq.gains_db = [1, 1, 1, 1, 1, 1, 1, 1, 1, 1];
    uiStore.settings!.eq_preset = 'custom';
    bridge.answers.eq_preset = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    const { getByText, container } = render(EqPanel);
    expect(container.querySelector('.sliders.off')).not.toBeNull();
    await fireEvent.click(getByText('Flat'));
    await vi.advanceTimersByTimeAsync(200);
    expect(sent('eq_preset')).toEqual([{ name: 'flat' }]);
    expect(uiStore.settings!.eq.gains_db).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(uiStore.settings!.eq.enabled).toBe(true);
    expect(sent('settings_set')).toHaveLength(1);
  });

  it('crossfade label follows in whole seconds and saves on release; keys stay inside', async () => {
    vi.useFakeTimers();
    uiStore.settings = defaultSettings() as any;
    const onWindowKey = vi.fn();
    window.addEventListener('keydown', onWindowKey);
    const { container, getByText } = render(EqPanel);
    const fade = container.querySelector('.fields input[type=range]') as HTMLInputElement;
    await fireEvent.input(fade, { target: { value: '4000' } });
    getByText('Crossfade: 4 s');
    await vi.advanceTimersByTimeAsync(500);
    expect(sent('settings_set')).toEqual([]);
    await fireEvent.change(fade);
    await vi.advanceTimersByTimeAsync(200);
    expect(sent('settings_set')).toHaveLength(1);
    await fireEvent.keyDown(fade, { key: 'Escape' });
    expect(onWindowKey).not.toHaveBeenCalled();
    window.removeEventListener('keydown', onWindowKey);
  });
});

describe('Dialogs', () => {
  it('tag editor: mixed title stays out of the edit, shared fields and empty year go in', async () => {
    bridge.answers.tracks_by_ids = [track({ id: 1, title: 'A', year: null }), track({ id: 2, title: 'B', year: null })];
    bridge.answers.tag_edit = { ok: 5, failed: ['x: e', 'y: e'] };
    uiStore.dialog = { k: 'tags', ids: [1, 2] };
    const { getByText, getAllByPlaceholderText } = render(DialogHost);
    await flush();
    flushSync();
    expect(document.querySelector('h2')!.textContent).toBe('Edit tags · 2 songs');
    expect(getAllByPlaceholderText('(several values — keep)')).toHaveLength(1);
    await fireEvent.click(getByText('Save'));
    await flush();
    expect(sent('tag_edit')).toEqual([
      { req: { ids: [1, 2], edit: { artist: 'Band', album: 'Record', album_artist: 'Band', genre: 'Rock', year: '' }, write_files: false } },
    ]);
    expect(uiStore.toasts.at(-1)?.text).toBe('Saved 5, failed 2');
    expect(uiStore.dialog).toBeNull();
  });

  it('cover picker: accent badge from 85, choosing saves and closes', async () => {
    bridge.answers.art_candidates = {
      album: { id: 3, title: 'Record', artist: 'Band', year: 1999, genre: '', single: false, tracks: 9, duration_ms: 1, art_status: 'proposed', art_rev: 1, has_art: true },
      candidates: [
        { source: 'caa', url: 'https://coverartarchive.org/a.jpg', title: 'front', score: 85, kind: 'front' },
        { source: 'itunes', url: 'file:/m/cover.jpg', title: 'local', score: 84, kind: 'front' },
      ],
    };
    uiStore.dialog = { k: 'fixAlbum', id: 3 };
    const { container, getByText } = render(DialogHost);
    await flush();
    flushSync();
    getByText('Suggested cover');
    const badges = [...container.querySelectorAll('.score')];
    expect(badges.map((b) => b.classList.contains('top'))).toEqual([true, false]);
    expect(container.querySelector('.cand img')!.getAttribute('src')).toBe('art://localhost/cand?u=https%3A%2F%2Fcoverartarchive.org%2Fa.jpg');
    await fireEvent.click(container.querySelectorAll('.cand')[1]);
    await flush();
    expect(sent('art_choose')).toEqual([{ album: 3, url: 'file:/m/cover.jpg' }]);
    expect(uiStore.toasts.at(-1)?.text).toBe('Cover saved');
    expect(uiStore.dialog).toBeNull();
  });

  it('new list without songs: title, no list, blank name ignored, creation opens the playlist', async () => {
    bridge.answers.playlists = [{ id: 'p1', name: 'Old', kind: 'static', count: 1 }];
    bridge.answers.playlist_create = 'p9';
    uiStore.dialog = { k: 'newList', ids: [] };
    const { getByText, getByPlaceholderText, queryByText } = render(DialogHost);
    await flush();
    flushSync();
    getByText('New playlist');
    expect(queryByText('Old')).toBeNull();
    const name = getByPlaceholderText('Playlist name');
    await fireEvent.input(name, { target: { value: '   ' } });
    await fireEvent.click(getByText('Create'));
    await flush();
    expect(sent('playlist_create')).toEqual([]);
    await fireEvent.input(name, { target: { value: ' Trip ' } });
    await fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    expect(sent('playlist_create')).toEqual([{ name: 'Trip', kind: 'static', rules: null, ids: [] }]);
    expect(uiStore.view).toEqual({ k: 'playlist', id: 'p9', name: 'Trip' });
    expect(uiStore.libTick).toBe(1);
  });

  it('hand-off dialog shows peer texts as text and continues here', async () => {
    uiStore.dialog = { k: 'handoff', np: { device: 'd1', device_name: '<b>Phone</b>', title: '<img src=x onerror=alert(1)>', artist: 'A' } };
    const { container, getByText } = render(DialogHost);
    flushSync();
    getByText('Playing on <b>Phone</b>');
    expect(container.querySelector('img, b:not(.x)')).toBeNull();
    await fireEvent.click(getByText('Continue here'));
    await flush();
    expect(sent('handoff')).toEqual([{ device: 'd1' }]);
    expect(uiStore.dialog).toBeNull();
  });

  it('suggestion form: local checks, the request sent, answers as toasts, refusals in the alert line', async () => {
    let answer: unknown = 'queued';
    bridge.answers.suggest_info = { version: '0.3.9', os: 'Debian GNU/Linux 12 (bookworm) (x86_64)' };
    bridge.answers.suggest_send = () => answer;
    langStore.set('es');
    uiStore.dialog = { k: 'suggest' };
    const { container } = render(DialogHost);
    await flush();
    flushSync();
    const area = container.querySelector('textarea')!;
    expect(document.activeElement).toBe(area);
    expect(container.querySelector('[role=dialog]')!.getAttribute('aria-labelledby')).toBe('sg-title');
    expect(container.textContent).toContain('0.3.9');
    expect(container.textContent).toContain('Debian GNU/Linux 12 (bookworm) (x86_64)');
    const radios = [...container.querySelectorAll('[role=radio]')];
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    const idea = area.getAttribute('placeholder');
    await fireEvent.click(radios[1]);
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['false', 'true']);
    expect(area.getAttribute('placeholder')).not.toBe(idea);

    const send = () => fireEvent.click(container.querySelector('.btn.primary')!);
    const alert = () => container.querySelector('[role=alert]')?.textContent ?? null;
    // Two letters with blanks around: too short, and the focus back in the text area.
    await fireEvent.input(area, { target: { value: '  ab  ' } });
    (document.activeElement as HTMLElement | null)?.blur();
    await send();
    expect(alert()).toBe(tables.es['sg.tooShort']);
    expect(document.activeElement).toBe(area);
    const email = container.querySelector('input[type=email]')!;
    await fireEvent.input(area, { target: { value: ' abc ' } });
    await fireEvent.input(email, { target: { value: 'me@example' } });
    await send();
    expect(alert()).toBe(tables.es['sg.badEmail']);
    expect(sent('suggest_send')).toEqual([]);
    // A blank e-mail goes as null; Ctrl+Enter sends; "es" goes as "es-ES".
    await fireEvent.input(email, { target: { value: '   ' } });
    await fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    await flush();
    expect(sent('suggest_send')).toEqual([{ req: { kind: 'fallo', text: 'abc', email: null, lang: 'es-ES' } }]);
    expect(uiStore.toasts.at(-1)?.text).toBe(tables.es['sg.queued']);
    expect(uiStore.dialog).toBeNull();

    // Opened again: the native refusal shows in the alert line and the form stays.
    langStore.set('en');
    uiStore.dialog = { k: 'suggest' };
    await flush();
    flushSync();
    answer = new Error('bad_email');
    const area2 = container.querySelector('textarea')!;
    await fireEvent.input(area2, { target: { value: 'Works well' } });
    await fireEvent.input(container.querySelector('input[type=email]')!, { target: { value: ' a.b@sub.example.org ' } });
    await send();
    await flush();
    expect(sent('suggest_send').at(-1)).toEqual({ req: { kind: 'sugerencia', text: 'Works well', email: 'a.b@sub.example.org', lang: 'en' } });
    expect(alert()).toBe('Check the email address');
    expect(uiStore.dialog).not.toBeNull();
    answer = new Error('outbox.json: Permission denied');
    await send();
    await flush();
    expect(alert()).toBe('outbox.json: Permission denied');
    answer = 'sent';
    await send();
    await flush();
    expect(uiStore.toasts.at(-1)?.text).toBe("Thank you, we've received it");
    expect(uiStore.dialog).toBeNull();
  });

  it('suggestion form: one send at a time', async () => {
    let release: (v: unknown) => void = () => {};
    bridge.answers.suggest_send = () => new Promise((r) => (release = r));
    uiStore.dialog = { k: 'suggest' };
    const { container } = render(DialogHost);
    await flush();
    flushSync();
    const area = container.querySelector('textarea')!;
    await fireEvent.input(area, { target: { value: 'Another idea' } });
    await fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    await fireEvent.keyDown(area, { key: 'Enter', metaKey: true });
    await flush();
    expect(sent('suggest_send')).toHaveLength(1);
    expect((container.querySelector('.btn.primary') as HTMLButtonElement).disabled).toBe(true);
    // Closed while sending and another dialog opened: the answer's toast shows, the new dialog stays.
    uiStore.dialog = null;
    flushSync();
    uiStore.dialog = { k: 'newList', ids: [] };
    release('sent');
    await flush();
    expect(uiStore.toasts.at(-1)?.text).toBe("Thank you, we've received it");
    expect(uiStore.dialog).toEqual({ k: 'newList', ids: [] });
  });

  it('the scrim closes, clicks inside do not', async () => {
    uiStore.dialog = { k: 'handoff', np: { device: 'd1', device_name: 'Phone' } };
    const { container } = render(DialogHost);
    flushSync();
    await fireEvent.click(container.querySelector('[role=dialog]')!);
    expect(uiStore.dialog).not.toBeNull();
    await fireEvent.click(container.querySelector('.scrim')!);
    expect(uiStore.dialog).toBeNull();
  });
});

describe('App', () => {
  it('shows the first-run screen for library views of an empty library only', async () => {
    uiStore.stats = stats({ tracks: 0, folders: [] }) as any;
    const { getByText, queryByText } = render(App);
    getByText('Your music, with every cover right');
    uiStore.view = { k: 'settings' };
    flushSync();
    expect(queryByText('Your music, with every cover right')).toBeNull();
    uiStore.view = { k: 'songs' };
    uiStore.stats = stats({ tracks: 0, folders: ['/m'] }) as any;
    flushSync();
    expect(queryByText('Your music, with every cover right')).toBeNull();
  });

  it('keeps the view element for an equal view and makes a new one for a different view', async () => {
    uiStore.stats = stats() as any;
    const { container } = render(App);
    const first = container.querySelector('.view');
    uiStore.go({ k: 'albums' });
    flushSync();
    expect(container.querySelector('.view')).toBe(first);
    uiStore.go({ k: 'songs' });
    flushSync();
    expect(container.querySelector('.view')).not.toBe(first);
  });

  it('context menu: item click closes the menu and runs the action; toasts are listed', async () => {
    const act = vi.fn();
    const { getByText, container } = render(App);
    uiStore.menu = { x: 10, y: 10, items: [{ label: 'Do it', act }] };
    uiStore.toast('Hello');
    flushSync();
    getByText('Hello');
    await fireEvent.click(getByText('Do it'));
    expect(act).toHaveBeenCalledOnce();
    expect(uiStore.menu).toBeNull();
    expect(container.querySelector('[role=menu]')).toBeNull();
  });

  it('hides the context column when the settings close it', () => {
    const { container } = render(App);
    expect(container.querySelector('aside.context')).not.toBeNull();
    uiStore.settings = { ...defaultSettings(), context_open: false } as any;
    flushSync();
    expect(container.querySelector('aside.context')).toBeNull();
  });
});

describe('MiniPlayer', () => {
  it('idle: idle text, play icon, empty bar even with a zero duration', () => {
    uiStore.status = { index: null, item_id: null, position_ms: 500, duration_ms: 0, playing: false, ended: false, volume: 1 };
    const { getByText, container, getByLabelText } = render(MiniPlayer);
    getByText('Pick something to play');
    expect(container.querySelector('.artist')!.textContent).toBe('');
    expect((container.querySelector('.progress .fill') as HTMLElement).style.width).toBe('0%');
    expect(getByLabelText('Play / pause').querySelector('path')!.getAttribute('d')).toMatch(/^M8 5.5/);
  });

  it('shows the track, progress and sends transport and close', async () => {
    uiStore.track = track({ title: 'Long title' }) as any;
    uiStore.status = { index: 0, item_id: 7, position_ms: 50000, duration_ms: 200000, playing: true, ended: false, volume: 1 };
    const { getByText, getByLabelText, container } = render(MiniPlayer);
    getByText('Long title');
    expect((container.querySelector('.progress .fill') as HTMLElement).style.width).toBe('25%');
    await fireEvent.click(getByLabelText('Previous'));
    await fireEvent.click(getByLabelText('Close'));
    await flush();
    expect(bridge.names()).toEqual(['player_cmd', 'plugin:window|close']);
  });
});

void tick;

describe('Dialog keyboard', () => {
  it('the opened box has the focus and Escape inside closes it', async () => {
    uiStore.dialog = { k: 'handoff', np: { device: 'd1', device_name: 'Phone' } };
    const { container } = render(DialogHost);
    flushSync();
    const box = container.querySelector('[role=dialog]') as HTMLElement;
    expect(document.activeElement).toBe(box);
    await fireEvent.keyDown(box, { key: 'Escape' });
    expect(uiStore.dialog).toBeNull();
  });
});

import Cover from '../src/components/Cover.svelte';

describe('Cover', () => {
  it('a failed image keeps the placeholder even when the revision changes; a new cover tries again', async () => {
    const props = $state({ id: 42, rev: 3, title: 'A' });
    const a = render(Cover, { props });
    const img = a.container.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('art://localhost/42?r=3&s=1');
    expect((a.container.querySelector('.ph') as HTMLElement).style.getPropertyValue('--h')).toBe('65');
    await fireEvent.error(img);
    expect(a.container.querySelector('img')).toBeNull();
    props.rev = 4;
    flushSync();
    expect(a.container.querySelector('img')).toBeNull();
    expect(a.container.querySelector('.ph')).not.toBeNull();
    const b = render(Cover, { props: { id: 42, rev: 4, big: true } });
    expect(b.container.querySelector('img')!.getAttribute('src')).toBe('art://localhost/42?r=4');
    const c = render(Cover, { props: { id: null } });
    expect(c.container.querySelector('img')).toBeNull();
  });

  it('with a wait, asks only for the album it still shows when the wait is over; reused for another album after a failure, tries again', async () => {
    const props = $state({ id: 1, rev: 0, wait: 40 });
    const { container } = render(Cover, { props });
    expect(container.querySelector('img')).toBeNull();
    props.id = 2;
    flushSync();
    await vi.waitFor(() => expect(container.querySelector('img')).not.toBeNull(), { timeout: 30_000 });
    const img = container.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('art://localhost/2?r=0&s=1');
    await fireEvent.error(img);
    expect(container.querySelector('img')).toBeNull();
    props.id = 3;
    flushSync();
    await vi.waitFor(() => expect(container.querySelector('img')?.getAttribute('src')).toBe('art://localhost/3?r=0&s=1'), { timeout: 30_000 });
  });

  it('hides the placeholder once the image has loaded', async () => {
    const { container } = render(Cover, { props: { id: 1, rev: 0 } });
    await fireEvent.load(container.querySelector('img')!);
    expect(container.querySelector('.ph')).toBeNull();
  });
});

describe('language switch', () => {
  it('redraws shown texts when the language changes', () => {
    const { getByText } = render(Sidebar);
    getByText('Albums');
    langStore.set('fr');
    flushSync();
    getByText('Bibliothèque');
    expect(document.documentElement.lang).toBe('fr');
  });
});
