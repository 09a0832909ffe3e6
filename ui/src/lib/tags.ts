// The tag editor's view of several tracks at once and the edit it sends back.
import type { Track } from './types';

export const TAG_FIELDS = ['title', 'artist', 'album', 'album_artist', 'genre', 'year'] as const;
export type TagField = (typeof TAG_FIELDS)[number];

export interface FieldState {
  value: string;
  mixed: boolean;
}

const asText = (v: unknown) => (v === null || v === undefined ? '' : String(v));

export function fieldStates(tracks: Track[]): Record<TagField, FieldState> {
  const out = {} as Record<TagField, FieldState>;
  for (const f of TAG_FIELDS) {
    const values = new Set(tracks.map((tr) => asText(tr[f])));
    out[f] = values.size === 1 ? { value: [...values][0], mixed: false } : { value: '', mixed: values.size > 1 };
  }
  return out;
}

/** Every field but a mixed one left empty, sent as typed (an emptied field as ""). */
export function buildEdit(fields: Record<TagField, FieldState>): Partial<Record<TagField, string>> {
  const edit: Partial<Record<TagField, string>> = {};
  for (const f of TAG_FIELDS) {
    const st = fields[f];
    if (st.mixed && st.value === '') continue;
    edit[f] = st.value;
  }
  return edit;
}
