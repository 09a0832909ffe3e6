// Paged loading of the album wall's slots and the songs view's rows.
import { invokeCmd } from './bridge';
import { tell } from './report';
import type { Album, Track } from './types';
import { WALL_PAGE, wallPages } from './views';

type Invoke = <T>(name: string, args: Record<string, unknown>) => Promise<T>;
const defaultInvoke: Invoke = (name, args) => invokeCmd(name, args);

/**
 * The wall's slots. `slots` is a plain array (a big library has tens of thousands of them);
 * `rev` changes whenever a slot or the count changes, so the grid redraws.
 */
export class WallPager {
  count = $state(0);
  rev = $state(0);
  slots: (Album | null)[] = [];
  requested = new Set<number>();
  generation = 0;
  sort = 'artist';
  singles = false;

  constructor(private invoke: Invoke = defaultInvoke) {}

  reset(count: number, sort: string, singles: boolean) {
    this.generation++;
    this.sort = sort;
    this.singles = singles;
    this.count = count;
    this.slots = new Array(count).fill(null);
    this.requested.clear();
    this.rev++;
    return this.load(0, WALL_PAGE);
  }

  /** Forgets which pages were fetched (the rows stay) so the visible ones are asked for again. */
  forgetPages() {
    this.requested.clear();
  }

  async load(from: number, to: number) {
    const gen = this.generation;
    for (const p of wallPages(from, to, this.count)) {
      if (gen !== this.generation) return;
      // Re-check the bound: the count may have been set by the first page meanwhile.
      if (this.count > 0 && p * WALL_PAGE >= Math.min(to, this.count)) return;
      if (this.requested.has(p)) continue;
      this.requested.add(p);
      let rows: Album[];
      try {
        rows = await this.invoke<Album[]>('albums', {
          sort: this.sort,
          singles: this.singles,
          offset: p * WALL_PAGE,
          limit: WALL_PAGE,
        });
      } catch (e) {
        tell(e);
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
  loading = false;
  done = false;
  generation = 0;
  sort = 'artist';

  constructor(private invoke: Invoke = defaultInvoke) {}

  reset(sort: string) {
    this.generation++;
    this.sort = sort;
    this.rows = [];
    this.done = false;
    this.loading = false;
    return this.next();
  }

  async next() {
    if (this.loading || this.done) return;
    this.loading = true;
    const gen = this.generation;
    const offset = this.rows.length;
    try {
      const page = await this.invoke<Track[]>('tracks', { sort: this.sort, offset, limit: SONGS_PAGE });
      if (gen === this.generation) {
        const list = Array.isArray(page) ? page : [];
        if (list.length) this.rows = this.rows.concat(list);
        if (list.length < SONGS_PAGE) this.done = true;
      }
    } catch (e) {
      tell(e);
      if (gen === this.generation) this.done = true;
    } finally {
      if (gen === this.generation) this.loading = false;
    }
  }
}
