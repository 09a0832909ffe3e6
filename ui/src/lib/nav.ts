// Which sidebar entry belongs to the current view.
import type { View } from './types';

export const SMART_PRESETS = ['most_played', 'forgotten', 'recent', 'never', 'top_rated', 'favorites'] as const;
export const SEARCH_DELAY_MS = 220;

export interface NavEntry {
  key: string;
  label: string;
  icon: string;
  view: View;
}

/** True when `entry` (a sidebar target) should be highlighted for `current`. */
export function isActive(entry: View, current: View): boolean {
  switch (entry.k) {
    case 'albums':
      return current.k === 'albums' || current.k === 'album';
    case 'artists':
      return current.k === 'artists' || current.k === 'artist';
    case 'genres':
      return current.k === 'genres' || current.k === 'genre';
    case 'folders':
      return current.k === 'folders';
    case 'smart':
      return current.k === 'smart' && current.preset === entry.preset;
    case 'playlist':
      return current.k === 'playlist' && current.id === entry.id;
    default:
      return current.k === entry.k;
  }
}
