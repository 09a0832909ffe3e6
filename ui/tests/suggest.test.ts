import { describe, it, expect } from 'vitest';
import { isValidEmail, longEnough, suggestReq } from '../src/lib/suggest';

describe('suggestion checks', () => {
  it('e-mail addresses the form takes and refuses', () => {
    const ok = ['', '   ', 'a@b.cd', ' first.last@sub.example.org ', 'x'.repeat(64) + '@b.cd', 'ü@bücher.de'];
    const bad = ['ab.cd', 'a@bcd', 'a@b.c', 'x'.repeat(65) + '@b.cd', 'a,b@c.de', 'a b@c.de', '<a@b.cd>', 'a@b.c d', '@b.cd'];
    for (const e of ok) expect(isValidEmail(e), e).toBe(true);
    for (const e of bad) expect(isValidEmail(e), e).toBe(false);
  });

  it('length by characters after trimming; the request as the native side reads it', () => {
    expect(longEnough('  ab  ')).toBe(false);
    expect(longEnough('abc')).toBe(true);
    expect(longEnough('😀😀😀')).toBe(true);
    expect(suggestReq('fallo', ' x y ', ' ', 'es')).toEqual({ kind: 'fallo', text: 'x y', email: null, lang: 'es-ES' });
    expect(suggestReq('sugerencia', 'abc', ' a@b.cd ', 'es-MX')).toEqual({ kind: 'sugerencia', text: 'abc', email: 'a@b.cd', lang: 'es-MX' });
  });
});
