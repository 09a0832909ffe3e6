// Paged loading of the album wall's slots, the songs view's rows and the rows of long id lists.
import { invokeCmd } from './bridge';
import { tell } from './report';
import type { Album, Track } from './types';
import { WALL_PAGE, wallPages } from './views';

type Invoke = <T>(name: string, args: Record<string, unknown>) => Promise<T>;
const defaultInvoke: Invoke = (name, args) => invokeCmd(name, args);

/**
 * The pages of a paged list asked for since its last reset, one scheme for every pager here. A
 * page is marked as it is asked for, so that it is asked once however often it comes into view
 * while on its way; a page whose call fails is unmarked again, its rows left as they were (blank
 * where none had come), so that the next time it comes into view it is asked for again rather
 * than staying blank until the next reset. An answer that comes after a reset is dropped.
 */
export class PageCalls {
  generation = 0;
  // Each page asked for, with the call that asked: a failure unmarks only its own.
  private asked = new Map<number, object>();

  /** Starts over: every page is asked for again, answers on their way are dropped. */
  reset() {
    this.generation++;
    this.asked.clear();
  }

  /** Forgets which pages were asked for (their answers still count), so the ones in view are asked again. */
  forget() {
    this.asked.clear();
  }

  /** Marks `page` asked for; null when it is already (on its way, or come since the reset). */
  take(page: number): object | null {
    if (this.asked.has(page)) return null;
    const mark = {};
    this.asked.set(page, mark);
    return mark;
  }

  /**
   * The call `mark` made for `page` failed: it is told, and the page is asked for again when it
   * next comes into view (unless the list was reset meanwhile, which forgot the mark already).
   */
  failed(page: number, mark: object, e: unknown) {
    tell(e);
    if (this.asked.get(page) === mark) this.asked.delete(page);
  }
}

/**
 * The wall's slots. `slots` is a plain array (a big library has tens of thousands of them);
 * `rev` changes whenever a slot or the count changes, so the grid redraws.
 */
export class WallPager {
  count = $state(0);
  rev = $state(0);
  slots: (Album | null)[] = [];
  private pages = new PageCalls();
  sort = 'artist';
  singles = false;

  constructor(private invoke: Invoke = defaultInvoke) {}

  /**
   * Starts over with `count` slots. In the same order (the library or its count changed, as after
   * every scan) the albums shown stay until their pages come again, so the wall never blanks
   * while they are asked for; another order starts from empty slots.
   */
  reset(count: number, sort: string, singles: boolean) {
    const sameOrder = sort === this.sort && singles === this.singles;
    this.pages.reset();
    this.sort = sort;
    this.singles = singles;
    this.count = count;
    const slots: (Album | null)[] = new Array(count).fill(null);
    if (sameOrder) for (let i = 0; i < count && i < this.slots.length; i++) slots[i] = this.slots[i];
    this.slots = slots;
    this.rev++;
    return this.load(0, WALL_PAGE);
  }

  /** Changes with every reset; the wall asks for the pages in view again when it does. */
  get generation() {
    return this.pages.generation;
  }

  /** Forgets which pages were fetched (the rows stay) so the visible ones are asked for again. */
  forgetPages() {
    this.pages.forget();
  }

  /** Fetches the pages that hold slots [from, to) and were not asked for since the reset. */
  async load(from: number, to: number) {
    const gen = this.generation;
    for (const p of wallPages(from, to, this.count)) {
      if (gen !== this.generation) return;
      // Re-check the bound: the count may have been set by the first page meanwhile.
      if (this.count > 0 && p * WALL_PAGE >= Math.min(to, this.count)) return;
      const mark = this.pages.take(p);
      if (!mark) continue;
      let rows: Album[];
      try {
        rows = await this.invoke<Album[]>('albums', {
          sort: this.sort,
          singles: this.singles,
          offset: p * WALL_PAGE,
          limit: WALL_PAGE,
        });
      } catch (e) {
        this.pages.failed(p, mark, e);
        return;
      }
      if (gen !== this.generation) return;
      rows = Array.isArray(rows) ? rows : [];
      if (p === 0 && this.count === 0) {
        this.count = rows.length;
        this.slots = new Array(rows.length).fill(null);
      }
      for (let k = 0; k < rows.length; k++) {
        const at = p * WALL_PAGE + k;
        if (at < this.slots.length) this.slots[at] = rows[k];
      }
      this.rev++;
    }
  }
}

export const SONGS_PAGE = 400;

/**
 * The songs view's rows, fetched 400 at a time as the list nears its end. The list is replaced
 * whole on every page rather than observed row by row: deep in a big library it holds tens of
 * thousands of rows, and the track list redraws edited rows by itself.
 */
export class SongsPager {
  rows = $state.raw<Track[]>([]);
  /** A page is on its way (observed: the view says it is loading until the first one comes). */
  loading = $state(false);
  done = false;
  sort = 'artist';
  private pages = new PageCalls();
  /** The rows shown are those of before the last reset (same order) until its first page comes. */
  private stale = false;

  constructor(private invoke: Invoke = defaultInvoke) {}

  /** Starts over; in the same order the rows shown stay until the first page replaces them. */
  reset(sort: string) {
    this.pages.reset();
    this.stale = sort === this.sort && this.rows.length > 0;
    this.sort = sort;
    if (!this.stale) this.rows = [];
    this.done = false;
    this.loading = false;
    return this.next();
  }

  /** Changes with every reset. */
  get generation() {
    return this.pages.generation;
  }

  /**
   * Fetches the page after the rows there are, as the list nears its end; a page that failed is
   * asked for again the next time it does.
   */
  async next() {
    if (this.loading || this.done) return;
    this.loading = true;
    const gen = this.generation;
    const offset = this.stale ? 0 : this.rows.length;
    const page = offset / SONGS_PAGE;
    const mark = this.pages.take(page);
    if (!mark) {
      this.loading = false;
      return;
    }
    try {
      const got = await this.invoke<Track[]>('tracks', { sort: this.sort, offset, limit: SONGS_PAGE });
      if (gen === this.generation) {
        const list = Array.isArray(got) ? got : [];
        if (this.stale) this.rows = list;
        else if (list.length) this.rows = this.rows.concat(list);
        this.stale = false;
        if (list.length < SONGS_PAGE) this.done = true;
      }
    } catch (e) {
      this.pages.failed(page, mark, e);
    } finally {
      if (gen === this.generation) this.loading = false;
    }
  }
}

export const ID_PAGE = 400;

/** A row known by its id alone, drawn blank until its page comes. */
export function idOnlyTrack(id: number): Track {
  return {
    id,
    path: '',
    title: '',
    artist: '',
    album: '',
    album_id: null,
    album_artist: '',
    genre: '',
    year: null,
    track_no: null,
    disc: null,
    duration_ms: 0,
    codec: '',
    bitrate: null,
    sample_rate: null,
    bits: null,
    lossless: false,
    rating: null,
    favorite: false,
    play_count: 0,
    last_played: null,
    tkey: '',
    art_rev: 0,
    idOnly: true,
  };
}

/**
 * A long list whose ids are known at once and whose rows are fetched 400 at a time, by id, as
 * they come into view: a genre of tens of thousands of songs costs the page its ids and the
 * pages looked at, never a parse of every row. `rows` holds a row for every id (blank until its
 * page came) and is replaced whole when a page comes, as the songs view's rows are. Without
 * `blanks`, a row whose page has not come is a hole (reads as undefined): a caller that draws its
 * rows itself spares the page a blank object per id, tens of thousands of them made at once.
 */
export class IdRows {
  rows = $state.raw<Track[]>([]);
  ids: number[] = [];
  private pages = new PageCalls();

  constructor(
    private invoke: Invoke = defaultInvoke,
    private readonly blanks = true,
  ) {}

  /**
   * Starts over with `ids`. Rows already fetched for ids still listed stay until their page comes
   * again (a library change does not blank the list meanwhile).
   */
  reset(ids: number[]) {
    this.pages.reset();
    const had = new Map<number, Track>();
    for (const r of this.rows) if (r && !r.idOnly) had.set(r.id, r);
    this.ids = ids;
    if (this.blanks) {
      this.rows = ids.map((id) => had.get(id) ?? idOnlyTrack(id));
    } else {
      const rows: Track[] = new Array(ids.length);
      for (let k = 0; k < ids.length; k++) {
        const t = had.get(ids[k]);
        if (t) rows[k] = t;
      }
      this.rows = rows;
    }
  }

  /** Changes with every reset. */
  get generation() {
    return this.pages.generation;
  }

  /** Fetches the pages that hold positions [from, to) and were not asked for since the reset. */
  async load(from: number, to: number) {
    const gen = this.generation;
    const limit = Math.min(to, this.ids.length);
    for (let p = Math.floor(Math.max(0, from) / ID_PAGE); p * ID_PAGE < limit; p++) {
      if (gen !== this.generation) return;
      const mark = this.pages.take(p);
      if (!mark) continue;
      const ids = this.ids.slice(p * ID_PAGE, (p + 1) * ID_PAGE);
      let got: Track[];
      try {
        got = await this.invoke<Track[]>('tracks_by_ids', { ids });
      } catch (e) {
        this.pages.failed(p, mark, e);
        return;
      }
      if (gen !== this.generation) return;
      const byId = new Map<number, Track>();
      for (const t of Array.isArray(got) ? got : []) byId.set(t.id, t);
      const rows = this.rows.slice();
      for (let k = 0; k < ids.length; k++) {
        const t = byId.get(ids[k]);
        if (t) rows[p * ID_PAGE + k] = t;
      }
      this.rows = rows;
    }
  }
}
