// The page's one global store: everything the views show, the start-up sequence and the
// reactions to native events.
import { tick } from 'svelte';
import { invokeCmd, onEvent, hasShell } from './bridge';
import { langStore, plural, resolveLang, t } from './i18n.svelte';
import { unplayable } from './player';
import type {
  AppSettings,
  Dialog,
  LibraryOverview,
  Menu,
  NowPlaying,
  PlayerStatus,
  Toast,
  Track,
  UpdateState,
  View,
} from './types';

export const HISTORY_MAX = 50;
export const TOAST_MS = 3500;
// A notice the user must have time to read (a file name in it).
export const NOTICE_MS = 12000;

/**
 * Whether a command's error is the refusal of its arguments (the native side's "invalid args …"
 * or "command … missing required key …"): the command then changed nothing.
 */
export function refusedArgs(error: string): boolean {
  return error.startsWith('invalid args ') || /^command \S+ missing required key /.test(error);
}

function isMiniAddress(): boolean {
  return typeof location !== 'undefined' && location.hash === '#mini';
}

export class UiStore {
  view = $state<View>({ k: 'albums' });
  /** Earlier views, newest last; not observed. */
  history: View[] = [];
  stats = $state<LibraryOverview | null>(null);
  status = $state<PlayerStatus | null>(null);
  track = $state<Track | null>(null);
  shuffle = $state(false);
  repeat = $state<'off' | 'all' | 'one'>('off');
  settings = $state<AppSettings | null>(null);
  systemLang = 'en';
  version = $state('');
  scan = $state<{ done: number; total: number } | null>(null);
  artTick = $state(0);
  libTick = $state(0);
  toasts = $state<Toast[]>([]);
  dialog = $state<Dialog | null>(null);
  menu = $state<Menu | null>(null);
  update = $state<UpdateState>({ state: 'idle' });
  updateLater = $state<string | null>(null);
  eqOpen = $state(false);
  queueOpen = $state(false);
  /** What SQLite said when it found the library file damaged; null while it is sound. */
  libraryDamaged = $state<string | null>(null);
  /** The number of the player error last seen: a new one is told once, the same one not again.
   * By its number, not its text: a file refused again says the same words, and is said again. */
  private lastErrorSeq = 0;
  /** Settings that could not be saved have been told; cleared by the next save that works. */
  private unsavedTold = false;
  /** The settings the native side last took: what a refused change goes back to. */
  private applied: AppSettings | null = null;
  readonly mini: boolean;

  constructor(mini = isMiniAddress()) {
    this.mini = mini;
  }

  go(view: View) {
    this.history.push($state.snapshot(this.view) as View);
    if (this.history.length > HISTORY_MAX) this.history.splice(0, this.history.length - HISTORY_MAX);
    this.view = view;
  }

  back() {
    const prev = this.history.pop();
    if (prev) this.view = prev;
  }

  toast(text: string, ms = TOAST_MS) {
    // The same text again while it shows (a failure repeated by quick presses, a file refused
    // again) is not a toast of its own: the one that shows counts it, and shows its full time
    // again from then on.
    const shown = this.toasts.find((x) => x.text === text);
    if (shown) {
      shown.count += 1;
      this.expireToast(shown.id, ms);
      return;
    }
    const id = Date.now() + Math.random();
    this.toasts.push({ id, text, count: 1 });
    this.expireToast(id, ms);
  }

  private toastTimers = new Map<number, ReturnType<typeof setTimeout>>();

  private expireToast(id: number, ms: number) {
    clearTimeout(this.toastTimers.get(id));
    this.toastTimers.set(
      id,
      setTimeout(() => {
        this.toastTimers.delete(id);
        const i = this.toasts.findIndex((x) => x.id === id);
        if (i >= 0) this.toasts.splice(i, 1);
      }, ms),
    );
  }

  /**
   * Sends a change the page shows already (a rating, a favourite). When the command fails,
   * `undo` puts the value from before back (leaving one the user has changed again meanwhile)
   * and the failure is told with the text under `failKey`. True when the change was stored.
   */
  async sendShown(cmd: string, args: Record<string, unknown>, undo: () => void, failKey: string): Promise<boolean> {
    try {
      await invokeCmd(cmd, args);
      return true;
    } catch (e) {
      undo();
      this.toast(t(failKey, { e: String(e) }));
      return false;
    }
  }

  /**
   * Sends the settings. They take effect natively even when the file cannot be written; that
   * failure is told once (a slider moved on would repeat it), and again only after a save has
   * worked in between. Settings the native side refuses (a name over its bound) take no effect:
   * the page says so and goes back to the settings in effect. Never rejects.
   */
  async saveSettings() {
    if (!this.settings) return;
    const sent = $state.snapshot(this.settings) as AppSettings;
    try {
      await invokeCmd('settings_set', { settings: sent });
      this.unsavedTold = false;
      this.applied = sent;
    } catch (e) {
      const error = String(e);
      if (refusedArgs(error)) {
        if (this.applied) this.settings = structuredClone(this.applied);
        this.toast(t('settings.refused', { e: error }), NOTICE_MS);
      } else {
        this.applied = sent;
        this.tellUnsaved(error);
      }
    }
    this.applyTheme();
    langStore.set(resolveLang(this.settings.language, this.systemLang));
  }

  private tellUnsaved(error: string) {
    if (this.unsavedTold) return;
    this.unsavedTold = true;
    this.toast(t('settings.unsaved', { e: error }), NOTICE_MS);
  }

  applyTheme() {
    const theme = this.settings?.theme ?? 'system';
    if (typeof document === 'undefined') return;
    const root = document.documentElement;
    if (theme === 'system') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', theme);
  }

  /**
   * A new player status; a track that could not be played is said with its file and reason. The
   * files of a long run that the queue skipped one after another (a drive that has gone) come
   * folded, and are told in one toast that counts them while it shows.
   */
  takeStatus(p: PlayerStatus) {
    this.status = p;
    const seq = p?.error ? (p.error_seq ?? 0) : 0;
    if (seq !== 0 && seq !== this.lastErrorSeq) {
      const u = unplayable(p);
      if (u && p.error_folded) {
        // The errors come in the order met, those told one by one each in a status of its own:
        // the numbers since the last error seen count what this one stands for (those left out
        // of a burst too long to keep included). A page that has seen none takes its count.
        const n = this.lastErrorSeq > 0 ? seq - this.lastErrorSeq : p.error_folded;
        this.tellFolded(Math.max(1, n), u.reason);
      } else if (u) {
        this.toast(t('player.cannotPlay', u));
      }
    }
    if (seq !== 0) this.lastErrorSeq = seq;
  }

  /** The toast of skipped files told together while it shows: how many, and the first's reason. */
  private folded: { id: number; n: number; reason: string } | null = null;

  private tellFolded(n: number, reason: string) {
    const id = this.folded?.id;
    const shown = id !== undefined ? this.toasts.find((x) => x.id === id) : undefined;
    if (!this.folded || !shown) this.folded = { id: Date.now() + Math.random(), n: 0, reason };
    this.folded.n += n;
    const text = plural('player.cannotPlayMore', this.folded.n, { reason: this.folded.reason });
    if (shown) shown.text = text;
    else this.toasts.push({ id: this.folded.id, text, count: 1 });
    this.expireToast(this.folded.id, TOAST_MS);
  }

  async refreshStats() {
    this.stats = await invokeCmd<LibraryOverview>('library_stats');
  }

  /** The reactions to native events, by event name. */
  readonly eventHandlers: Record<string, (p: any) => void> = {
    status: (p: PlayerStatus) => this.takeStatus(p),
    track: (p: { track: Track | null }) => {
      this.track = p?.track ?? null;
    },
    restored: (p: { shuffle: boolean; repeat: 'off' | 'all' | 'one' }) => {
      this.shuffle = p.shuffle;
      this.repeat = p.repeat;
    },
    scan: (p: { done: number; total: number; finished?: boolean; error?: string; library_damaged?: boolean }) => {
      if (p?.finished === true) {
        this.scan = null;
        if (p.library_damaged && p.error) this.libraryDamaged = p.error;
        else if (p.error) this.toast(t('scan.failed', { e: p.error }));
        else this.refreshStats().catch(() => {});
      } else {
        this.scan = p;
      }
    },
    library: () => {
      this.libTick += 1;
      this.refreshStats().catch(() => {});
    },
    art: () => {
      this.artTick += 1;
    },
    'library-meta': () => {
      this.refreshStats().catch(() => {});
    },
    // The engine says this once, until it can store its findings again.
    'disk-full': () => this.toast(t('art.diskFull'), NOTICE_MS),
    // Writes of the library (a listen, a rating …) gave up on a lock another program holds.
    'library-busy': () => this.toast(t('library.busy'), NOTICE_MS),
    handoff: (p: NowPlaying) => {
      this.dialog = { k: 'handoff', np: p };
    },
    'handed-off': (p: { device: string; device_name: string }) => {
      if (this.dialog?.k === 'handoff') this.dialog = null;
      this.toast(t('handoff.moved', { device: p?.device_name || p?.device || '' }));
    },
    update: () => {
      invokeCmd<UpdateState>('update_state')
        .then((u) => {
          this.update = u;
        })
        .catch(() => {});
    },
  };

  async init() {
    if (!hasShell()) return;
    const info = await invokeCmd<{
      version: string;
      system_lang: string;
      settings: AppSettings;
      settings_unreadable?: string;
      settings_overlong?: string;
      settings_unreadable_stays?: string;
      settings_overlong_stays?: string;
      settings_unsaved?: string;
      library_damaged?: string | null;
      disk_full?: boolean;
    }>('app_info');
    this.version = info.version;
    this.libraryDamaged = info.library_damaged ?? null;
    this.systemLang = info.system_lang || 'en';
    this.settings = info.settings;
    this.applied = info.settings ? structuredClone(info.settings) : null;
    langStore.set(resolveLang(info.settings?.language ?? 'system', this.systemLang));
    this.applyTheme();
    // The native side says this until the main window has shown it: the settings file it could
    // not read and where it keeps it, or a text in it too long to use, which reads as its default
    // (or, either way, why the file could not be moved aside). The mini player has no room for it.
    if (!this.mini) {
      const said: string[] = [];
      if (info.settings_unreadable) said.push(t('settings.unreadable', { file: info.settings_unreadable }));
      else if (info.settings_unreadable_stays) said.push(t('settings.unreadableStays', { e: info.settings_unreadable_stays }));
      if (info.settings_overlong) said.push(t('settings.overlong', { file: info.settings_overlong }));
      else if (info.settings_overlong_stays) said.push(t('settings.overlongStays', { e: info.settings_overlong_stays }));
      for (const text of said) this.toast(text, NOTICE_MS);
      if (said.length > 0) tick().then(() => invokeCmd('notice_seen', { notice: 'settings' }).catch(() => {}));
    }
    // Also once: a save that failed before this page asked.
    if (info.settings_unsaved) this.tellUnsaved(info.settings_unsaved);
    // The engine found the disk full before this page was there to hear it.
    if (info.disk_full) this.toast(t('art.diskFull'), NOTICE_MS);
    await this.refreshStats();
    const ps = await invokeCmd<{ status: PlayerStatus; track: Track | null; shuffle: boolean; repeat: 'off' | 'all' | 'one' }>(
      'player_status',
    );
    // Its error is not said from here: the errors met before this page listened come as events
    // once it calls app_ready, each in turn, the latest among them.
    this.status = ps.status;
    this.track = ps.track;
    this.shuffle = ps.shuffle;
    this.repeat = ps.repeat;
    for (const [name, h] of Object.entries(this.eventHandlers)) {
      onEvent(name, h).catch((e) => console.error('subscribe', name, e));
    }
    this.update = await invokeCmd<UpdateState>('update_state');
    await invokeCmd('app_ready');
  }
}

export const uiStore = new UiStore();
