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
 * The file name and the reason of a player error that names a file (a track it could not open),
 * as the native side sends them apart; null for other errors (the audio output's). The reason
 * may hold "/" or ": " ("Input/output error"), so nothing is taken from the joined text.
 */
export function unplayable(
  status: Pick<PlayerStatus, 'error_file' | 'error_reason'> | null | undefined,
): { file: string; reason: string } | null {
  const path = status?.error_file;
  if (!path) return null;
  return { file: path.slice(path.lastIndexOf('/') + 1), reason: status?.error_reason ?? '' };
}
