// @vitest-environment node
import { describe, it, expect } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Tags, device names, notes and lyrics come from files and peers: the page must never turn
// them into markup, so raw-HTML insertion is banned from every component and module.
function files(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

describe('outside texts stay text', () => {
  it('no component or module inserts raw HTML', () => {
    const src = fileURLToPath(new URL('../src', import.meta.url));
    const offenders = files(src).filter((f) => /\{@html|innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(readFileSync(f, 'utf8')));
    expect(offenders).toEqual([]);
  });
});
