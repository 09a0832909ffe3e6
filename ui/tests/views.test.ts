import { describe, it, expect } from 'vitest';
import {
  activeLine,
  breadcrumbs,
  clickSelect,
  crossfadeLabel,
  filterArtists,
  isMultiDisc,
  isTimed,
  nextRating,
  numberText,
  preampLabel,
  readWallPrefs,
  rightClickSelect,
  rowWindow,
  showsQuality,
  showsRating,
  targetPositions,
  trackColumns,
  updatePercent,
  wallLayout,
  wallPages,
  writeWallPref,
  type Selection,
} from '../src/lib/views';

describe('album wall layout', () => {
  it('lays out 900 px as four columns of 196.5 px tiles in 254.5 px rows', () => {
    const l = wallLayout(900, 600, 0, 1000);
    expect(l).toMatchObject({ columns: 4, tile: 196.5, rowHeight: 254.5, rows: 250, first: 0 });
    // ceil(600 / 254.5) = 3 rows in view, plus two below.
    expect(l.end).toBe(5);
  });

  it('keeps two columns below 426 px, with tiles narrower than 178 px', () => {
    const l = wallLayout(400, 600, 0, 10);
    expect(l.columns).toBe(2);
    expect(l.tile).toBeLessThan(178);
  });

  it('builds only the rows in view and two on each side, clamped to the rows that exist', () => {
    const l = wallLayout(900, 600, 254.5 * 100, 1000);
    expect([l.first, l.end]).toEqual([98, 105]);
    expect(wallLayout(900, 600, 254.5 * 248, 1000).end).toBe(250);
    expect(wallLayout(900, 600, 0, 0)).toMatchObject({ rows: 0, end: 0 });
  });

  it('asks for the pages of the rows in view only, not the pages in between', () => {
    // Rows 98..105 of four columns hold albums 392..419: page 3 only.
    expect(wallPages(392, 420, 1000)).toEqual([3]);
    expect(wallPages(100, 260, 1000)).toEqual([0, 1, 2]);
    // Without a count (statistics unknown) only the first page is asked for.
    expect(wallPages(0, 400, 0)).toEqual([0]);
    expect(wallPages(0, 400, 130)).toEqual([0, 1]);
  });
});

describe('album wall preferences in local storage', () => {
  const memory = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  };

  it('defaults to artist order without singles and reads back what was written', () => {
    const s = memory();
    expect(readWallPrefs(s)).toEqual({ sort: 'artist', singles: false });
    writeWallPref('wall.sort', 'year', s);
    writeWallPref('wall.singles', '1', s);
    expect(readWallPrefs(s)).toEqual({ sort: 'year', singles: true });
    writeWallPref('wall.singles', '0', s);
    expect(readWallPrefs(s).singles).toBe(false);
    expect(s.m.get('wall.sort')).toBe('year');
  });

  it('keeps an unknown stored sort text as it is and survives a storage that refuses', () => {
    const s = memory();
    s.setItem('wall.sort', 'colour');
    expect(readWallPrefs(s).sort).toBe('colour');
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(readWallPrefs(refusing)).toEqual({ sort: 'artist', singles: false });
    expect(() => writeWallPref('wall.sort', 'title', refusing)).not.toThrow();
  });

  it('uses the page storage by default', () => {
    localStorage.clear();
    writeWallPref('wall.sort', 'added');
    expect(localStorage.getItem('wall.sort')).toBe('added');
    expect(readWallPrefs().sort).toBe('added');
    localStorage.clear();
  });
});

describe('track list arithmetic', () => {
  it('builds the rows in view and six on each side', () => {
    expect(rowWindow(0, 500, 10000)).toEqual({ first: 0, end: 18 });
    expect(rowWindow(44 * 100, 500, 10000)).toEqual({ first: 94, end: 118 });
    expect(rowWindow(44 * 100 + 30, 500, 10000)).toEqual({ first: 94, end: 119 });
    expect(rowWindow(0, 500, 3)).toEqual({ first: 0, end: 3 });
    expect(rowWindow(0, 500, 0)).toEqual({ first: 0, end: 0 });
  });

  it.each([
    [1000, true, true, '48px minmax(160px, 2.2fr) minmax(110px, 1.3fr) minmax(110px, 1.3fr) 92px 112px 56px'],
    [1000, false, true, '48px minmax(160px, 2.6fr) minmax(110px, 1.4fr) 92px 112px 56px'],
    [1000, false, false, '48px minmax(160px, 1fr) 92px 112px 56px'],
    [700, true, true, '48px minmax(140px, 2.2fr) minmax(90px, 1.3fr) minmax(90px, 1.3fr) 92px 56px'],
    [700, true, false, '48px minmax(140px, 2.6fr) minmax(90px, 1.4fr) 92px 56px'],
    [500, true, true, '48px minmax(120px, 2.2fr) minmax(80px, 1.3fr) minmax(80px, 1.3fr) 56px'],
    [500, false, false, '48px minmax(120px, 1fr) 56px'],
  ])('%i px wide, album %s, artist %s', (w, album, artist, want) => {
    expect(trackColumns(w, album, artist)).toBe(want);
  });

  it('hides quality at 700 px and quality and rating at 500 px', () => {
    expect([showsQuality(700), showsRating(700)]).toEqual([false, true]);
    expect([showsQuality(500), showsRating(500)]).toEqual([false, false]);
    expect([showsQuality(821), showsRating(821)]).toEqual([true, true]);
  });

  it('numbers by disc and track only when the discs differ, absent discs counting as 1', () => {
    const one = [{ disc: 1, track_no: 1 }, { disc: null, track_no: 2 }];
    const two = [{ disc: null, track_no: 1 }, { disc: 2, track_no: 1 }];
    expect(isMultiDisc(one, true)).toBe(false);
    expect(isMultiDisc(two, true)).toBe(true);
    expect(isMultiDisc(two, false)).toBe(false);
    expect(numberText(one[1], 1, true, false)).toBe('2');
    expect(numberText(two[0], 0, true, true)).toBe('1·1');
    expect(numberText(two[1], 1, true, true)).toBe('2·1');
    expect(numberText({ disc: 1, track_no: null }, 4, true, false)).toBe('');
    expect(numberText(two[1], 7, false, true)).toBe('8');
  });
});

describe('track list selection', () => {
  const none: Selection = { sel: new Set(), anchor: -1 };
  const plain = { ctrl: false, shift: false };
  const ctrl = { ctrl: true, shift: false };
  const shift = { ctrl: false, shift: true };
  const both = { ctrl: true, shift: true };
  const list = (s: Selection) => [...s.sel].sort((a, b) => a - b);

  it('a shift-click before any other click acts as a plain click, with Ctrl as a toggle', () => {
    expect(list(clickSelect(none, 4, shift))).toEqual([4]);
    expect(clickSelect(none, 4, shift).anchor).toBe(4);
    const ctrlShift = clickSelect({ sel: new Set([4]), anchor: -1 }, 4, both);
    expect(list(ctrlShift)).toEqual([]);
  });

  it('shift extends from the anchor; Ctrl+Shift adds the range to the selection', () => {
    const a = clickSelect(none, 2, plain);
    const b = clickSelect(a, 5, shift);
    expect(list(b)).toEqual([2, 3, 4, 5]);
    expect(b.anchor).toBe(2);
    const c = clickSelect({ sel: new Set([9]), anchor: 7 }, 5, both);
    expect(list(c)).toEqual([5, 6, 7, 9]);
    expect(list(clickSelect({ sel: new Set([9]), anchor: 7 }, 5, shift))).toEqual([5, 6, 7]);
  });

  it('Ctrl-click on the only selected row empties the selection and keeps the anchor', () => {
    const r = clickSelect({ sel: new Set([3]), anchor: 3 }, 3, ctrl);
    expect(list(r)).toEqual([]);
    expect(r.anchor).toBe(3);
    expect(list(clickSelect({ sel: new Set([3]), anchor: 3 }, 6, ctrl))).toEqual([3, 6]);
  });

  it('a right click on an unselected row replaces the selection; on a selected row keeps it', () => {
    const three: Selection = { sel: new Set([1, 2, 3]), anchor: 1 };
    expect(list(rightClickSelect(three, 8))).toEqual([8]);
    expect(rightClickSelect(three, 2)).toBe(three);
    expect(targetPositions(three.sel, 2, 10)).toEqual([1, 2, 3]);
    expect(targetPositions(three.sel, 8, 10)).toEqual([8]);
    // Positions that no longer exist are left out.
    expect(targetPositions(new Set([12, 0, 4]), 4, 5)).toEqual([0, 4]);
  });

  it('the star equal to the rating clears it; any other star sets it', () => {
    expect(nextRating(3, 3)).toBeNull();
    expect(nextRating(4, 2)).toBe(2);
    expect(nextRating(null, 5)).toBe(5);
  });
});

describe('folder breadcrumbs', () => {
  const crumbs = (path: string, roots: string[] | null) => breadcrumbs(path, roots).map((c) => [c.name, c.path]);

  it('shows none for the list of roots', () => {
    expect(breadcrumbs('', ['/music'])).toEqual([]);
  });

  it('starts with the library root and adds one crumb per folder below it', () => {
    expect(crumbs('/music/Artist/Album', ['/music'])).toEqual([
      ['/music', '/music'],
      ['Artist', '/music/Artist'],
      ['Album', '/music/Artist/Album'],
    ]);
    expect(crumbs('/music', ['/music'])).toEqual([['/music', '/music']]);
  });

  it('matches roots by whole path components, not by text prefix', () => {
    // /music is a text prefix of /music2 but not its folder.
    expect(crumbs('/music2/x', ['/music', '/music2'])).toEqual([
      ['/music2', '/music2'],
      ['x', '/music2/x'],
    ]);
    expect(crumbs('/musicbox/a', ['/music'])).toEqual([
      ['', ''],
      ['musicbox', '/musicbox'],
      ['a', '/musicbox/a'],
    ]);
  });

  it('does not double the separator after a root that ends with one', () => {
    expect(crumbs('/srv/a', ['/'])).toEqual([
      ['/', '/'],
      ['srv', '/srv'],
      ['a', '/srv/a'],
    ]);
  });

  it('splits on the slash only: a backslash belongs to the name', () => {
    expect(crumbs('/music/AC\\DC/Back in Black', ['/music'])).toEqual([
      ['/music', '/music'],
      ['AC\\DC', '/music/AC\\DC'],
      ['Back in Black', '/music/AC\\DC/Back in Black'],
    ]);
    // A root whose name ends with a backslash is not a root that ends with a separator.
    expect(crumbs('/music\\/a', ['/music'])).toEqual([
      ['', ''],
      ['music\\', '/music\\'],
      ['a', '/music\\/a'],
    ]);
  });

  it('starts with an empty crumb for a path under no root or without statistics', () => {
    expect(crumbs('/elsewhere/a', ['/music'])).toEqual([
      ['', ''],
      ['elsewhere', '/elsewhere'],
      ['a', '/elsewhere/a'],
    ]);
    expect(crumbs('/music/a', null)[0]).toEqual(['', '']);
  });
});

describe('lyrics', () => {
  const lines = [
    { ms: 1000, text: 'a' },
    { ms: 5000, text: 'b' },
    { ms: 9000, text: 'c' },
  ];

  it('lights the line 250 ms before its time and none before the first', () => {
    expect(activeLine(lines, 4800)).toBe(1);
    expect(activeLine(lines, 700)).toBe(-1);
    expect(activeLine(lines, 750)).toBe(0);
    expect(activeLine(lines, 60000)).toBe(2);
    expect(activeLine([], 1000)).toBe(-1);
  });

  it('takes the later of two lines with the same time', () => {
    expect(activeLine([{ ms: 0, text: 'x' }, { ms: 2000, text: 'y' }, { ms: 2000, text: 'z' }], 2000)).toBe(2);
  });

  it('does not treat lines all at 0 ms as timed', () => {
    expect(isTimed([{ ms: 0, text: 'a' }, { ms: 0, text: 'b' }])).toBe(false);
    expect(isTimed([])).toBe(false);
    expect(isTimed(lines)).toBe(true);
  });
});

describe('settings and lists', () => {
  it.each([
    [0, undefined, 0],
    [512, 1024, 50],
    [5, 0, 500],
    [undefined, 100, 0],
  ])('update percent of %s of %s is %i', (done, total, want) => {
    expect(updatePercent(done, total)).toBe(want);
  });

  it('labels the sliders at their ends and middle', () => {
    expect([crossfadeLabel(0), crossfadeLabel(12000)]).toEqual(['0 s', '12 s']);
    expect([preampLabel(-12), preampLabel(0), preampLabel(12), preampLabel(2.5)]).toEqual([
      '-12.0 dB',
      '0.0 dB',
      '12.0 dB',
      '2.5 dB',
    ]);
  });

  it('filters artists by any part of the name regardless of case', () => {
    const rows = [{ name: 'Røyksopp' }, { name: 'The Knife' }, { name: 'knifeworld' }];
    expect(filterArtists(rows, 'KNIFE').map((r) => r.name)).toEqual(['The Knife', 'knifeworld']);
    expect(filterArtists(rows, '')).toHaveLength(3);
  });
});
