// A stand-in for the desktop shell's page bridge, for tests only.
import { resetEvents } from '../src/lib/bridge';

export type Answer = unknown | ((args: any) => unknown);

export interface MockBridge {
  calls: { cmd: string; args: any }[];
  answers: Record<string, Answer>;
  emit(name: string, payload: unknown): void;
  names(): string[];
  uninstall(): void;
}

export function installBridge(answers: Record<string, Answer> = {}): MockBridge {
  const calls: { cmd: string; args: any }[] = [];
  const bridge: MockBridge = {
    calls,
    answers: { ...answers },
    emit(name, payload) {
      const f = (window as any).__quorvelEvent;
      if (f) f(name, payload);
    },
    names: () => calls.map((c) => c.cmd),
    uninstall() {
      delete (window as any).webkit;
      delete (window as any).__quorvelEvent;
      resetEvents();
    },
  };
  (window as any).webkit = {
    messageHandlers: {
      ipc: {
        async postMessage(msg: { cmd: string; args: any; text?: boolean }) {
          // The message crosses as a structured clone, as in WebKit: a state proxy fails here.
          calls.push({ cmd: msg.cmd, args: structuredClone(msg.args) });
          const a = msg.cmd in bridge.answers ? bridge.answers[msg.cmd] : null;
          const v = await (typeof a === 'function' ? (a as (x: any) => unknown)(msg.args) : a);
          if (v instanceof Error) throw v;
          // Like the shell: the answer as JSON text when the page asks for text.
          return msg.text ? JSON.stringify(v ?? null) : v;
        },
      },
    },
  };
  return bridge;
}

export const defaultSettings = () => ({
  language: 'system',
  theme: 'system',
  crossfade_ms: 0,
  rg_mode: 'auto',
  rg_preamp_db: 0,
  eq: { enabled: false, preamp_db: 0, gains_db: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  eq_preset: 'flat',
  network: 'always',
  close_to_tray: false,
  volume: 0.8,
  context_open: true,
  country: 'US',
  lan_enabled: true,
  serve_files: true,
  peers: [],
  device_name: 'host',
  sync_folder: null,
  sync_mode: 'phrase',
  auto_update: true,
  restore_session: true,
});

export const stats = (over: Record<string, unknown> = {}) => ({
  tracks: 3,
  albums: 1,
  singles: 0,
  artists: 1,
  duration_ms: 600000,
  size: 1000,
  art_missing: 0,
  art_pending: 0,
  folders: ['/music'],
  ...over,
});

export const track = (over: Record<string, unknown> = {}) => ({
  id: 7,
  path: '/music/a.flac',
  title: 'Song',
  artist: 'Band',
  album: 'Record',
  album_id: 3,
  album_artist: 'Band',
  genre: 'Rock',
  year: 1999,
  track_no: 1,
  disc: 1,
  duration_ms: 200000,
  codec: 'FLAC',
  bitrate: 900,
  sample_rate: 44100,
  bits: 16,
  lossless: true,
  rg_track_gain: null,
  rg_track_peak: null,
  rg_album_gain: null,
  rg_album_peak: null,
  rating: null,
  favorite: false,
  play_count: 0,
  last_played: null,
  tkey: 't1x',
  art_rev: 0,
  ...over,
});

export const flush = () => new Promise((r) => setTimeout(r, 0));
