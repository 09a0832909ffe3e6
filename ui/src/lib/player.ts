// The player bar's arithmetic, kept apart from the component so it can be tested alone.
import type { PlayerStatus, Track } from './types';

export const REPEAT_NEXT = { off: 'all', all: 'one', one: 'off' } as const;

export function barDuration(status: PlayerStatus | null, track: Track | null): number {
  if (status?.duration_ms) return status.duration_ms;
  if (track?.duration_ms) return track.duration_ms;
  return 0;
}

export function progressPercent(position: number, duration: number): number {
  if (!duration) return 0;
  return Math.min(100, (position / duration) * 100);
}

export function volumePercent(settingsVolume: number | undefined, statusVolume: number | undefined): number {
  const v = settingsVolume ?? statusVolume ?? 0.8;
  return Math.round(100 * v);
}

/** Drag position in milliseconds for a pointer at `x` over a bar spanning [left, left+width). */
export function dragPosition(x: number, left: number, width: number, duration: number): number {
  const f = width > 0 ? Math.min(1, Math.max(0, (x - left) / width)) : 0;
  return f * duration;
}

/**
 * The file and the reason of a player error that names a file ("<path>: <reason>", as the
 * player reports an item it could not open); null for other errors (the audio output's).
 * The reason is cut at the first ": " after the path's last "/", so names holding ": " stay whole.
 */
export function unplayable(error: string | null | undefined): { file: string; reason: string } | null {
  if (!error) return null;
  const slash = error.lastIndexOf('/');
  if (slash < 0) return null;
  const sep = error.indexOf(': ', slash);
  if (sep < 0) return null;
  return { file: error.slice(slash + 1, sep), reason: error.slice(sep + 2) };
}
