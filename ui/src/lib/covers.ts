// The cover review's groups: which albums each filter shows and the four figures.
import type { Album } from './types';

export type CoverFilter = 'todo' | 'proposed' | 'auto' | 'all';

export function coverFilter(a: Pick<Album, 'art_status' | 'has_art'>, f: CoverFilter): boolean {
  switch (f) {
    case 'todo':
      return a.art_status === 'missing' || (a.art_status === 'proposed' && !a.has_art);
    case 'proposed':
      return a.art_status === 'proposed';
    case 'auto':
      return a.art_status === 'auto' || a.art_status === 'local' || a.art_status === 'user';
    case 'all':
      return true;
  }
}

export function coverCounts(albums: Pick<Album, 'art_status'>[]) {
  const c = { ok: 0, proposed: 0, missing: 0, pending: 0 };
  for (const a of albums) {
    if (a.art_status === 'auto' || a.art_status === 'local' || a.art_status === 'user') c.ok++;
    else if (a.art_status === 'proposed') c.proposed++;
    else if (a.art_status === 'missing') c.missing++;
    else if (a.art_status === 'pending') c.pending++;
  }
  return c;
}
