// Text formatters and cover addresses shared by every screen.
import type { Track } from './types';

export function fmtDuration(ms: number | null | undefined): string {
  if (!ms || ms <= 0 || !Number.isFinite(ms)) return '0:00';
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export function msToHours(ms: number): number {
  return Math.floor(ms / 3_600_000 + 0.5);
}

type QualityFields = Pick<Track, 'codec' | 'lossless' | 'bits' | 'sample_rate' | 'bitrate'>;

export function qualityLabel(t: QualityFields): string {
  if (t.lossless) {
    let rate = '';
    if (t.sample_rate) {
      const khz = t.sample_rate / 1000;
      rate = Number.isInteger(khz) ? String(khz) : khz.toFixed(1);
    }
    return `${t.codec} ${t.bits ?? 16}/${rate}`;
  }
  return t.bitrate ? `${t.codec} ${t.bitrate}` : t.codec;
}

export function hueOf(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) % 360;
  return h;
}

export function artBaseFor(userAgent: string): string {
  return userAgent.includes('Windows') ? 'http://art.localhost/' : 'art://localhost/';
}

export const artBase = artBaseFor(typeof navigator === 'undefined' ? '' : navigator.userAgent);

export function artUrl(id: number | null | undefined, rev: number, small = true): string | null {
  if (id === null || id === undefined) return null;
  return `${artBase}${id}?r=${rev}${small ? '&s=1' : ''}`;
}

export function candidateUrl(url: string): string {
  return `${artBase}cand?u=${encodeURIComponent(url)}`;
}
