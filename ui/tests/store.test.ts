import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { UiStore, HISTORY_MAX, NOTICE_MS, TOAST_MS } from '../src/lib/store.svelte';
import { invokeCmd, onEvent } from '../src/lib/bridge';
import { langStore, t } from '../src/lib/i18n.svelte';
import { installBridge, defaultSettings, stats, track, flush, type MockBridge } from './mock-bridge';

let bridge: MockBridge | null = null;

function shellAnswers(over: Record<string, unknown> = {}) {
  return {
    app_info: { version: '0.3.9', lang: 'de', system_lang: 'de-DE', os: 'linux', data_dir: '/d', settings: defaultSettings() },
    library_stats: stats(),
    player_status: { status: { index: 0, position_ms: 5000, duration_ms: 200000, playing: true, volume: 0.5 }, track: track(), shuffle: true, repeat: 'all' },
    update_state: { state: 'idle' },
    app_ready: null,
    ...over,
  };
}

afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  vi.useRealTimers();
  langStore.set('en');
  document.documentElement.removeAttribute('data-theme');
});

describe('navigation', () => {
  it('keeps the 50 most recent earlier views', () => {
    const s = new UiStore(false);
    for (let i = 0; i < 51; i++) s.go({ k: 'album', id: i });
    expect(s.history).toHaveLength(HISTORY_MAX);
    // The very first view ({k: albums}) is gone; the oldest left is album 0.
    expect(s.history[0]).toEqual({ k: 'album', id: 0 });
    expect(s.history[49]).toEqual({ k: 'album', id: 49 });
    expect(s.view).toEqual({ k: 'album', id: 50 });
  });

  it('goes back through the history and does nothing when it is empty', () => {
    const s = new UiStore(false);
    s.back();
    expect(s.view).toEqual({ k: 'albums' });
    s.go({ k: 'artist', name: 'X' });
    s.go({ k: 'artist', name: 'X' });
    expect(s.history).toHaveLength(2);
    s.back();
    expect(s.view).toEqual({ k: 'artist', name: 'X' });
    s.back();
    expect(s.view).toEqual({ k: 'albums' });
    s.back();
    expect(s.view).toEqual({ k: 'albums' });
  });

  it('stores copies, so later edits of a shown view do not rewrite history', () => {
    const s = new UiStore(false);
    s.go({ k: 'search', q: 'ab' });
    s.go({ k: 'songs' });
    s.back();
    (s.view as any).q = 'changed';
    s.back();
    expect(s.view).toEqual({ k: 'albums' });
  });
});

describe('toasts', () => {
  it('each toast disappears 3.5 s after it was shown', () => {
    vi.useFakeTimers();
    const s = new UiStore(false);
    s.toast('one');
    vi.advanceTimersByTime(1000);
    s.toast('two');
    expect(s.toasts.map((x) => x.text)).toEqual(['one', 'two']);
    expect(s.toasts[0].id).not.toBe(s.toasts[1].id);
    vi.advanceTimersByTime(2500);
    expect(s.toasts.map((x) => x.text)).toEqual(['two']);
    vi.advanceTimersByTime(1000);
    expect(s.toasts).toEqual([]);
  });

  it('the same text again while it shows is counted on it, which then shows its full time again', () => {
    vi.useFakeTimers();
    const s = new UiStore(false);
    s.toast('refused');
    vi.advanceTimersByTime(3000);
    s.toast('refused');
    s.toast('refused');
    expect(s.toasts.map((x) => [x.text, x.count])).toEqual([['refused', 3]]);
    vi.advanceTimersByTime(3000);
    expect(s.toasts).toHaveLength(1);
    vi.advanceTimersByTime(500);
    expect(s.toasts).toEqual([]);
    s.toast('refused');
    expect(s.toasts.map((x) => [x.text, x.count])).toEqual([['refused', 1]]);
    vi.useRealTimers();
  });
});

describe('start-up', () => {
  it('outside the shell sends nothing and subscribes to nothing', async () => {
    const s = new UiStore(false);
    await s.init();
    expect(s.settings).toBeNull();
    await expect(invokeCmd('app_info')).rejects.toBeTypeOf('string');
    const handler = vi.fn();
    const off = await onEvent('status', handler);
    (window as any).__quorvelEvent?.('status', {});
    expect(handler).not.toHaveBeenCalled();
    off();
  });

  it('runs the commands in order, applies language and theme, then reports ready', async () => {
    const answers = shellAnswers();
    (answers.app_info.settings as any).theme = 'dark';
    bridge = installBridge(answers);
    const s = new UiStore(false);
    await s.init();
    expect(bridge.names()).toEqual(['app_info', 'library_stats', 'player_status', 'update_state', 'app_ready']);
    expect(s.version).toBe('0.3.9');
    expect(s.systemLang).toBe('de-DE');
    expect(langStore.lang).toBe('de');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(s.stats?.tracks).toBe(3);
    expect(s.track?.id).toBe(7);
    expect(s.shuffle).toBe(true);
    expect(s.repeat).toBe('all');
  });

  it('stops at the first failing command and does not report ready', async () => {
    bridge = installBridge(shellAnswers({ library_stats: new Error('db gone') }));
    const s = new UiStore(false);
    await expect(s.init()).rejects.toBe('db gone');
    expect(bridge.names()).toEqual(['app_info', 'library_stats']);
  });
});

describe('events', () => {
  async function started() {
    bridge = installBridge(shellAnswers());
    const s = new UiStore(false);
    await s.init();
    await flush();
    bridge.calls.length = 0;
    return { s, b: bridge };
  }

  it('status, track and restored replace their fields', async () => {
    const { s, b } = await started();
    b.emit('status', { index: 1, position_ms: 9000, duration_ms: 100, playing: false, volume: 1 });
    expect(s.status?.position_ms).toBe(9000);
    b.emit('track', { track: null });
    expect(s.track).toBeNull();
    b.emit('restored', { shuffle: false, repeat: 'one' });
    expect(s.shuffle).toBe(false);
    expect(s.repeat).toBe('one');
  });

  it('scan progress shows until the finished payload, which refreshes the stats', async () => {
    const { s, b } = await started();
    b.emit('scan', { done: 2, total: 10 });
    expect(s.scan).toEqual({ done: 2, total: 10 });
    b.answers.library_stats = stats({ tracks: 10 });
    b.emit('scan', { done: 10, total: 10, finished: true, report: {} });
    expect(s.scan).toBeNull();
    await flush();
    expect(s.stats?.tracks).toBe(10);
    expect(b.names()).toEqual(['library_stats']);
  });

  it('a track that cannot be played is told once, with its file name and the reason', async () => {
    const { s, b } = await started();
    langStore.set('en');  // the shell's answers chose German
    const base = { index: null, position_ms: 0, duration_ms: 0, playing: false, ended: true, volume: 1 };
    // As the native side sends it: the error whole, its file and reason apart, and its number.
    const failed = (seq: number, file: string | null, reason: string) => ({
      ...base,
      error: file ? `${file}: ${reason}` : reason,
      error_file: file,
      error_reason: reason,
      error_seq: seq,
    });
    b.emit('status', failed(1, '/music/a: b/Broken Song.flac', 'Invalid data found when processing input'));
    expect(s.toasts.map((x) => x.text)).toEqual(['Cannot play Broken Song.flac: Invalid data found when processing input']);
    // The same error on the next statuses is not told again; a new one is, whatever its reason holds.
    b.emit('status', failed(1, '/music/a: b/Broken Song.flac', 'Invalid data found when processing input'));
    b.emit('status', failed(2, '/m/x.wav', 'frecuencia de muestreo no admitida: 1 Hz'));
    b.emit('status', failed(3, '/m/disk.flac', 'Input/output error'));
    b.emit('status', failed(4, '/m/odd: name.mp3', 'a/b: c'));
    expect(s.toasts.map((x) => x.text)).toEqual([
      'Cannot play Broken Song.flac: Invalid data found when processing input',
      'Cannot play x.wav: frecuencia de muestreo no admitida: 1 Hz',
      'Cannot play disk.flac: Input/output error',
      'Cannot play odd: name.mp3: a/b: c',
    ]);
    // The same file refused again, in the same words: a new error, told again (counted on the
    // toast that still shows it).
    b.emit('status', failed(5, '/m/odd: name.mp3', 'a/b: c'));
    b.emit('status', failed(5, '/m/odd: name.mp3', 'a/b: c'));
    expect(s.toasts.map((x) => x.count)).toEqual([1, 1, 1, 2]);
    // An error that names no file (the audio output) is no unplayable track.
    b.emit('status', failed(6, null, 'audio output: no default device'));
    b.emit('status', failed(7, null, 'error de audio: /dev/snd/pcmC0D0p: Input/output error'));
    expect(s.toasts).toHaveLength(4);
  });

  it('three files skipped one after another are each said, in order', async () => {
    const { s, b } = await started();
    langStore.set('en');
    const base = { index: 3, position_ms: 0, duration_ms: 0, playing: true, ended: false, volume: 1 };
    const failed = (seq: number, file: string, reason: string) => ({
      ...base,
      error: `${file}: ${reason}`,
      error_file: file,
      error_reason: reason,
      error_seq: seq,
    });
    // As the status thread sends them: one status for each error met, then the tick's own.
    const met: [string, string][] = [['/m/t1.flac', 'Invalid data found when processing input'], ['/m/t2.flac', 'End of file'], ['/m/t3.flac', 'End of file']];
    met.forEach(([f, r], i) => b.emit('status', failed(i + 1, f, r)));
    b.emit('status', failed(3, '/m/t3.flac', 'End of file'));
    expect(s.toasts.map((x) => x.text)).toEqual([
      'Cannot play t1.flac: Invalid data found when processing input',
      'Cannot play t2.flac: End of file',
      'Cannot play t3.flac: End of file',
    ]);
  });

  it('a long run of files skipped comes folded and is told in one toast that counts it while it shows', async () => {
    const { s, b } = await started();
    vi.useFakeTimers();
    try {
      langStore.set('en');
      const base = { index: 3, position_ms: 0, duration_ms: 0, playing: true, ended: false, volume: 1 };
      const failed = (seq: number, file: string, reason: string, folded?: number) => ({
        ...base,
        error: `${file}: ${reason}`,
        error_file: file,
        error_reason: reason,
        error_seq: seq,
        error_folded: folded,
      });
      const gone = 'No such file or directory';
      // The file chosen, two named, then the rest of the run folded over ticks, as the status
      // thread sends them: a tick's own status repeats the latest error; the numbers count the
      // errors folded, also those left out of a tick that met more than it keeps (1600: 1199
      // since 401, of which the notice kept 1000); the reason told is the first's.
      b.emit('status', failed(1, '/m/0.wav', gone));
      b.emit('status', failed(2, '/m/1.wav', gone));
      b.emit('status', failed(3, '/m/2.wav', gone));
      b.emit('status', failed(400, '/m/3.wav', gone, 397));
      b.emit('status', failed(400, '/m/399.wav', gone, 1));
      b.emit('status', failed(401, '/m/400.wav', 'Permission denied', 1));
      b.emit('status', failed(1600, '/m/601.wav', gone, 1000));
      expect(s.toasts.map((x) => x.text)).toEqual([
        'Cannot play 0.wav: No such file or directory',
        'Cannot play 1.wav: No such file or directory',
        'Cannot play 2.wav: No such file or directory',
        'Cannot play 1,597 more files: No such file or directory',
      ]);
      vi.advanceTimersByTime(3000);
      b.emit('status', failed(2000, '/m/1601.wav', gone, 400));
      vi.advanceTimersByTime(3000);
      expect(s.toasts.map((x) => x.text)).toEqual(['Cannot play 1,997 more files: No such file or directory']);
      // Once it has gone, a later run starts a toast of its own.
      vi.advanceTimersByTime(600);
      expect(s.toasts).toHaveLength(0);
      b.emit('status', failed(2001, '/m/x.wav', gone, 1));
      expect(s.toasts.map((x) => x.text)).toEqual(['Cannot play 1 more file: No such file or directory']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('the error the page finds at its start is said by the events that follow, once', async () => {
    // Three files failed before the page listened: the status it reads names the last, and the
    // native side sends each error after app_ready, then the statuses with the latest.
    const err = (i: number) => ({ error: `/m/t${i}.flac: End of file`, error_file: `/m/t${i}.flac`, error_reason: 'End of file', error_seq: i });
    const base = { index: 3, position_ms: 0, duration_ms: 0, playing: true, ended: false, volume: 1 };
    bridge = installBridge(shellAnswers({ player_status: { status: { ...base, ...err(3) }, track: null, shuffle: false, repeat: 'off' } }));
    const s = new UiStore(false);
    await s.init();
    langStore.set('en');
    expect(s.toasts).toHaveLength(0);
    expect(s.status?.error_file).toBe('/m/t3.flac');
    for (const i of [1, 2, 3, 3, 3]) bridge.emit('status', { ...base, ...err(i) });
    expect(s.toasts.map((x) => x.text)).toEqual(['Cannot play t1.flac: End of file', 'Cannot play t2.flac: End of file', 'Cannot play t3.flac: End of file']);
  });

  it('a failed scan ends its progress: a damaged library is said until restart, other failures toast', async () => {
    const { s, b } = await started();
    langStore.set('en');  // the shell's answers chose German
    b.emit('scan', { done: 2, total: 10 });
    b.emit('scan', { done: 1, total: 1, finished: true, error: 'database is locked', library_damaged: false });
    expect(s.scan).toBeNull();
    expect(s.libraryDamaged).toBeNull();
    expect(s.toasts.at(-1)?.text).toBe('The scan stopped: database is locked');
    b.emit('scan', { done: 1, total: 1, finished: true, error: 'database disk image is malformed', library_damaged: true });
    expect(s.libraryDamaged).toBe('database disk image is malformed');
    await flush();
    expect(b.names()).toEqual([]);  // no stats refresh from a failed scan
  });

  it('a page that loads after the damage was found says it too', async () => {
    bridge = installBridge(
      shellAnswers({
        app_info: { version: '0.3.9', lang: 'en', system_lang: 'en', os: 'linux', data_dir: '/d', settings: defaultSettings(), library_damaged: 'file is not a database' },
      }),
    );
    const s = new UiStore(false);
    await s.init();
    expect(s.libraryDamaged).toBe('file is not a database');
  });

  it('library raises libTick and refreshes; art raises artTick; library-meta refreshes', async () => {
    const { s, b } = await started();
    b.emit('library', {});
    b.emit('art', { album: 3 });
    b.emit('art', { album: 4 });
    b.emit('library-meta', {});
    await flush();
    expect(s.libTick).toBe(1);
    expect(s.artTick).toBe(2);
    expect(b.names()).toEqual(['library_stats', 'library_stats']);
  });

  it('a full disk is told as a notice that stays long enough to read, also to a page that loads later', async () => {
    const full = 'The disk is full: covers and album details cannot be saved until there is free space again.';
    const { s, b } = await started();
    langStore.set('en');
    vi.useFakeTimers();
    b.emit('disk-full', {});
    expect(s.toasts.map((x) => x.text)).toEqual([full]);
    vi.advanceTimersByTime(TOAST_MS);
    expect(s.toasts).toHaveLength(1);
    vi.advanceTimersByTime(NOTICE_MS);
    expect(s.toasts).toEqual([]);
    vi.useRealTimers();
    b.uninstall();

    bridge = installBridge(
      shellAnswers({
        app_info: { version: '0.3.9', lang: 'en', system_lang: 'en', os: 'linux', data_dir: '/d', settings: defaultSettings(), disk_full: true },
      }),
    );
    const later = new UiStore(false);
    await later.init();
    expect(later.toasts.map((x) => x.text)).toEqual([full]);
  });

  it('handoff replaces any dialog; handed-off closes only the handoff dialog and toasts', async () => {
    const { s, b } = await started();
    s.dialog = { k: 'tags', ids: [1] };
    b.emit('handed-off', { device: 'dev1', device_name: '' });
    expect(s.dialog).toEqual({ k: 'tags', ids: [1] });
    expect(s.toasts.at(-1)?.text).toContain('dev1');
    b.emit('handoff', { device: 'dev2', device_name: 'Phone', title: 'T' });
    expect(s.dialog?.k).toBe('handoff');
    b.emit('handed-off', { device: 'dev2', device_name: 'Phone' });
    expect(s.dialog).toBeNull();
    expect(s.toasts.at(-1)?.text).toContain('Phone');
    expect(s.toasts.at(-1)?.text).not.toContain('dev2');
  });

  it('update asks for the update state again', async () => {
    const { s, b } = await started();
    b.answers.update_state = { state: 'ready', version: '0.4.0' };
    b.emit('update', { anything: true });
    await flush();
    expect(b.names()).toEqual(['update_state']);
    expect(s.update).toEqual({ state: 'ready', version: '0.4.0' });
  });

  it('saveSettings sends a plain copy, then applies theme and language', async () => {
    const { s, b } = await started();
    s.settings!.theme = 'light';
    s.settings!.language = 'ja';
    await s.saveSettings();
    expect(b.calls[0].cmd).toBe('settings_set');
    expect(b.calls[0].args.settings.language).toBe('ja');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(langStore.lang).toBe('ja');
    s.settings!.theme = 'system';
    await s.saveSettings();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  // The native side takes the settings before it writes the file: a failed write leaves them in
  // effect for this run, and the page says so once, not at every move of a slider.
  it('a save that fails is told once until a save works again, and the settings still apply', async () => {
    const { s, b } = await started();
    b.answers.settings_set = new Error('/d/settings.json.tmp: Read-only file system');
    s.settings!.theme = 'dark';
    s.settings!.language = 'fr';
    await expect(s.saveSettings()).resolves.toBeUndefined();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(langStore.lang).toBe('fr');
    const told = () => s.toasts.filter((x) => x.text.includes('Read-only file system'));
    expect(told()).toHaveLength(1);
    expect(told()[0].text).toContain('Quorvel');
    s.toasts = [];
    await s.saveSettings();
    expect(told()).toHaveLength(0);
    b.answers.settings_set = null;
    await s.saveSettings();
    s.toasts = [];
    b.answers.settings_set = new Error('/d/settings.json.tmp: Read-only file system');
    await s.saveSettings();
    expect(told()).toHaveLength(1);
  });

  // A change the native side refuses (a name over its bound) takes no effect there: the page
  // says it was not applied (not that it applies until Quorvel closes) and goes back to the
  // settings in effect, so the next change is not refused for it too.
  it('a refused change is said as not applied and the settings go back to those in effect', async () => {
    const { s, b } = await started();
    const name = s.settings!.device_name;
    const refusal = 'invalid args `settings` for command `settings_set`: `device_name` is longer than 4096 bytes';
    b.answers.settings_set = new Error(refusal);
    s.settings!.device_name = 'n'.repeat(5000);
    s.settings!.theme = 'dark';
    await expect(s.saveSettings()).resolves.toBeUndefined();
    expect(s.settings!.device_name).toBe(name);
    expect(s.settings!.theme).toBe('system');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    expect(s.toasts.map((x) => x.text)).toEqual([t('settings.refused', { e: refusal })]);
    expect(t('settings.refused', { e: refusal })).not.toBe('settings.refused');
    b.answers.settings_set = null;
    s.toasts = [];
    s.settings!.theme = 'light';
    await s.saveSettings();
    expect(b.calls.at(-1)!.args.settings.device_name).toBe(name);
    expect(s.toasts).toHaveLength(0);
  });

  // Told by the main window, which then says it was shown; the mini player neither shows it nor
  // takes it from the main window.
  it.each([
    ['an overlong text, kept aside', { settings_overlong: 'settings.json.unreadable-20240101-120000' },
      () => t('settings.overlong', { file: 'settings.json.unreadable-20240101-120000' })],
    ['unreadable, kept aside', { settings_unreadable: 'settings.json.unreadable-20240101-120000' },
      () => t('settings.unreadable', { file: 'settings.json.unreadable-20240101-120000' })],
    ['unreadable, left where it is', { settings_unreadable_stays: 'Read-only file system' },
      () => t('settings.unreadableStays', { e: 'Read-only file system' })],
    ['an overlong text, left where it is', { settings_overlong_stays: 'Read-only file system' },
      () => t('settings.overlongStays', { e: 'Read-only file system' })],
  ])('a settings file read at start is told (%s)', async (_, notice, said) => {
    const info = shellAnswers().app_info;
    bridge = installBridge(shellAnswers({ app_info: { ...info, ...notice } }));
    const mini = new UiStore(true);
    await mini.init();
    expect(mini.toasts).toHaveLength(0);
    expect(bridge.names()).not.toContain('notice_seen');
    const s = new UiStore(false);
    await s.init();
    expect(s.toasts.map((x) => x.text)).toEqual([said()]);
    expect(said()).not.toMatch(/^settings\./);
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === 'notice_seen').map((c) => c.args)).toEqual([{ notice: 'settings' }]);
  });

  it('a save that failed before the page started is told at start', async () => {
    const info = shellAnswers().app_info;
    bridge = installBridge(shellAnswers({ app_info: { ...info, settings_unsaved: '/d/settings.json.tmp: No space left on device' } }));
    const s = new UiStore(false);
    await s.init();
    expect(s.toasts.map((x) => x.text).filter((x) => x.includes('No space left on device'))).toHaveLength(1);
    s.toasts = [];
    bridge.answers.settings_set = new Error('/d/settings.json.tmp: No space left on device');
    await s.saveSettings();
    expect(s.toasts).toHaveLength(0);
  });
});
