import { describe, it, expect, afterEach } from 'vitest';
import { resolveLang, t, plural, langStore, tables, LANGUAGES } from '../src/lib/i18n.svelte';

afterEach(() => langStore.set('en'));

describe('resolveLang', () => {
  it.each([
    ['system', 'pt-PT', 'pt-PT'],
    ['system', 'pt', 'pt-BR'],
    ['system', 'pt-AO', 'pt-BR'],
    ['system', 'pt_PT', 'pt-PT'],
    ['system', 'zh-Hant-HK', 'zh-TW'],
    ['system', 'zh-HK', 'zh-TW'],
    ['system', 'zh-SG', 'zh-CN'],
    ['system', 'zh_TW', 'zh-TW'],
    ['system', 'zh', 'zh-CN'],
    ['system', 'nn-NO', 'nb'],
    ['system', 'no', 'nb'],
    ['system', 'nb_NO', 'nb'],
    ['system', 'es-419', 'es-MX'],
    ['system', 'es-US', 'es-MX'],
    ['system', 'es-AR', 'es-MX'],
    ['system', 'es-ES', 'es'],
    ['system', 'es-mx', 'es'],
    ['system', 'es_MX', 'es-MX'],
    ['system', 'en_GB', 'en'],
    ['system', 'fr-CA', 'fr'],
    ['system', 'de_DE_x', 'de'],
    ['system', 'xx-YY', 'en'],
    ['system', '', 'en'],
    ['de', 'ja-JP', 'de'],
    ['pt-BR', 'en', 'pt-BR'],
    ['xx', 'de', 'en'],
  ])('setting %s with system %s gives %s', (setting, sys, want) => {
    expect(resolveLang(setting, sys)).toBe(want);
  });

  it('offers exactly the 22 tables in the settings list', () => {
    expect(LANGUAGES.map(([c]) => c).sort()).toEqual(Object.keys(tables).sort());
    expect(LANGUAGES).toHaveLength(22);
  });
});

describe('t', () => {
  it('fills every occurrence of each placeholder and leaves unknown ones', () => {
    expect(t('sync.phone.stats', { in: 3, out: 4 })).toBe('3 coming from it, 4 going to it');
    expect(t('count.tracks.other')).toBe('{n} songs');
    expect(t('tags.partial', { ok: 5 })).toBe('Saved 5, failed {failed}');
  });

  it('falls back to English, then to the key itself', () => {
    const de = tables.de;
    const saved = de['nav.albums'];
    delete de['nav.albums'];
    try {
      langStore.set('de');
      expect(t('nav.albums')).toBe('Albums');
      expect(t('no.such.key')).toBe('no.such.key');
      expect(t('nav.songs')).toBe(tables.de['nav.songs']);
    } finally {
      de['nav.albums'] = saved;
    }
  });

  it('follows the current language and marks the document', () => {
    langStore.set('fr');
    expect(document.documentElement.getAttribute('lang')).toBe('fr');
    expect(t('tray.show')).toBe(tables.fr['tray.show']);
  });
});

describe('plural', () => {
  it('picks .one only for exactly 1 and formats the count by language', () => {
    expect(plural('count.tracks', 1)).toBe('1 song');
    expect(plural('count.tracks', 0)).toBe('0 songs');
    expect(plural('count.tracks', 2)).toBe('2 songs');
    expect(plural('count.tracks', 1234)).toBe('1,234 songs');
    langStore.set('de');
    expect(plural('count.tracks', 1234)).toBe(tables.de['count.tracks.other'].replace('{n}', '1.234'));
  });

  it('uses .other when no .one text exists anywhere', () => {
    const en = tables.en;
    en['test.only.other'] = '{n} things';
    try {
      expect(plural('test.only', 1)).toBe('1 things');
    } finally {
      delete en['test.only.other'];
    }
  });
});
