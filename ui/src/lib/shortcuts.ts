// Window-wide keyboard shortcuts of the main window and the context-menu placement.
import { invokeCmd } from './bridge';
import { act } from './report';
import type { UiStore } from './store.svelte';

function isField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

/** Applies the first matching shortcut; returns true when one matched. */
export function handleShortcut(e: KeyboardEvent, store: UiStore, focusSearch: () => void): boolean {
  if (isField(e.target)) return false;
  if (e.code === 'Space') {
    e.preventDefault();
    act(invokeCmd('player_cmd', { cmd: 'toggle' }));
    return true;
  }
  if (e.ctrlKey && e.key === 'ArrowRight') {
    act(invokeCmd('player_cmd', { cmd: 'next' }));
    return true;
  }
  if (e.ctrlKey && e.key === 'ArrowLeft') {
    act(invokeCmd('player_cmd', { cmd: 'prev' }));
    return true;
  }
  if (e.altKey && e.key === 'ArrowLeft') {
    store.back();
    return true;
  }
  if (e.key === 'ArrowRight' && store.status) {
    act(invokeCmd('player_cmd', { cmd: 'seek', arg: store.status.position_ms + 10_000 }));
    return true;
  }
  if (e.key === 'ArrowLeft' && store.status) {
    act(invokeCmd('player_cmd', { cmd: 'seek', arg: Math.max(0, store.status.position_ms - 10_000) }));
    return true;
  }
  if ((e.ctrlKey && e.key === 'f') || e.key === '/') {
    e.preventDefault();
    focusSearch();
    return true;
  }
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    store.go({ k: 'settings' });
    return true;
  }
  if (e.key === 'Escape') {
    store.menu = null;
    store.eqOpen = false;
    return true;
  }
  return false;
}

export function menuPosition(x: number, y: number, items: number, width: number, height: number) {
  return { left: Math.min(x, width - 230), top: Math.min(y, height - 34 * items - 16) };
}
