import { describe, it, expect, afterEach } from 'vitest';
import { fmtDuration, msToHours, qualityLabel, hueOf, artUrl, artBaseFor, candidateUrl } from '../src/lib/format';
import { handleShortcut, menuPosition } from '../src/lib/shortcuts';
import { isActive } from '../src/lib/nav';
import { barDuration, dragPosition, progressPercent, volumePercent, REPEAT_NEXT } from '../src/lib/player';
import { fieldStates, buildEdit } from '../src/lib/tags';
import { UiStore } from '../src/lib/store.svelte';
import { parseShadow, shadowGeometry } from '../src/lib/shadow.svelte';
import { installBridge, track, type MockBridge } from './mock-bridge';

let bridge: MockBridge | null = null;
afterEach(() => {
  bridge?.uninstall();
  bridge = null;
});

describe('formatters', () => {
  it.each([
    [undefined, '0:00'],
    [0, '0:00'],
    [-5, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [754_000, '12:34'],
    [3_600_000, '1:00:00'],
    [3_661_000, '1:01:01'],
  ])('fmtDuration(%s) = %s', (ms, want) => expect(fmtDuration(ms as number)).toBe(want));

  it('rounds hours half up', () => {
    expect(msToHours(5_400_000)).toBe(2);
    expect(msToHours(1_799_999)).toBe(0);
    expect(msToHours(1_800_000)).toBe(1);
  });

  it.each([
    [{ codec: 'FLAC', lossless: true, bits: 24, sample_rate: 96000, bitrate: 3000 }, 'FLAC 24/96'],
    [{ codec: 'FLAC', lossless: true, bits: null, sample_rate: 44100, bitrate: null }, 'FLAC 16/44.1'],
    [{ codec: 'ALAC', lossless: true, bits: 16, sample_rate: null, bitrate: null }, 'ALAC 16/'],
    [{ codec: 'MP3', lossless: false, bits: null, sample_rate: 44100, bitrate: 320 }, 'MP3 320'],
    [{ codec: 'AAC', lossless: false, bits: null, sample_rate: 44100, bitrate: null }, 'AAC'],
    [{ codec: 'Opus', lossless: false, bits: null, sample_rate: 48000, bitrate: 0 }, 'Opus'],
  ])('qualityLabel %#', (t, want) => expect(qualityLabel(t as any)).toBe(want));

  it('hashes hues and builds cover addresses', () => {
    expect(hueOf('')).toBe(0);
    expect(hueOf('A')).toBe(65);
    expect(hueOf('AB')).toBe(281);
    expect(artUrl(42, 3)).toMatch(/42\?r=3&s=1$/);
    expect(artUrl(42, 3, false)).toMatch(/42\?r=3$/);
    expect(artUrl(null, 3)).toBeNull();
    expect(artBaseFor('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit')).toBe('art://localhost/');
    expect(artBaseFor('Mozilla/5.0 (Windows NT 10.0)')).toBe('http://art.localhost/');
    expect(candidateUrl('https://x.org/a b?c=1&d')).toBe('art://localhost/cand?u=https%3A%2F%2Fx.org%2Fa%20b%3Fc%3D1%26d');
  });
});

describe('shortcuts', () => {
  const key = (init: KeyboardEventInit, target?: EventTarget) => {
    const e = new KeyboardEvent('keydown', { cancelable: true, ...init });
    if (target) Object.defineProperty(e, 'target', { value: target });
    return e;
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('sends the player commands and seeks by ten seconds, never below zero', async () => {
    bridge = installBridge();
    const s = new UiStore(false);
    s.status = { index: 0, item_id: 1, position_ms: 4000, duration_ms: 100000, playing: true, ended: false, volume: 1 };
    const space = key({ code: 'Space', key: ' ' });
    handleShortcut(space, s, () => {});
    expect(space.defaultPrevented).toBe(true);
    handleShortcut(key({ key: 'ArrowRight', ctrlKey: true }), s, () => {});
    handleShortcut(key({ key: 'ArrowLeft', ctrlKey: true }), s, () => {});
    handleShortcut(key({ key: 'ArrowLeft' }), s, () => {});
    handleShortcut(key({ key: 'ArrowRight' }), s, () => {});
    await flush();
    expect(bridge.calls.map((c) => c.args)).toEqual([
      { cmd: 'toggle' },
      { cmd: 'next' },
      { cmd: 'prev' },
      { cmd: 'seek', arg: 0 },
      { cmd: 'seek', arg: 14000 },
    ]);
  });

  it('Alt+Left goes back even with a status; plain arrows do nothing without one', async () => {
    bridge = installBridge();
    const s = new UiStore(false);
    s.go({ k: 'songs' });
    expect(handleShortcut(key({ key: 'ArrowLeft' }), s, () => {})).toBe(false);
    expect(handleShortcut(key({ key: 'ArrowRight' }), s, () => {})).toBe(false);
    s.status = { index: 0, item_id: 1, position_ms: 50000, duration_ms: 100000, playing: true, ended: false, volume: 1 };
    handleShortcut(key({ key: 'ArrowLeft', altKey: true }), s, () => {});
    expect(s.view).toEqual({ k: 'albums' });
    await flush();
    expect(bridge.calls).toEqual([]);
  });

  it('ignores keys typed into fields; focuses search, opens settings, Escape closes menu and equaliser', () => {
    const s = new UiStore(false);
    const input = document.createElement('input');
    const space = key({ code: 'Space', key: ' ' }, input);
    expect(handleShortcut(space, s, () => {})).toBe(false);
    expect(space.defaultPrevented).toBe(false);
    s.menu = { x: 0, y: 0, items: [] };
    expect(handleShortcut(key({ key: 'Escape' }, input), s, () => {})).toBe(false);
    expect(s.menu).not.toBeNull();
    let focused = 0;
    handleShortcut(key({ key: 'f', ctrlKey: true }), s, () => focused++);
    handleShortcut(key({ key: '/' }), s, () => focused++);
    expect(focused).toBe(2);
    handleShortcut(key({ key: ',', ctrlKey: true }), s, () => {});
    expect(s.view).toEqual({ k: 'settings' });
    s.eqOpen = true;
    handleShortcut(key({ key: 'Escape' }), s, () => {});
    expect(s.menu).toBeNull();
    expect(s.eqOpen).toBe(false);
  });

  it('keeps the context menu inside the window', () => {
    expect(menuPosition(1310, 100, 3, 1320, 840).left).toBe(1090);
    expect(menuPosition(100, 830, 5, 1320, 840).top).toBe(840 - 186);
    expect(menuPosition(100, 100, 5, 1320, 840)).toEqual({ left: 100, top: 100 });
  });
});

describe('sidebar highlighting', () => {
  it.each([
    [{ k: 'albums' }, { k: 'album', id: 3 }, true],
    [{ k: 'artists' }, { k: 'artist', name: 'x' }, true],
    [{ k: 'genres' }, { k: 'genre', name: 'x' }, true],
    [{ k: 'folders', path: '' }, { k: 'folders', path: '/a/b' }, true],
    [{ k: 'smart', preset: 'recent' }, { k: 'smart', preset: 'recent' }, true],
    [{ k: 'smart', preset: 'recent' }, { k: 'smart', preset: 'never' }, false],
    [{ k: 'playlist', id: 'p1' }, { k: 'playlist', id: 'p2', name: 'n' }, false],
    [{ k: 'albums' }, { k: 'search', q: 'ab' }, false],
    [{ k: 'songs' }, { k: 'search', q: 'ab' }, false],
  ])('%j active on %j: %s', (entry, view, want) => expect(isActive(entry, view)).toBe(want));
});

describe('player bar arithmetic', () => {
  it('falls back to the track duration and clamps progress and drags', () => {
    expect(barDuration({ duration_ms: 0 } as any, track({ duration_ms: 200000 }) as any)).toBe(200000);
    expect(barDuration(null, null)).toBe(0);
    expect(progressPercent(500, 0)).toBe(0);
    expect(progressPercent(300, 200)).toBe(100);
    expect(dragPosition(-50, 100, 200, 1000)).toBe(0);
    expect(dragPosition(400, 100, 200, 1000)).toBe(1000);
    expect(dragPosition(150, 100, 200, 1000)).toBe(250);
    expect(volumePercent(undefined, undefined)).toBe(80);
    expect(volumePercent(undefined, 0.337)).toBe(34);
    expect(volumePercent(0, 0.5)).toBe(0);
    expect([REPEAT_NEXT.off, REPEAT_NEXT.all, REPEAT_NEXT.one]).toEqual(['all', 'one', 'off']);
  });
});

describe('tag editor fields', () => {
  it('marks differing fields mixed and leaves an untouched mixed field out of the edit', () => {
    const tracks = [track({ id: 1, title: 'A', year: null }), track({ id: 2, title: 'B', year: null })] as any[];
    const f = fieldStates(tracks);
    expect(f.title).toEqual({ value: '', mixed: true });
    expect(f.artist).toEqual({ value: 'Band', mixed: false });
    expect(f.year).toEqual({ value: '', mixed: false });
    expect(buildEdit(f)).toEqual({ artist: 'Band', album: 'Record', album_artist: 'Band', genre: 'Rock', year: '' });
    f.title.value = 'Same';
    expect(buildEdit(f).title).toBe('Same');
    expect(fieldStates([track({ year: 1999 }) as any]).year.value).toBe('1999');
  });
});

describe('cover shadow picture', () => {
  it('reads the shadow tokens of both themes, and refuses what it cannot draw', () => {
    const cases: [string, ReturnType<typeof parseShadow>][] = [
      [
        '0 1px 2px #0a1e190f, 0 2px 8px #0a1e190d',
        [
          { x: 0, y: 1, blur: 2, spread: 0, color: '#0a1e190f' },
          { x: 0, y: 2, blur: 8, spread: 0, color: '#0a1e190d' },
        ],
      ],
      ['0 1px 2px #0006', [{ x: 0, y: 1, blur: 2, spread: 0, color: '#0006' }]],
      ['rgba(0, 0, 0, 0.5) -1px 2px 3px 4px', [{ x: -1, y: 2, blur: 3, spread: 4, color: 'rgba(0, 0, 0, 0.5)' }]],
      ['inset 0 1px 2px #000', null],
      ['0 1em 2px #000', null],
      ['none', null],
    ];
    for (const [text, layers] of cases) expect(parseShadow(text), text).toEqual(layers);
  });

  it('cuts the picture so that corners and edges keep their true size', () => {
    // Reach: 8 px blur + 2 px offset (+1); the corner shapes 10 + 1.5 x 8 px inside the box.
    expect(shadowGeometry(parseShadow('0 1px 2px #0a1e190f, 0 2px 8px #0a1e190d')!, 10)).toEqual({
      ext: 11,
      inner: 22,
      slice: 33,
      size: 68,
    });
  });
});
