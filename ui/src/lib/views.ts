// The library views' arithmetic and rules, apart from their components so they can be tested alone.
import type { Track } from './types';

// ---- Album wall -------------------------------------------------------------------------------

export const WALL_PAGE = 120;
export const WALL_SORTS = ['artist', 'title', 'year', 'added'] as const;
export const WALL_SORT_KEY = 'wall.sort';
export const WALL_SINGLES_KEY = 'wall.singles';
const WALL_PAD = 48;
const WALL_GAP = 22;
export const WALL_MARGIN_ROWS = 2;

export interface WallLayout {
  columns: number;
  tile: number;
  rowHeight: number;
  rows: number;
  first: number;
  end: number;
}

/** Grid of the wall for a scroll area of `width` × `height` scrolled to `scroll`, holding `count` albums. */
export function wallLayout(width: number, height: number, scroll: number, count: number): WallLayout {
  const columns = Math.max(2, Math.floor((width - WALL_PAD + WALL_GAP) / 200));
  const tile = (width - WALL_PAD - WALL_GAP * (columns - 1)) / columns;
  const rowHeight = tile + 58;
  const rows = Math.ceil(count / columns);
  const { first, end } = rowWindow(scroll, height, rows, rowHeight, WALL_MARGIN_ROWS);
  return { columns, tile, rowHeight, rows, first, end };
}

/** The pages (of 120 albums) that hold positions from..to (exclusive), within `count` (120 when 0). */
export function wallPages(from: number, to: number, count: number): number[] {
  const limit = Math.min(to, count === 0 ? WALL_PAGE : count);
  const out: number[] = [];
  for (let p = Math.floor(from / WALL_PAGE); p * WALL_PAGE < limit; p++) out.push(p);
  return out;
}

export function expectedAlbumCount(stats: { albums: number; singles: number } | null, singles: boolean): number {
  if (!stats) return 0;
  return stats.albums + (singles ? stats.singles : 0);
}

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readWallPrefs(s: Storage | null = storage()): { sort: string; singles: boolean } {
  let sort: string | null = null;
  let singles: string | null = null;
  try {
    sort = s?.getItem(WALL_SORT_KEY) ?? null;
    singles = s?.getItem(WALL_SINGLES_KEY) ?? null;
  } catch {
    /* storage refused: defaults */
  }
  return { sort: sort ?? 'artist', singles: singles === '1' };
}

export function writeWallPref(key: string, value: string, s: Storage | null = storage()) {
  try {
    s?.setItem(key, value);
  } catch {
    /* storage full or refused: the choice lasts for this visit only */
  }
}

// ---- Windows of rows ----------------------------------------------------------------------------

// Every long list draws only the rows in view and a margin of rows on each side, all of one fixed
// height, so that what is drawn follows from arithmetic alone (components/RowWindow.svelte).

export const ROW_HEIGHT = 44;
export const ROW_MARGIN = 6;

/**
 * The rows [first, end) that exist as elements for scroll offset `scroll` (from the first row)
 * and client height `height`, among `n` rows of `rowHeight` px with `margin` rows on each side.
 */
export function rowWindow(
  scroll: number,
  height: number,
  n: number,
  rowHeight: number = ROW_HEIGHT,
  margin: number = ROW_MARGIN,
): { first: number; end: number } {
  const first = Math.min(Math.max(0, Math.floor(scroll / rowHeight) - margin), n);
  const end = Math.min(n, Math.ceil((scroll + height) / rowHeight) + margin);
  return { first, end: Math.max(first, end) };
}

/** How many row elements a window of client height `height` keeps: more than any `rowWindow` span. */
export function rowSlots(height: number, rowHeight: number = ROW_HEIGHT, margin: number = ROW_MARGIN): number {
  return Math.max(0, Math.ceil(height / rowHeight)) + 2 * margin + 2;
}

/** Columns of at least `min` px with `gap` px between them in `width` px: at least one. */
export function gridColumns(width: number, min: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (min + gap)));
}

/** The positions of the items on row `row` of a grid `columns` wide holding `count` items. */
export function rowItems(row: number, columns: number, count: number): number[] {
  const out: number[] = [];
  for (let i = row * columns; i < Math.min(count, (row + 1) * columns); i++) out.push(i);
  return out;
}

/**
 * Groups drawn as rows of one window: each group's heading row, then one row per entry of it.
 * Row r shows group `group[r]`, its heading when `entry[r]` is -1, else that entry.
 */
export function groupRows(groups: ReadonlyArray<{ ids: ReadonlyArray<unknown> }>): {
  group: Uint32Array;
  entry: Int32Array;
} {
  let n = 0;
  for (const g of groups) n += 1 + g.ids.length;
  const group = new Uint32Array(n);
  const entry = new Int32Array(n);
  let r = 0;
  for (let k = 0; k < groups.length; k++) {
    group[r] = k;
    entry[r++] = -1;
    for (let e = 0; e < groups[k].ids.length; e++) {
      group[r] = k;
      entry[r++] = e;
    }
  }
  return { group, entry };
}

// ---- Track list -------------------------------------------------------------------------------

/** The grid columns of the table at `width` px, with the album and artist columns shown or not. */
export function trackColumns(width: number, album: boolean, artist: boolean): string {
  const both = album && artist;
  const none = !album && !artist;
  let title: string, side: string, tail: string;
  if (width > 820) {
    title = both ? 'minmax(160px, 2.2fr)' : none ? 'minmax(160px, 1fr)' : 'minmax(160px, 2.6fr)';
    side = both ? 'minmax(110px, 1.3fr)' : 'minmax(110px, 1.4fr)';
    tail = '92px 112px 56px';
  } else if (width > 600) {
    title = both ? 'minmax(140px, 2.2fr)' : none ? 'minmax(140px, 1fr)' : 'minmax(140px, 2.6fr)';
    side = both ? 'minmax(90px, 1.3fr)' : 'minmax(90px, 1.4fr)';
    tail = '92px 56px';
  } else {
    title = both ? 'minmax(120px, 2.2fr)' : none ? 'minmax(120px, 1fr)' : 'minmax(120px, 2.6fr)';
    side = both ? 'minmax(80px, 1.3fr)' : 'minmax(80px, 1.4fr)';
    tail = '56px';
  }
  const sides = none ? [] : both ? [side, side] : [side];
  return ['48px', title, ...sides, tail].join(' ');
}

export function showsQuality(width: number): boolean {
  return width > 820;
}

export function showsRating(width: number): boolean {
  return width > 600;
}

/** The disc numbers differ (absent counts as 1): a numbered list then shows "disc·track". */
export function isMultiDisc(tracks: ReadonlyArray<Pick<Track, 'disc'>>, number: boolean): boolean {
  if (!number || tracks.length === 0) return false;
  const d0 = tracks[0].disc ?? 1;
  for (let i = 1; i < tracks.length; i++) if ((tracks[i].disc ?? 1) !== d0) return true;
  return false;
}

export function numberText(t: Pick<Track, 'disc' | 'track_no'>, pos: number, number: boolean, multiDisc: boolean): string {
  if (!number) return String(pos + 1);
  const no = t.track_no == null ? '' : String(t.track_no);
  return multiDisc ? `${t.disc ?? 1}·${no}` : no;
}

export interface Selection {
  sel: Set<number>;
  anchor: number;
}

/** Selection after a click on row `i` with the given modifier keys. */
export function clickSelect(cur: Selection, i: number, mods: { ctrl: boolean; shift: boolean }): Selection {
  const sel = mods.ctrl ? new Set(cur.sel) : new Set<number>();
  let anchor = cur.anchor;
  if (mods.shift && anchor >= 0) {
    for (let k = Math.min(anchor, i); k <= Math.max(anchor, i); k++) sel.add(k);
  } else if (sel.has(i) && mods.ctrl) {
    sel.delete(i);
  } else {
    sel.add(i);
    anchor = i;
  }
  return { sel, anchor };
}

/** Selection before a context menu opens on row `i`. */
export function rightClickSelect(cur: Selection, i: number): Selection {
  return cur.sel.has(i) ? cur : { sel: new Set([i]), anchor: i };
}

/** Positions a menu action on row `i` acts on: the selection (ascending, existing rows) when `i` is in it. */
export function targetPositions(sel: Set<number>, i: number, n: number): number[] {
  if (!sel.has(i)) return [i];
  return [...sel].filter((p) => p >= 0 && p < n).sort((a, b) => a - b);
}

/** The rating after a click on star `n`: the same star again clears it. */
export function nextRating(current: number | null | undefined, n: number): number | null {
  return current === n ? null : n;
}

export function nearEnd(scrollTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollTop + clientHeight > scrollHeight - 400;
}

// ---- Folder browser ---------------------------------------------------------------------------

export interface Crumb {
  name: string;
  path: string;
}

// The only separator on this system: a backslash is an ordinary character of a name ("AC\DC").
const SEP = '/';
const isSep = (c: string | undefined) => c === SEP;

/** True when `root` is `path` itself or one of its ancestor folders (whole path components only). */
export function underRoot(path: string, root: string): boolean {
  if (!root || !path.startsWith(root)) return false;
  if (path.length === root.length) return true;
  return isSep(root[root.length - 1]) || isSep(path[root.length]);
}

/** The breadcrumb trail of `path`: its library root first, then one crumb per folder below it. */
export function breadcrumbs(path: string, roots: ReadonlyArray<string> | null | undefined): Crumb[] {
  if (!path) return [];
  // The root is a whole-component ancestor: /music must not claim /music2/x as its own.
  const root = (roots ?? []).find((r) => underRoot(path, r)) ?? '';
  const pieces = path
    .slice(root.length)
    .split(SEP)
    .filter((p) => p !== '');
  const out: Crumb[] = [{ name: root, path: root }];
  for (const piece of pieces) {
    let prev = out[out.length - 1].path;
    if (isSep(prev[prev.length - 1])) prev = prev.slice(0, -1);
    out.push({ name: piece, path: prev + SEP + piece });
  }
  return out;
}

// ---- Context panel ----------------------------------------------------------------------------

export interface LyricLine {
  ms: number;
  text: string;
}

export const LYRIC_LEAD_MS = 250;

export function isTimed(lines: ReadonlyArray<LyricLine> | null | undefined): boolean {
  return !!lines && lines.length > 0 && lines.some((l) => l.ms > 0);
}

/** The line being sung at `positionMs`, lit 250 ms early; −1 before the first line. */
export function activeLine(lines: ReadonlyArray<LyricLine> | null | undefined, positionMs: number): number {
  if (!lines) return -1;
  const threshold = positionMs + LYRIC_LEAD_MS;
  let active = -1;
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].ms > threshold) break;
    active = i;
  }
  return active;
}

// ---- Lists ------------------------------------------------------------------------------------

export function totalDuration(tracks: ReadonlyArray<Pick<Track, 'duration_ms'>>): number {
  let sum = 0;
  for (const t of tracks) sum += t.duration_ms || 0;
  return sum;
}

export function randomIndex(n: number, random: () => number = Math.random): number {
  return n > 0 ? Math.min(n - 1, Math.floor(random() * n)) : 0;
}

export function filterArtists<T extends { name: string }>(rows: ReadonlyArray<T>, filter: string): T[] {
  if (!filter) return rows.slice();
  const f = filter.toLowerCase();
  return rows.filter((r) => r.name.toLowerCase().includes(f));
}

// ---- Settings ---------------------------------------------------------------------------------

export const COUNTRIES = ['US', 'ES', 'MX', 'GB', 'FR', 'DE', 'IT', 'BR', 'PT', 'JP', 'KR'] as const;

export function updatePercent(done: number | null | undefined, total: number | null | undefined): number {
  return Math.round(((done ?? 0) / Math.max(1, total ?? 1)) * 100);
}

export function crossfadeLabel(ms: number): string {
  return `${(ms / 1000).toFixed(0)} s`;
}

export function preampLabel(db: number): string {
  return `${db.toFixed(1)} dB`;
}
