// @vitest-environment node
import { describe, it, expect } from 'vitest';
// @ts-expect-error plain node script without types
import { checkLocales, LANG_CODES } from '../scripts/check-i18n.mjs';
import { fileURLToPath } from 'node:url';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const dir = fileURLToPath(new URL('../i18n', import.meta.url));

describe('locale tables', () => {
  it('all 22 tables share the English keys, order and placeholders', () => {
    const { problems, tables } = checkLocales(dir);
    expect(problems).toEqual([]);
    expect(Object.keys(tables).sort()).toEqual([...LANG_CODES].sort());
    expect(Object.keys(tables.en)).toHaveLength(436);
  });

  it('reports a missing key, an extra key, a lost placeholder and an empty text', () => {
    const tmp = mkdtempSync(join(tmpdir(), 'i18n-'));
    try {
      for (const c of LANG_CODES) writeFileSync(join(tmp, c + '.json'), readFileSync(join(dir, c + '.json')));
      const fr = JSON.parse(readFileSync(join(dir, 'fr.json'), 'utf8'));
      delete fr['nav.albums'];
      fr['nav.bogus'] = 'x';
      fr['count.tracks.other'] = 'des titres';
      fr['sync.now'] = ' ';
      writeFileSync(join(tmp, 'fr.json'), JSON.stringify(fr));
      const { problems } = checkLocales(tmp);
      expect(problems).toEqual(
        expect.arrayContaining([
          'fr: missing key nav.albums',
          'fr: extra key nav.bogus',
          'fr: count.tracks.other has placeholders {} instead of {n}',
          'fr: sync.now is empty',
        ]),
      );
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });
});
