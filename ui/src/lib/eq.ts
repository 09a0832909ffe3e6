// The equaliser panel's edits of the store's settings, with one delayed save per burst.
import { invokeCmd } from './bridge';
import { act } from './report';
import type { UiStore } from './store.svelte';

export const BANDS = ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'];
export const PRESETS = ['flat', 'bass', 'treble', 'vocal', 'rock', 'electronic', 'classical', 'loudness'];
export const RG_MODES = ['auto', 'album', 'track', 'off'];
export const SAVE_DELAY_MS = 120;

let saveTimer: ReturnType<typeof setTimeout> | undefined;

/** Restarts the save timer. Not cancelled when the panel closes, so a last change still lands. */
export function scheduleSave(store: UiStore) {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    store.saveSettings();  // tells a failed save itself
  }, SAVE_DELAY_MS);
}

export function setBand(store: UiStore, index: number, db: number) {
  if (!store.settings) return;
  store.settings.eq.gains_db[index] = db;
  store.settings.eq_preset = 'custom';
  scheduleSave(store);
}

export function setPreamp(store: UiStore, db: number) {
  if (!store.settings) return;
  store.settings.eq.preamp_db = db;
  scheduleSave(store);
}

export async function choosePreset(store: UiStore, name: string) {
  if (!store.settings) return;
  const r = await act(invokeCmd<number[]>('eq_preset', { name }));
  if (!r.ok) return;
  const gains = r.value;
  if (!store.settings || !Array.isArray(gains) || gains.length !== 10) return;
  store.settings.eq.gains_db = gains.map(Number);
  store.settings.eq_preset = name;
  store.settings.eq.enabled = true;
  scheduleSave(store);
}
