import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, cleanup, fireEvent } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import TrackList from '../src/components/TrackList.svelte';
import AlbumWall from '../src/views/AlbumWall.svelte';
import AlbumView from '../src/views/AlbumView.svelte';
import ContextPanel from '../src/views/ContextPanel.svelte';
import FoldersView from '../src/views/FoldersView.svelte';
import ListView from '../src/views/ListView.svelte';
import SearchView from '../src/views/SearchView.svelte';
import DupsView from '../src/views/DupsView.svelte';
import SettingsView from '../src/views/SettingsView.svelte';
import ArtistsView from '../src/views/ArtistsView.svelte';
import ArtistView from '../src/views/ArtistView.svelte';
import GenresView from '../src/views/GenresView.svelte';
import ReviewCovers from '../src/views/ReviewCovers.svelte';
import { WallPager, SongsPager, IdRows } from '../src/lib/pagers.svelte';
import { uiStore } from '../src/lib/store.svelte';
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
    eqOpen: false,
    queueOpen: false,
  });
  uiStore.history.length = 0;
}

beforeEach(() => {
  resetStore();
  localStorage.clear();
  bridge = installBridge({});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await flush();
    flushSync();
  }
};
const tracks = (n: number, over: (i: number) => Record<string, unknown> = () => ({})) =>
  Array.from({ length: n }, (_, i) => track({ id: i + 1, title: 'Song ' + (i + 1), ...over(i) }));
const album = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  title: 'Album ' + id,
  artist: 'Band',
  year: 2000,
  genre: 'Rock',
  single: false,
  tracks: 10,
  duration_ms: 1,
  art_status: 'local',
  art_rev: 0,
  has_art: true,
  ...over,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('album wall', () => {
  const albumsAnswer = (args: { offset: number; limit: number }) =>
    Array.from({ length: Math.max(0, Math.min(args.limit, 1000 - args.offset)) }, (_, k) => album(args.offset + k + 1));

  it('requests the first page with the stored sort, keeps chip choices in local storage and resets once per change', async () => {
    localStorage.setItem('wall.sort', 'title');
    uiStore.stats = stats({ albums: 990, singles: 10, tracks: 9000, duration_ms: 3 * 3_600_000 }) as any;
    bridge.answers.albums = albumsAnswer;
    const r = render(AlbumWall);
    await settle();
    expect(sent('albums')).toEqual([{ sort: 'title', singles: false, offset: 0, limit: 120 }]);
    expect(r.getByText('990 albums · 9,000 songs · 3 hours')).toBeTruthy();
    // 900 px: four columns; five rows (three in view and two below) exist.
    expect(r.container.querySelectorAll('[data-album]')).toHaveLength(20);

    await fireEvent.click(r.getByText('Title'));
    await settle();
    expect(sent('albums')).toHaveLength(1);

    await fireEvent.click(r.getByText('Year'));
    await settle();
    expect(localStorage.getItem('wall.sort')).toBe('year');
    expect(sent('albums').slice(1)).toEqual([{ sort: 'year', singles: false, offset: 0, limit: 120 }]);

    await fireEvent.click(r.getByText('Include singles'));
    await settle();
    expect(localStorage.getItem('wall.singles')).toBe('1');
    expect(sent('albums').slice(2)).toEqual([{ sort: 'year', singles: true, offset: 0, limit: 120 }]);
    // The header still counts only the albums that are not singles.
    expect(r.getByText('990 albums · 9,000 songs · 3 hours')).toBeTruthy();
  });

  it('a stored sort marks no chip when it is not one of the four; the switch comes back on', async () => {
    localStorage.setItem('wall.sort', 'colour');
    localStorage.setItem('wall.singles', '1');
    uiStore.stats = stats({ albums: 5, singles: 1 }) as any;
    bridge.answers.albums = albumsAnswer;
    const r = render(AlbumWall);
    await settle();
    expect(sent('albums')[0]).toEqual({ sort: 'colour', singles: true, offset: 0, limit: 120 });
    expect(r.container.querySelectorAll('.chip.on')).toHaveLength(1);
    expect(r.getByText('Include singles').classList.contains('on')).toBe(true);
  });

  it('scrolled far down asks only for the page in view; an art change renews it in place', async () => {
    uiStore.stats = stats({ albums: 1000, singles: 0 }) as any;
    bridge.answers.albums = albumsAnswer;
    const r = render(AlbumWall);
    await settle();
    const grid = r.container.querySelector('.grid') as HTMLDivElement;
    grid.scrollTop = 254.5 * 100;
    await fireEvent.scroll(grid);
    await settle();
    expect(sent('albums').map((a) => a.offset)).toEqual([0, 360]);
    expect(r.container.querySelector('[data-album="401"]')).toBeTruthy();

    uiStore.artTick += 1;
    await settle();
    expect(sent('albums').map((a) => a.offset)).toEqual([0, 360, 360]);
    expect(r.container.querySelector('[data-album="401"]')).toBeTruthy();
  });

  it('takes the count from the first page while the statistics are unknown, then resets when they arrive', async () => {
    bridge.answers.albums = (a: any) => albumsAnswer(a).slice(0, 7);
    const r = render(AlbumWall);
    await settle();
    expect(r.container.querySelectorAll('[data-album]')).toHaveLength(7);
    uiStore.stats = stats({ albums: 7, singles: 0 }) as any;
    await settle();
    expect(sent('albums')).toHaveLength(2);
  });

  it('keeps the albums in view while a library change asks for them again (the wall never blanks)', async () => {
    uiStore.stats = stats({ albums: 1000, singles: 0 }) as any;
    bridge.answers.albums = albumsAnswer;
    const r = render(AlbumWall);
    await settle();
    expect(r.container.querySelectorAll('[data-album]')).toHaveLength(20);
    const later = deferred<any[]>();
    bridge.answers.albums = () => later.promise;
    uiStore.libTick += 1;
    uiStore.stats = stats({ albums: 1001, singles: 0 }) as any;
    await settle();
    expect(sent('albums').length).toBeGreaterThan(1);
    expect(r.container.querySelectorAll('[data-album]')).toHaveLength(20);
    later.resolve([album(7)]);
    await settle();
    expect(r.container.querySelector('[data-album="7"]')).toBeTruthy();
  }, 60_000);  // two renders of the wall: on a loaded machine they take longer than the default 5 s

  it('opens the album on a click and builds its menu from the album\'s tracks', async () => {
    uiStore.stats = stats({ albums: 2, singles: 0 }) as any;
    bridge.answers.albums = albumsAnswer;
    bridge.answers.album = { album: album(1), tracks: tracks(3) };
    const r = render(AlbumWall);
    await settle();
    const cover = r.container.querySelector('[data-album="1"] .cover') as HTMLElement;
    await fireEvent.contextMenu(cover, { clientX: 10, clientY: 20 });
    const labels = uiStore.menu!.items.map((i) => i.label);
    expect(labels).toEqual(['Play', 'Play next', 'Add to queue', 'Change cover…', 'Edit tags…']);
    uiStore.menu!.items[1].act();
    await settle();
    expect(sent('queue_add')).toEqual([{ ids: [1, 2, 3], next: true }]);
    await fireEvent.click(cover);
    expect(uiStore.view).toEqual({ k: 'album', id: 1 });
  });
});

describe('wall pager', () => {
  it('drops a page that answers after a reset and never asks for a page twice', async () => {
    const pending: { args: any; d: ReturnType<typeof deferred<any[]>> }[] = [];
    const pager = new WallPager((<T,>(_name: string, args: any) => {
      const d = deferred<any[]>();
      pending.push({ args, d });
      return d.promise as Promise<T>;
    }) as any);
    const first = pager.reset(500, 'artist', false);
    pager.load(0, 120);
    expect(pending).toHaveLength(1);
    const second = pager.reset(500, 'title', false);
    expect(pending).toHaveLength(2);
    pending[0].d.resolve([album(99)]);
    pending[1].d.resolve([album(1)]);
    await Promise.all([first, second]);
    expect(pager.slots[0]?.id).toBe(1);
  });

  it('a reset in the same order keeps the albums until their page comes again; another order starts empty', async () => {
    const pending: ReturnType<typeof deferred<any[]>>[] = [];
    const pager = new WallPager((<T,>() => {
      const d = deferred<any[]>();
      pending.push(d);
      return d.promise as Promise<T>;
    }) as any);
    const first = pager.reset(300, 'artist', false);
    pending[0].resolve([album(1), album(2)]);
    await first;
    const again = pager.reset(301, 'artist', false);
    expect(pager.slots.slice(0, 2).map((a) => a?.id)).toEqual([1, 2]);
    pending[1].resolve([album(5)]);
    await again;
    expect(pager.slots.slice(0, 2).map((a) => a?.id)).toEqual([5, 2]);
    pager.reset(301, 'title', false);
    expect(pager.slots[0]).toBeNull();
  });

});

describe('songs pager', () => {
  it('stops asking after a short page: exactly 400 songs take one more empty request', async () => {
    const offsets: number[] = [];
    const pager = new SongsPager((async (_n: string, a: any) => {
      offsets.push(a.offset);
      return a.offset === 0 ? tracks(400) : [];
    }) as any);
    await pager.reset('artist');
    await pager.next();
    await pager.next();
    expect(offsets).toEqual([0, 400]);
    expect(pager.rows).toHaveLength(400);
  });

  it('a reset in the same order shows the rows of before until the first page replaces them', async () => {
    const pending: ReturnType<typeof deferred<any[]>>[] = [];
    const pager = new SongsPager((() => {
      const d = deferred<any[]>();
      pending.push(d);
      return d.promise;
    }) as any);
    const first = pager.reset('artist');
    pending[0].resolve(tracks(400));
    await first;
    const again = pager.reset('artist');
    expect(pager.rows).toHaveLength(400);
    pending[1].resolve(tracks(3));
    await again;
    expect(pager.rows).toHaveLength(3);
    pager.reset('title');
    expect(pager.rows).toHaveLength(0);
  });

  it('discards the page of an earlier sort and turns away calls while loading', async () => {
    const pending: { a: any; d: ReturnType<typeof deferred<any[]>> }[] = [];
    const pager = new SongsPager(((_n: string, a: any) => {
      const d = deferred<any[]>();
      pending.push({ a, d });
      return d.promise;
    }) as any);
    pager.reset('artist');
    pager.next();
    expect(pending).toHaveLength(1);
    const second = pager.reset('plays');
    expect(pending.map((p) => [p.a.sort, p.a.offset])).toEqual([
      ['artist', 0],
      ['plays', 0],
    ]);
    pending[0].d.resolve(tracks(400));
    await flush();
    expect(pager.loading).toBe(true);
    pending[1].d.resolve(tracks(2));
    await second;
    expect(pager.rows).toHaveLength(2);
    expect(pager.done).toBe(true);
  });
});

describe('pagers', () => {
  // Each pager over a bridge that fails its first call: what brings the first page into view
  // (its reset, then the view's range or the list nearing its end again), and the first row.
  const cases: [string, (invoke: any) => { show: () => Promise<unknown>; first: () => number | undefined }][] = [
    ['the album wall', (invoke) => {
      const p = new WallPager(invoke);
      p.reset(300, 'artist', false);
      return { show: () => p.load(0, 120), first: () => p.slots[0]?.id };
    }],
    ['the songs', (invoke) => {
      const p = new SongsPager(invoke);
      p.reset('artist');
      return { show: () => p.next(), first: () => p.rows[0]?.id };
    }],
    ['a long id list', (invoke) => {
      const p = new IdRows(invoke);
      p.reset([7, 8, 9]);
      p.load(0, 3);
      return { show: () => p.load(0, 3), first: () => (p.rows[0]?.idOnly ? undefined : p.rows[0]?.id) };
    }],
  ];

  it.each(cases)('%s: a page that failed is asked for again when it comes into view', async (_label, make) => {
    let fail = true;
    const calls: string[] = [];
    const pager = make(async (name: string) => {
      calls.push(name);
      await Promise.resolve();
      if (fail) throw 'boom';
      return name === 'albums' ? [album(7)] : tracks(3, (i) => ({ id: 7 + i }));
    });
    await flush();
    expect(calls).toHaveLength(1);
    expect(pager.first()).toBeUndefined();
    fail = false;
    await pager.show();
    expect(calls).toHaveLength(2);
    expect(pager.first()).toBe(7);
    // Come, it is not asked for again.
    await pager.show();
    expect(calls).toHaveLength(2);
  });
});

describe('track list', () => {
  it('builds only the rows in view of a long list and plays the whole list from a double-clicked row', async () => {
    const list = tracks(5000);
    const r = render(TrackList, { tracks: list });
    flushSync();
    const rows = r.container.querySelectorAll('[data-pos]');
    expect(rows.length).toBe(18);
    await fireEvent.dblClick(rows[4]);
    const play = sent('play_ids')[0];
    expect(play.index).toBe(4);
    expect(play.ids).toHaveLength(5000);
  });

  it('scrolled far, reuses its row elements for the rows now in view', async () => {
    const list = tracks(5000);
    const r = render(TrackList, { tracks: list });
    flushSync();
    const before = [...r.container.querySelectorAll('[data-pos]')] as HTMLElement[];
    before[2].focus();
    const area = r.container.querySelector('.list') as HTMLDivElement;
    area.scrollTop = 44 * 100;
    await fireEvent.scroll(area);
    flushSync();
    const after = [...r.container.querySelectorAll('[data-pos]')] as HTMLElement[];
    expect(after.map((e) => +e.dataset.pos!)).toEqual(Array.from({ length: 24 }, (_, k) => 94 + k));
    // Nearly all the elements of the first window show rows of the new one (a song-keyed list would keep none).
    expect(before.filter((e) => after.includes(e as HTMLElement)).length).toBeGreaterThanOrEqual(before.length - 2);
    for (const e of after) {
      const pos = +e.dataset.pos!;
      expect(e.querySelector('.title .ell')!.textContent).toBe('Song ' + (pos + 1));
      expect((e.closest('[data-row]') as HTMLElement).style.top).toBe(pos * 44 + 'px');
    }
    // The row focused before the scroll now shows another song: Enter there plays nothing.
    expect(after).toContain(before[2]);
    await fireEvent.keyDown(before[2], { key: 'Enter' });
    expect(sent('play_ids')).toEqual([]);
    after[3].focus();
    await fireEvent.keyDown(after[3], { key: 'Enter' });
    await fireEvent.dblClick(after[5]);
    expect(sent('play_ids').map((p) => p.index)).toEqual([97, 99]);
  });

  it('asks for row thumbnails only for rows that stay in view, and for each row its own album', async () => {
    const list = tracks(5000, (i) => ({ album_id: 1000 + i }));
    const r = render(TrackList, { tracks: list, art: true });
    flushSync();
    expect(r.container.querySelectorAll('.thumb img')).toHaveLength(0);
    expect(r.container.querySelectorAll('.thumb .ph')).toHaveLength(18);
    // Gone before its thumbnails were asked for: the first rows never ask.
    const area = r.container.querySelector('.list') as HTMLDivElement;
    area.scrollTop = 44 * 2000;
    await fireEvent.scroll(area);
    flushSync();
    await vi.waitFor(() => expect(r.container.querySelectorAll('.thumb img')).toHaveLength(24), { timeout: 30_000 });
    for (const e of r.container.querySelectorAll('[data-pos]') as NodeListOf<HTMLElement>) {
      const album = 1000 + +e.dataset.pos!;
      expect(e.querySelector('.thumb img')!.getAttribute('src')).toBe(`art://localhost/${album}?r=0&s=1`);
    }
  });

  it('selects with the pointer and acts on the selection from its menu', async () => {
    const list = tracks(12);
    const r = render(TrackList, { tracks: list });
    flushSync();
    const row = (i: number) => r.container.querySelector(`[data-pos="${i}"]`) as HTMLElement;
    await fireEvent.click(row(2));
    await fireEvent.click(row(5), { shiftKey: true });
    expect(r.container.querySelectorAll('.row.selected')).toHaveLength(4);
    await fireEvent.contextMenu(row(3), { clientX: 5, clientY: 5 });
    uiStore.menu!.items.find((i) => i.label === 'Add to queue')!.act();
    expect(sent('queue_add')).toEqual([{ ids: [3, 4, 5, 6], next: false }]);
    // A right click outside the selection acts on that row alone.
    await fireEvent.contextMenu(row(9), { clientX: 5, clientY: 5 });
    expect(r.container.querySelectorAll('.row.selected')).toHaveLength(1);
    uiStore.menu!.items.find((i) => i.label === 'Add to playlist…')!.act();
    expect(uiStore.dialog).toEqual({ k: 'newList', ids: [10] });
  });

  it('rates and favourites the row in place and hides the go-to items of hidden columns', async () => {
    const list = tracks(3, (i) => ({ rating: i === 0 ? 3 : null }));
    const r = render(TrackList, { tracks: list, album: false });
    flushSync();
    const stars = r.container.querySelectorAll('[data-pos="0"] .star');
    await fireEvent.click(stars[2]);
    expect(sent('rate')).toEqual([{ id: 1, value: null }]);
    expect(list[0].rating).toBeNull();
    await fireEvent.click(stars[1]);
    expect(sent('rate')[1]).toEqual({ id: 1, value: 2 });
    expect(r.container.querySelectorAll('[data-pos="0"] .star.on')).toHaveLength(2);
    await fireEvent.contextMenu(r.container.querySelector('[data-pos="1"]')!, { clientX: 1, clientY: 1 });
    const labels = uiStore.menu!.items.map((i) => i.label);
    expect(labels).not.toContain('Go to album');
    expect(labels).toContain('Go to artist');
    uiStore.menu!.items.find((i) => i.label === 'Add to favourites')!.act();
    flushSync();
    expect(sent('favorite')).toEqual([{ id: 2, value: true }]);
    expect(r.container.querySelector('[data-pos="1"] .heart')).toBeTruthy();
  });

  it('puts a rating or favourite back and says so when the command fails, unless changed again meanwhile', async () => {
    const list = tracks(2, (i) => ({ rating: i === 0 ? 3 : null }));
    // Each answer waits until the test gives it: an Error is a refusal.
    const pending: ((answer: unknown) => void)[] = [];
    const later = () => new Promise((done) => pending.push(done));
    bridge.answers.rate = later;
    bridge.answers.favorite = later;
    const r = render(TrackList, { tracks: list });
    flushSync();
    const on = () => r.container.querySelectorAll('[data-pos="0"] .star.on').length;
    const stars = () => r.container.querySelectorAll('[data-pos="0"] .star');

    // Shown at once, put back when refused.
    await fireEvent.click(stars()[3]);
    await settle();
    expect([list[0].rating, on()]).toEqual([4, 4]);
    pending.shift()!(new Error('no such track'));
    await settle();
    expect([list[0].rating, on()]).toEqual([3, 3]);
    expect(uiStore.toasts.at(-1)?.text).toBe('Could not save the rating: no such track');

    // A refusal that comes after a newer rating was stored leaves the newer one.
    await fireEvent.click(stars()[4]);
    await fireEvent.click(stars()[0]);
    await settle();
    pending.pop()!(null);
    await settle();
    pending.shift()!(new Error('database is locked'));
    await settle();
    expect([list[0].rating, on()]).toEqual([1, 1]);
    expect(sent('rate').map((a) => a.value)).toEqual([4, 5, 1]);

    await fireEvent.contextMenu(r.container.querySelector('[data-pos="1"]')!, { clientX: 1, clientY: 1 });
    uiStore.menu!.items.find((i) => i.label === 'Add to favourites')!.act();
    await settle();
    expect(r.container.querySelector('[data-pos="1"] .heart')).toBeTruthy();
    pending.shift()!(new Error('database is locked'));
    await settle();
    expect(list[1].favorite).toBe(false);
    expect(r.container.querySelector('[data-pos="1"] .heart')).toBeNull();
    expect(uiStore.toasts.at(-1)?.text).toBe('Could not save the favourite: database is locked');
    expect(pending).toEqual([]);
  });

  it('numbers an album with two discs as disc·track and marks the playing row', async () => {
    uiStore.track = track({ id: 2 }) as any;
    uiStore.status = { index: 1, item_id: 2, position_ms: 0, duration_ms: 1, playing: false, ended: false, volume: 1 };
    const list = tracks(3, (i) => ({ disc: i === 2 ? 2 : null, track_no: i + 1 }));
    const r = render(TrackList, { tracks: list, number: true });
    flushSync();
    const nums = [...r.container.querySelectorAll('.num .mono')].map((e) => e.textContent);
    expect(nums).toEqual(['1·1', '2·3']);
    expect(r.container.querySelector('[data-pos="1"] .bars.paused')).toBeTruthy();
  });
});

describe('album page', () => {
  it('plays the whole album from a row and shows the artist column only for compilations', async () => {
    bridge.answers.album = { album: album(4, { year: null, art_status: 'proposed' }), tracks: tracks(6) };
    const r = render(AlbumView, { id: 4 });
    await settle();
    expect(r.container.querySelector('.head')!.textContent).not.toContain('Artist');
    expect(r.getByText('Suggested cover')).toBeTruthy();
    expect(r.container.querySelector('.by .faint')!.textContent).toBe(' · 6 songs · 20:00');
    await fireEvent.dblClick(r.container.querySelector('[data-pos="4"]')!);
    expect(sent('play_album')).toEqual([{ id: 4, index: 4 }]);

    bridge.answers.album = { album: album(4), tracks: tracks(2, (i) => ({ artist: i ? 'Guest' : 'Band' })) };
    uiStore.libTick += 1;
    await settle();
    expect(r.container.querySelector('.head')!.textContent).toContain('Artist');
  });

  it('shuffles by turning shuffle on first and starting at a random track', async () => {
    bridge.answers.album = { album: album(4), tracks: tracks(6) };
    const r = render(AlbumView, { id: 4 });
    await settle();
    await fireEvent.click(r.getByText('Shuffle'));
    await settle();
    expect(bridge.names().filter((n) => n !== 'album')).toEqual(['set_shuffle', 'play_album']);
    expect(uiStore.shuffle).toBe(true);
    const idx = sent('play_album')[0].index;
    expect(idx >= 0 && idx < 6).toBe(true);
  });
});

describe('context panel', () => {
  it('asks once for the track that stayed current for 350 ms and drops a late answer', async () => {
    vi.useFakeTimers();
    const answers: Record<number, ReturnType<typeof deferred<any>>> = {};
    bridge.answers.context = (a: any) => (answers[a.track] = deferred<any>()).promise;
    uiStore.track = track({ id: 1 }) as any;
    const r = render(ContextPanel);
    for (const id of [2, 3]) {
      await vi.advanceTimersByTimeAsync(100);
      uiStore.track = track({ id }) as any;
      flushSync();
    }
    await vi.advanceTimersByTimeAsync(350);
    expect(sent('context')).toEqual([{ track: 3 }]);
    // A repeated event for the same track neither clears nor fetches.
    uiStore.track = track({ id: 3, play_count: 9 }) as any;
    await vi.advanceTimersByTimeAsync(400);
    expect(sent('context')).toHaveLength(1);

    uiStore.track = track({ id: 4 }) as any;
    flushSync();
    answers[3].resolve({ bio: { text: 'Old bio', url: 'u', source: 'W', lang: 'en' }, lyrics: null, lines: [], discography: [] });
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(r.queryByText('Old bio')).toBeNull();
    expect(r.container.querySelector('.bars')).toBeTruthy();
  });

  it('follows the position on timed lyrics, seeks on a click and shows ♪ for an empty line', async () => {
    vi.useFakeTimers();
    bridge.answers.context = {
      bio: null,
      discography: [],
      lyrics: { synced: '[00:01.00]a', plain: null, instrumental: false, source: 'LRC', score: 0 },
      lines: [
        { ms: 1000, text: 'first' },
        { ms: 5000, text: '' },
        { ms: 9000, text: 'third' },
      ],
    };
    uiStore.track = track({ id: 1 }) as any;
    uiStore.status = { index: 0, item_id: 1, position_ms: 4800, duration_ms: 1, playing: true, ended: false, volume: 1 };
    const r = render(ContextPanel);
    await vi.advanceTimersByTimeAsync(400);
    await fireEvent.click(r.getByText('Lyrics'));
    flushSync();
    const now = r.container.querySelector('.line.now');
    expect(now?.textContent?.trim()).toBe('♪');
    expect(r.getByText('Source: LRC')).toBeTruthy();
    await fireEvent.click(r.getByText('third'));
    expect(sent('player_cmd')).toEqual([{ cmd: 'seek', arg: 9000 }]);
  });

  it('shows the untimed text as it is and "Instrumental" with its source', async () => {
    vi.useFakeTimers();
    bridge.answers.context = {
      bio: null,
      discography: [],
      lyrics: { synced: '[00:00.00]la la', plain: null, instrumental: false, source: 'LRC', score: 0 },
      lines: [{ ms: 0, text: 'la la' }],
    };
    uiStore.track = track({ id: 1, year: null, genre: '', play_count: 0 }) as any;
    const r = render(ContextPanel);
    await vi.advanceTimersByTimeAsync(400);
    expect(r.getAllByText('—')).toHaveLength(2);
    await fireEvent.click(r.getByText('Lyrics'));
    expect(r.container.querySelector('pre')!.textContent).toBe('[00:00.00]la la');
    cleanup();
    bridge.answers.context = { bio: null, discography: [], lyrics: { synced: null, plain: null, instrumental: true, source: 'LRCLIB' }, lines: [] };
    uiStore.track = track({ id: 2 }) as any;
    const r2 = render(ContextPanel);
    await vi.advanceTimersByTimeAsync(400);
    await fireEvent.click(r2.getByText('Lyrics'));
    expect(r2.getByText('Instrumental')).toBeTruthy();
    expect(r2.getByText('Source: LRCLIB')).toBeTruthy();
  });

  it('opens on the queue while queueOpen is set; the current row has no remove button', async () => {
    bridge.answers.queue_get = { tracks: tracks(3), index: 1, shuffle: false, repeat: 'off' };
    bridge.answers.context = { bio: null, discography: [], lyrics: null, lines: [] };
    uiStore.track = track({ id: 2 }) as any;
    uiStore.status = { index: 1, item_id: 2, position_ms: 0, duration_ms: 1, playing: true, ended: false, volume: 1 };
    uiStore.queueOpen = true;
    const r = render(ContextPanel);
    await settle();
    const rows = r.container.querySelectorAll('.qrow');
    expect(rows).toHaveLength(3);
    expect(rows[1].querySelector('.qn')!.textContent).toBe('♪');
    expect(rows[1].querySelector('.qx')).toBeNull();
    await fireEvent.click(rows[0].querySelector('.qx')!);
    await settle();
    expect(sent('queue_remove')).toEqual([{ index: 0 }]);
    expect(sent('queue_get').length).toBeGreaterThanOrEqual(2);
    await fireEvent.click(r.getByText('Artist'));
    expect(uiStore.queueOpen).toBe(false);
  });

  it('shows the photo through the art scheme, opens only an https page and marks owned releases', async () => {
    vi.useFakeTimers();
    const photo = 'https://commons.wikimedia.org/wiki/Special:FilePath/A_b.jpg?width=600';
    const record = (url: string) => ({
      bio: { text: 'A long enough biography.', url, source: 'Wikipedia (en), CC BY-SA 4.0', lang: 'en' },
      discography: [
        { id: 'x', title: 'Bleach', year: 1989, kind: 'Album', owned: false },
        { id: 'y', title: 'Nevermind', year: 1991, kind: 'Album', owned: true },
      ],
      lyrics: null,
      lines: [],
      artist_mbid: 'm',
      photo,
    });
    bridge.answers.context = record('https://en.wikipedia.org/wiki/Nirvana_(band)');
    uiStore.track = track({ id: 1, artist: 'Nirvana' }) as any;
    const r = render(ContextPanel);
    await vi.advanceTimersByTimeAsync(400);
    const img = r.container.querySelector<HTMLImageElement>('img.photo')!;
    expect(img.getAttribute('src')).toBe('art://localhost/cand?u=' + encodeURIComponent(photo));
    expect(img.getAttribute('alt')).toBe('Nirvana');
    await fireEvent.click(r.getByText('Source: Wikipedia (en), CC BY-SA 4.0'));
    expect(sent('plugin:opener|open_url')).toEqual([{ url: 'https://en.wikipedia.org/wiki/Nirvana_(band)' }]);
    // A picture that cannot be had is taken away rather than shown broken.
    await fireEvent.error(img);
    expect(r.container.querySelector('img.photo')).toBeNull();
    await fireEvent.click(r.getByText('Discography'));
    const rows = [...r.container.querySelectorAll('.rel')].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
    expect(rows).toEqual(['1989 Bleach Album', '1991 Nevermind In your library']);
    expect(r.container.querySelectorAll('.rel.missing')).toHaveLength(1);
    cleanup();

    // Any other scheme is shown, not opened.
    bridge.answers.context = record('javascript:alert(1)');
    uiStore.track = track({ id: 2, artist: 'Nirvana' }) as any;
    const r2 = render(ContextPanel);
    await vi.advanceTimersByTimeAsync(400);
    const src = r2.getByText('Source: Wikipedia (en), CC BY-SA 4.0');
    expect(src.tagName).toBe('SPAN');
    await fireEvent.click(src);
    expect(sent('plugin:opener|open_url')).toHaveLength(1);
  });

  it('without a track shows only the empty sleeve and its text', () => {
    const r = render(ContextPanel);
    expect(r.getByText('When something plays, its artist, lyrics and discography appear here.')).toBeTruthy();
    expect(r.container.querySelector('.tabs')).toBeNull();
  });
});

describe('folders, lists, search, duplicates, artists', () => {
  it('folder crumbs follow the root by path component and open each level', async () => {
    uiStore.stats = stats({ folders: ['/music', '/music2'] }) as any;
    bridge.answers.folder = { dirs: [{ path: '/music2/a/b', name: 'b', tracks: 4 }], tracks: [] };
    const r = render(FoldersView, { path: '/music2/a' });
    await settle();
    const crumbs = [...r.container.querySelectorAll('.crumb')].map((b) => b.textContent);
    expect(crumbs).toEqual(['All folders', '/music2', 'a']);
    expect(r.container.querySelector('.dirs.fill')).toBeTruthy();
    await fireEvent.click(r.getByText('b'));
    expect(uiStore.view).toEqual({ k: 'folders', path: '/music2/a/b' });
  });

  it('an empty smart list shows no buttons; a library change fills it', async () => {
    bridge.answers.smart = [];
    const r = render(ListView, { kind: 'smart', arg: 'never', title: 'Never played' });
    await settle();
    expect(sent('smart')).toEqual([{ rules: { preset: 'never' } }]);
    expect(r.getByText('Nothing here yet. It fills up as you listen.')).toBeTruthy();
    expect(r.queryByText('Play')).toBeNull();
    bridge.answers.smart = tracks(2);
    uiStore.libTick += 1;
    await settle();
    await fireEvent.click(r.getByText('Save as playlist'));
    expect(uiStore.dialog).toEqual({ k: 'newList', ids: [1, 2] });
  });

  it('playlists and genres ask their own commands and show the playlist empty text', async () => {
    bridge.answers.playlist_tracks = [];
    const r = render(ListView, { kind: 'playlist', arg: 'p1', title: 'Road' });
    await settle();
    expect(sent('playlist_tracks')).toEqual([{ id: 'p1' }]);
    expect(r.getByText('This playlist is empty.')).toBeTruthy();
    cleanup();
    answerGenre([]);
    render(ListView, { kind: 'genre', arg: 'Jazz', title: 'Jazz' });
    await settle();
    expect(sent('genre_ids')).toEqual([{ name: 'Jazz' }]);
  });

  it('search shows an artist chip alone without "No matches."', async () => {
    bridge.answers.search = { tracks: [], albums: [], artists: ['Røyksopp'] };
    const r = render(SearchView, { q: 'royksopp' });
    await settle();
    expect(r.getByText('Results for “royksopp”')).toBeTruthy();
    expect(r.getByText('Røyksopp')).toBeTruthy();
    expect(r.queryByText('No matches.')).toBeNull();
    bridge.answers.search = { tracks: [], albums: [], artists: [] };
    cleanup();
    const r2 = render(SearchView, { q: 'zz' });
    await settle();
    expect(r2.getByText('No matches.')).toBeTruthy();
  });

  it('reviews covers: counts every state, filters with the chips and queues the undecided albums', async () => {
    const album = (id: number, art_status: string, has_art: boolean) => ({
      id, title: 'A' + id, artist: 'B', year: null, genre: '', single: false, tracks: 1, duration_ms: 1,
      art_status, art_rev: 0, has_art,
    });
    bridge.answers.albums = [
      album(1, 'missing', false), album(2, 'proposed', false), album(3, 'proposed', true), album(4, 'auto', true),
      album(5, 'local', true), album(6, 'user', true), album(7, 'pending', false), album(8, 'rejected', false),
    ];
    bridge.answers.art_fix_all = 5;
    const r = render(ReviewCovers);
    await settle();
    expect(sent('albums')).toEqual([{ sort: 'artist', singles: true, offset: 0, limit: 20000 }]);
    const fig = (k: string) => r.container.querySelector(`[data-count="${k}"] b`)!.textContent;
    expect([fig('ok'), fig('proposed'), fig('missing'), fig('pending')]).toEqual(['3', '2', '1', '1']);
    const shown = () => [...r.container.querySelectorAll('[data-album]')].map((e) => Number(e.getAttribute('data-album')));
    expect(shown()).toEqual([1, 2]);  // a suggestion that already shows a cover needs no look
    for (const [f, ids] of [['proposed', [2, 3]], ['auto', [4, 5, 6]], ['all', [1, 2, 3, 4, 5, 6, 7, 8]]] as const) {
      await fireEvent.click(r.container.querySelector(`[data-filter="${f}"]`)!);
      expect(shown()).toEqual(ids);
    }
    await fireEvent.click(r.container.querySelector('[data-album="3"]')!);
    expect(uiStore.dialog).toEqual({ k: 'fixAlbum', id: 3 });
    await fireEvent.click(r.getByText('Search again'));
    await settle();
    expect(sent('art_fix_all')).toHaveLength(1);
    expect(uiStore.toasts.map((x) => x.text)).toContain('5 albums queued');
    // An art event reloads; an empty filter says every album has its cover.
    bridge.answers.albums = [album(4, 'auto', true)];
    uiStore.artTick += 1;
    await settle();
    await fireEvent.click(r.container.querySelector('[data-filter="todo"]')!);
    expect(r.getByText('Every album has its cover.')).toBeTruthy();
  });

  it('marks exactly the best copy and draws one full bar for one format', async () => {
    answerDups([{ title: 'Song', artist: 'Band', best: 2, tracks: tracks(2, (i) => ({ path: '/m/' + i + '.flac' })) }]);
    bridge.answers.quality = { by_codec: [['FLAC', 40]], lossless: 40, hires: 0, low_bitrate: [], no_tags: 1, no_art: 0, rg_missing: 3 };
    const r = render(DupsView);
    await settle();
    expect(r.getByText('Duplicates · 1')).toBeTruthy();
    expect(r.getAllByText('Best copy')).toHaveLength(1);
    expect(r.container.querySelector('.copy.best .path')!.textContent).toBe('/m/1.flac');
    await fireEvent.click(r.getByText('Quality'));
    expect((r.container.querySelector('.fill') as HTMLElement).style.width).toBe('100%');
  });

  it('artists filter as typed, in any case, and keep the filter across a library change', async () => {
    bridge.answers.artists = [
      { name: 'Røyksopp', tracks: 3, albums: 0, cover_album: null, art_rev: 0 },
      { name: 'The Knife', tracks: 5, albums: 2, cover_album: 4, art_rev: 0 },
    ];
    const r = render(ArtistsView);
    await settle();
    expect(r.getByText('2 artists')).toBeTruthy();
    expect(r.getByText('3 songs')).toBeTruthy();
    await fireEvent.input(r.getByPlaceholderText('Filter'), { target: { value: 'KNI' } });
    expect(r.container.querySelectorAll('.artist')).toHaveLength(1);
    uiStore.libTick += 1;
    await settle();
    expect(r.container.querySelectorAll('.artist')).toHaveLength(1);
    expect(sent('artists')).toHaveLength(2);
  });
});

// The quality figures with `low` songs under 160 kbps.
const qualityOf = (low: number) => ({
  by_codec: [['MP3', low]],
  lossless: 0,
  hires: 0,
  low_bitrate: tracks(low, (i) => ({ lossless: false, codec: 'MP3', bitrate: 96, title: 'Low ' + i })),
  no_tags: 0,
  no_art: 0,
  rg_missing: 0,
});

// Rows as the native side gives them by id.
function answerById(list: ReturnType<typeof tracks>) {
  const byId = new Map(list.map((t) => [t.id, t]));
  bridge.answers.tracks_by_ids = (args: { ids: number[] }) => args.ids.map((id) => byId.get(id)).filter(Boolean);
}

// A genre as the native side gives it: its ids and length, then its rows by id.
function answerGenre(list: ReturnType<typeof tracks>) {
  bridge.answers.genre_ids = { ids: list.map((t) => t.id), duration_ms: list.reduce((a, t) => a + t.duration_ms, 0) };
  answerById(list);
}

// Duplicate groups as the native side gives them: their headings and copies' ids, then the rows.
function answerDups(groups: { title: string; artist: string; best: number; tracks: ReturnType<typeof tracks> }[]) {
  bridge.answers.duplicate_ids = groups.map((g) => ({ artist: g.artist, best: g.best, ids: g.tracks.map((t) => t.id), title: g.title }));
  answerById(groups.flatMap((g) => g.tracks));
}

describe('long lists', () => {
  const groups = (n: number) =>
    Array.from({ length: n }, (_, g) => ({
      title: 'Song ' + g,
      artist: 'Band',
      best: 2 * g + 2,
      tracks: tracks(2, (i) => ({ id: 2 * g + i + 1, path: `/m/${g}/${i}.flac` })),
    }));
  const genreRows = (n: number) => Array.from({ length: n }, (_, i) => ({ name: 'Genre ' + i, tracks: n - i, albums: [i + 1, i + 2] }));
  const artistRows = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ name: 'Artist ' + i, tracks: 3, albums: 1, cover_album: i + 1, art_rev: 0 }));
  const albums = (n: number) => Array.from({ length: n }, (_, i) => album(i + 1, { art_status: 'missing', has_art: false }));
  const dirs = (n: number) => Array.from({ length: n }, (_, i) => ({ path: '/music/d' + i, name: 'd' + i, tracks: 2 }));

  // Each view mounted with a list of n entries: what it is given, and an element its rows draw.
  const cases: [string, (n: number) => Promise<{ container: HTMLElement }>, string][] = [
    ['duplicate groups', async (n) => {
      answerDups(groups(n));
      bridge.answers.quality = qualityOf(0);
      return render(DupsView);
    }, '.dhead'],
    ['the low-bitrate list', async (n) => {
      answerDups([]);
      bridge.answers.quality = qualityOf(n);
      const r = render(DupsView);
      await settle();
      await fireEvent.click(r.getByText('Quality'));
      return r;
    }, '.low'],
    ['genres', async (n) => ((bridge.answers.genres = genreRows(n)), render(GenresView)), '.genre'],
    ['artists', async (n) => ((bridge.answers.artists = artistRows(n)), render(ArtistsView)), '.artist'],
    ["a folder's entries and songs", async (n) => {
      bridge.answers.folder = { dirs: dirs(n), tracks: tracks(n) };
      return render(FoldersView, { path: '/music' });
    }, '.dir'],
    ['a genre', async (n) => (answerGenre(tracks(n)), render(ListView, { kind: 'genre', arg: 'Rock', title: 'Rock' })), '[data-pos]'],
    ['a playlist', async (n) => ((bridge.answers.playlist_tracks = tracks(n)), render(ListView, { kind: 'playlist', arg: 'p', title: 'P' })), '[data-pos]'],
    ['a smart list', async (n) => ((bridge.answers.smart = tracks(n)), render(ListView, { kind: 'smart', arg: 'favorites', title: 'F' })), '[data-pos]'],
    ['Review covers', async (n) => ((bridge.answers.albums = albums(n)), render(ReviewCovers)), '[data-album]'],
    ['the queue', async (n) => {
      bridge.answers.queue_get = { tracks: tracks(n), index: 0, shuffle: false, repeat: 'off' };
      bridge.answers.context = { bio: null, discography: [], lyrics: null, lines: [] };
      uiStore.track = track({ id: 1 }) as any;
      uiStore.queueOpen = true;
      return render(ContextPanel);
    }, '.qrow'],
    ["an artist's albums and songs", async (n) => {
      bridge.answers.artist = { albums: albums(n), tracks: tracks(n) };
      return render(ArtistView, { name: 'Band' });
    }, '.tile[data-album]'],
  ];

  it.each(cases)('%s: the rows drawn are as many for 10,000 entries as for 1,000, a few hundred elements', async (_label, mount, drawn) => {
    // Rows and entries drawn must match exactly; the elements in all only stay under a bound,
    // as a row's thumbnail may or may not have come yet.
    const counts: { rows: number; entries: number }[] = [];
    for (const n of [1_000, 10_000]) {
      const r = await mount(n);
      await settle();
      const entries = r.container.querySelectorAll(drawn).length;
      expect(entries).toBeGreaterThan(0);
      counts.push({ rows: r.container.querySelectorAll('[data-row]').length, entries });
      expect(r.container.querySelectorAll('*').length).toBeLessThan(1_000);
      cleanup();
    }
    expect(counts[1]).toEqual(counts[0]);
  });

  it('a genre asks for its ids, then only the pages of rows it shows; it plays every song', async () => {
    answerGenre(tracks(10_000, (i) => ({ duration_ms: 60_000 })));
    const r = render(ListView, { kind: 'genre', arg: 'Rock', title: 'Rock' });
    await settle();
    expect(sent('genre_ids')).toEqual([{ name: 'Rock' }]);
    expect(sent('tracks_by_ids').map((a) => [a.ids[0], a.ids.length])).toEqual([[1, 400]]);
    expect(r.container.querySelector('.info .muted')!.textContent!.trim()).toBe('10,000 songs · 166:40:00');
    expect(r.container.querySelector('[data-pos="17"] .title .ell')!.textContent).toBe('Song 18');
    const list = r.container.querySelector('.list') as HTMLDivElement;
    list.scrollTop = 44 * 9_000;
    await fireEvent.scroll(list);
    await settle();
    // Rows 8,994 to 9,017 are drawn: pages 22 (from 8,801) only.
    expect(sent('tracks_by_ids').map((a) => a.ids[0])).toEqual([1, 8801]);
    expect(r.container.querySelector('[data-pos="9000"] .title .ell')!.textContent).toBe('Song 9001');
    await fireEvent.click(r.getByText('Play'));
    expect(sent('play_ids')[0].ids).toHaveLength(10_000);
    // A library change asks again; the rows shown stay until their page has come again.
    uiStore.libTick += 1;
    flushSync();
    expect(r.container.querySelector('[data-pos="9000"] .title .ell')!.textContent).toBe('Song 9001');
    await settle();
    expect(sent('genre_ids')).toHaveLength(2);
    expect(sent('tracks_by_ids').map((a) => a.ids[0])).toEqual([1, 8801, 8801]);
  });

  it('draws a group heading with its copies as rows, down to the last group', async () => {
    answerDups(groups(10_000));
    bridge.answers.quality = qualityOf(0);
    const r = render(DupsView);
    await settle();
    expect(r.getByText('Duplicates · 10000')).toBeTruthy();
    const rows = () => [...r.container.querySelectorAll('[data-row]')].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
    expect(rows().slice(0, 3)).toEqual(['Song 0 — Band', 'FLAC 16/44.1 /m/0/0.flac 3:20', 'FLAC 16/44.1 /m/0/1.flac 3:20 Best copy']);
    const area = r.container.querySelector('.win.body') as HTMLDivElement;
    area.scrollTop = 30_000 * 34;
    await fireEvent.scroll(area);
    flushSync();
    expect(rows().slice(-3)).toEqual(['Song 9999 — Band', 'FLAC 16/44.1 /m/9999/0.flac 3:20', 'FLAC 16/44.1 /m/9999/1.flac 3:20 Best copy']);
    expect([...r.container.querySelectorAll('.copy.last.best .path')].pop()!.getAttribute('title')).toBe('/m/9999/1.flac');
  });

  it('duplicate groups come as headings and ids, then only the pages of copies drawn', async () => {
    answerDups(groups(10_000));
    bridge.answers.quality = qualityOf(0);
    const r = render(DupsView);
    await settle();
    const pages = () => sent('tracks_by_ids').map((a) => [a.ids[0], a.ids.length]);
    expect(sent('duplicate_ids')).toHaveLength(1);
    expect(sent('duplicates')).toHaveLength(0);
    expect(pages()).toEqual([[1, 400]]);
    const path = (row: number) => r.container.querySelector(`[data-row="${row}"] .path`)?.getAttribute('title');
    expect(path(2)).toBe('/m/0/1.flac');
    // Row 15,000 is group 5,000's heading; its copies are the 10,001st and after (page 25).
    const area = r.container.querySelector('.win.body') as HTMLDivElement;
    area.scrollTop = 15_000 * 34;
    await fireEvent.scroll(area);
    await settle();
    // The rows drawn around it hold copies of pages 24 and 25 only.
    expect(pages()).toEqual([[1, 400], [9601, 400], [10001, 400]]);
    expect(path(15_001)).toBe('/m/5000/0.flac');
    expect(r.container.querySelector('[data-row="15002"] .copy.best')).toBeTruthy();
    // A library change asks again; the copies shown stay until their page has come again.
    uiStore.libTick += 1;
    flushSync();
    expect(path(15_001)).toBe('/m/5000/0.flac');
    await settle();
    expect(sent('duplicate_ids')).toHaveLength(2);
    expect(pages().slice(3)).toEqual([[9601, 400], [10001, 400]]);
    expect(path(15_001)).toBe('/m/5000/0.flac');
  });

  it('moves the focus off a tile that scrolled away, and rows drawn deep keep their clicks and menus', async () => {
    bridge.answers.genres = genreRows(10_000);
    const r = render(GenresView);
    await settle();
    const first = r.container.querySelector('.genre') as HTMLButtonElement;
    first.focus();
    const area = r.container.querySelector('.genres-grid') as HTMLDivElement;
    area.scrollTop = 146 * 1000;
    await fireEvent.scroll(area);
    flushSync();
    // The element is reused for a tile far down: it neither keeps the focus nor shows Genre 0.
    expect(document.activeElement).toBe(area);
    expect(first.dataset.genre).not.toBe('Genre 0');
    const deep = r.container.querySelector('[data-genre="Genre 4001"]') as HTMLButtonElement;
    await fireEvent.click(deep);
    expect(uiStore.view).toEqual({ k: 'genre', name: 'Genre 4001' });
    cleanup();

    answerGenre(tracks(10_000));
    const g = render(ListView, { kind: 'genre', arg: 'Rock', title: 'Rock' });
    await settle();
    const list = g.container.querySelector('.list') as HTMLDivElement;
    list.scrollTop = 44 * 9_000;
    await fireEvent.scroll(list);
    flushSync();
    await fireEvent.contextMenu(g.container.querySelector('[data-pos="9003"]')!, { clientX: 1, clientY: 1 });
    uiStore.menu!.items.find((i) => i.label === 'Add to queue')!.act();
    expect(sent('queue_add')).toEqual([{ ids: [9004], next: false }]);
  });
});

describe('a view before its answer', () => {
  // Each view with its command's answer held back: it says it is loading, never its empty text;
  // an empty answer then shows the empty text (where the view has one).
  const cases: [string, () => ReturnType<typeof render>, string, unknown, string | null][] = [
    ['duplicates', () => render(DupsView), 'duplicate_ids', [], 'No duplicates found.'],
    ['genres', () => render(GenresView), 'genres', [], 'No genres in your tags yet.'],
    ['a playlist', () => render(ListView, { kind: 'playlist', arg: 'p', title: 'P' }), 'playlist_tracks', [], 'This playlist is empty.'],
    ['a genre', () => render(ListView, { kind: 'genre', arg: 'Jazz', title: 'Jazz' }), 'genre_ids', { ids: [], duration_ms: 0 }, 'This playlist is empty.'],
    ['a smart list', () => render(ListView, { kind: 'smart', arg: 'never', title: 'N' }), 'smart', [], 'Nothing here yet. It fills up as you listen.'],
    ['search', () => render(SearchView, { q: 'zz' }), 'search', { tracks: [], albums: [], artists: [] }, 'No matches.'],
    ['Review covers', () => render(ReviewCovers), 'albums', [], 'Every album has its cover.'],
    ['artists', () => render(ArtistsView), 'artists', [], null],
    ['a folder', () => render(FoldersView, { path: '/music' }), 'folder', { dirs: [], tracks: [] }, null],
    ['an album', () => render(AlbumView, { id: 4 }), 'album', { album: null, tracks: [] }, null],
    ['an artist', () => render(ArtistView, { name: 'Nobody' }), 'artist', { albums: [], tracks: [] }, null],
  ];

  it.each(cases)('%s says it is loading until the answer comes', async (_label, mount, cmd, empty, emptyText) => {
    const held = deferred<unknown>();
    bridge.answers[cmd] = () => held.promise;
    bridge.answers.quality = () => new Promise(() => {});
    const r = mount();
    await settle();
    expect(r.queryByText('Loading…')).toBeTruthy();
    if (emptyText) expect(r.queryByText(emptyText)).toBeNull();
    held.resolve(empty);
    await settle();
    expect(r.queryByText('Loading…')).toBeNull();
    if (emptyText) expect(r.getByText(emptyText)).toBeTruthy();
  });

  it('shows each answer while changes come faster than answers; an answer older than the one shown is dropped', async () => {
    const held: ((v: unknown) => void)[] = [];
    bridge.answers.albums = () => new Promise((done) => held.push(done));
    const r = render(ReviewCovers);
    await settle();
    uiStore.artTick += 1;
    await settle();
    uiStore.artTick += 1;
    await settle();
    expect(held).toHaveLength(3);
    const shown = () => [...r.container.querySelectorAll('[data-album]')].map((e) => Number(e.getAttribute('data-album')));
    // The first answer comes while two more are asked for: it shows.
    held[0]([album(1, { art_status: 'missing', has_art: false })]);
    await settle();
    expect(shown()).toEqual([1]);
    held[2]([album(3, { art_status: 'missing', has_art: false })]);
    await settle();
    expect(shown()).toEqual([3]);
    held[1]([album(2, { art_status: 'missing', has_art: false })]);
    await settle();
    expect(shown()).toEqual([3]);
  });

  it('the quality tab says it is loading; a failed answer says so once and shows no empty text', async () => {
    const held = deferred<unknown>();
    bridge.answers.quality = () => held.promise;
    bridge.answers.duplicate_ids = new Error('database is locked');
    const r = render(DupsView);
    await settle();
    expect(r.queryByText('Loading…')).toBeNull();
    expect(r.queryByText('No duplicates found.')).toBeNull();
    expect(uiStore.toasts.map((x) => x.text)).toEqual(['Something went wrong: database is locked']);
    await fireEvent.click(r.getByText('Quality'));
    expect(r.queryByText('Loading…')).toBeTruthy();
    held.resolve(qualityOf(1));
    await settle();
    expect(r.queryByText('Loading…')).toBeNull();
    expect(r.getByText('Low bitrate (under 160 kbps)')).toBeTruthy();
  });
});

describe('settings screen', () => {
  it('saves the whole copy on a choice and replaces the check button by the page button without a package', async () => {
    uiStore.settings = defaultSettings() as any;
    uiStore.stats = stats({ folders: ['/music'] }) as any;
    uiStore.update = { state: 'available', version: '0.4.0' };
    const r = render(SettingsView);
    flushSync();
    expect(r.getByText('Version 0.4.0 is available. Download it from the website.')).toBeTruthy();
    expect(r.queryByText('Check for updates')).toBeNull();
    await fireEvent.click(r.getByText('Open the download page'));
    expect(bridge.names()).toContain('update_open_page');
    uiStore.update = { state: 'available', version: '0.4.0', kind: 'deb' };
    flushSync();
    expect(r.getByText('Check for updates')).toBeTruthy();

    const theme = r.container.querySelectorAll('select')[1] as HTMLSelectElement;
    theme.value = 'dark';
    await fireEvent.change(theme);
    await settle();
    expect(sent('settings_set')).toHaveLength(1);
    expect(sent('settings_set')[0].settings.theme).toBe('dark');

    await fireEvent.click(r.getByText('Remove'));
    await settle();
    expect(sent('remove_folder')).toEqual([{ path: '/music' }]);
    expect(bridge.names()).toContain('library_stats');
  });

  it('shows the manual install command when the install needs it, the error text otherwise', async () => {
    uiStore.settings = defaultSettings() as any;
    uiStore.update = { state: 'ready', version: '0.4.0', installKind: 'deb', notes: 'Faster' };
    bridge.answers.update_install = new Error('update_manual');
    bridge.answers.update_manual = { command: 'sudo apt install ./q.deb' };
    const r = render(SettingsView);
    flushSync();
    expect(r.getByText('Your system will ask for your password to install it.')).toBeTruthy();
    expect(r.getByText('Faster')).toBeTruthy();
    await fireEvent.click(r.getByText('Restart to update'));
    await settle();
    expect(uiStore.toasts.map((x) => x.text)).toEqual(['sudo apt install ./q.deb']);
    bridge.answers.update_install = new Error('disk full');
    await fireEvent.click(r.getByText('Restart to update'));
    await settle();
    expect(uiStore.toasts.map((x) => x.text)[1]).toBe('Could not install the update: disk full');
  });

  it('disables the check while checking and downloading', () => {
    uiStore.settings = defaultSettings() as any;
    uiStore.update = { state: 'downloading', version: '0.4.0', done: 512, total: 1024 };
    const r = render(SettingsView);
    flushSync();
    expect(r.getByText('Downloading version 0.4.0… 50 %')).toBeTruthy();
    expect((r.getByText('Check for updates') as HTMLButtonElement).disabled).toBe(true);
    expect((r.container.querySelector('.pfill') as HTMLElement).style.width).toBe('50%');
  });
});
