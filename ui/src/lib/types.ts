// Records as the commands answer them.
export interface EqSettings {
  enabled: boolean;
  preamp_db: number;
  gains_db: number[];
}

export interface AppSettings {
  language: string;
  theme: string;
  crossfade_ms: number;
  rg_mode: string;
  rg_preamp_db: number;
  eq: EqSettings;
  eq_preset: string;
  network: string;
  close_to_tray: boolean;
  volume: number;
  context_open: boolean;
  country: string;
  lan_enabled: boolean;
  serve_files: boolean;
  peers: string[];
  device_name: string;
  sync_folder: string | null;
  sync_mode: string;
  auto_update: boolean;
  restore_session: boolean;
  [k: string]: unknown;
}

export interface Track {
  id: number;
  path: string;
  title: string;
  artist: string;
  album: string;
  album_id: number | null;
  album_artist: string;
  genre: string;
  year: number | null;
  track_no: number | null;
  disc: number | null;
  duration_ms: number;
  codec: string;
  bitrate: number | null;
  sample_rate: number | null;
  bits: number | null;
  lossless: boolean;
  rating: number | null;
  favorite: boolean;
  play_count: number;
  last_played: number | null;
  tkey: string;
  art_rev: number;
  [k: string]: unknown;
}

export interface Album {
  id: number;
  title: string;
  artist: string;
  year: number | null;
  genre: string;
  single: boolean;
  tracks: number;
  duration_ms: number;
  art_status: string;
  art_rev: number;
  has_art: boolean;
}

export interface PlayerStatus {
  index: number | null;
  item_id: number | null;
  position_ms: number;
  duration_ms: number;
  playing: boolean;
  ended: boolean;
  volume: number;
  sample_rate?: number | null;
  device?: string | null;
  error?: string | null;
  /** The file the error is about (none for the audio output's errors), and why, apart. */
  error_file?: string | null;
  error_reason?: string | null;
  /** The error's number: each error the player meets has a new one, also when its text repeats. */
  error_seq?: number;
  /** Set for an error of a long run of files the queue skipped, told together: how many errors
   * of the run it stands for. */
  error_folded?: number | null;
}

export interface LibraryOverview {
  tracks: number;
  albums: number;
  singles: number;
  artists: number;
  duration_ms: number;
  size: number;
  art_missing: number;
  art_pending: number;
  folders: string[];
}

export interface UpdateState {
  state: string;
  version?: string;
  notes?: string | null;
  [k: string]: unknown;
}

export interface NowPlaying {
  device: string;
  device_name: string;
  platform?: string;
  title?: string;
  artist?: string;
  [k: string]: unknown;
}

export interface View {
  k: string;
  [k: string]: unknown;
}

export interface MenuItem {
  label: string;
  danger?: boolean;
  act: () => void;
}

export interface Menu {
  x: number;
  y: number;
  items: MenuItem[];
}

export interface Toast {
  id: number;
  text: string;
  /** How many times it was said while it showed (shown after the text from the second on). */
  count: number;
}

export type Dialog =
  | { k: 'tags'; ids: number[] }
  | { k: 'fixAlbum'; id: number }
  | { k: 'newList'; ids: number[] }
  | { k: 'suggest' }
  | { k: 'handoff'; np: NowPlaying };
