// The devices and sync screen's small rules: times, countdowns, the sync-now summary and the
// error texts. Pure functions over the status the native side answers.
import { t } from './i18n.svelte';
import { errorText, failureText, knownFailure } from './report';

export interface PairedDevice {
  id: string;
  name: string;
  platform: string;
  paired_at: number;
  last_seen: number;
  last_sync?: number | null;
  /** When it last refused this computer's exchange, until an exchange or a pairing since. */
  refused?: number | null;
  stats?: { upload?: number; download?: number } | null;
}

export interface SyncLine {
  text: string;
  warn: boolean;
}
export interface SyncResult {
  ok: boolean;
  lines: SyncLine[];
}

export function timeAgo(ms: number, now = Date.now()): string {
  const minutes = Math.round((now - ms) / 60_000);
  if (minutes < 1) return t('time.now');
  if (minutes < 60) return t('time.min', { n: minutes });
  const hours = Math.round(minutes / 60);
  if (hours < 48) return t('time.hours', { n: hours });
  return t('time.days', { n: Math.floor(hours / 24) });
}

export function countdownText(expires: number, clock: number): string {
  const s = Math.max(0, Math.round((expires - clock) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function isStalePhone(d: PairedDevice, clock: number): boolean {
  if (d.platform !== 'android') return false;
  return !d.last_sync || clock - d.last_sync > 86_400_000;
}

export function transferPercent(x: { have?: number; size?: number }): number {
  if (!x.size) return 0;
  return Math.min(100, Math.round(((x.have ?? 0) / x.size) * 100));
}

/** The text of a sync command's failure: a short lower-case code's own text, else the generic one. */
export function syncErrorText(err: unknown): string {
  const own = knownFailure(err);
  if (own) return own;
  console.warn('sync error', errorText(err));
  return t('sync.err.generic');
}

/** One computer of a sync pass: the changes applied from it, or why it failed. */
export interface LanEntry {
  peer?: string;
  applied?: number;
  error?: string;
}

/** Why a computer of a sync pass failed: the page's own words for each way a computer can fail. */
export function peerErrorText(error: string): string {
  // The LAN client's failures before a whole answer: nothing to connect to, a computer that
  // broke off, or one silent past the client's bound.
  if (error.startsWith('error sending request')) {
    const how = error.slice(error.lastIndexOf('): ') + 3);
    if (how === 'Read' || how === 'Write') return t('sync.result.peerStopped');
    if (how === 'operation timed out') return t('sync.result.peerTimedOut');
    return t('sync.err.unreachable');
  }
  // A refusal: the other computer no longer takes this one's signature (it holds another
  // group's key now), or has forgotten it. Told as the refusal it reads as, though it carries no
  // proof: nothing here acts on it.
  const status = /^HTTP status (?:client error|server error|redirection) \((\d{3})/.exec(error);
  if (status) {
    const code = Number(status[1]);
    if (code === 401 || code === 403) return t('sync.result.peerRefused');
    if (code === 503) return t('sync.result.peerLanOff');
    if (code >= 300 && code < 400) return t('sync.result.peerMoved');
    return t('sync.result.peerStatus', { code });
  }
  // An answer without the group's proof (a computer of another group at that address): not the
  // pairing code's wording.
  if (error === 'bad_server_proof') return t('sync.result.peerBadProof');
  if (error === 'forgotten_here') return t('sync.result.peerForgottenHere');
  if (error.startsWith('error decoding response body: the answer is longer than')) return t('sync.result.peerTooLarge');
  if (error.startsWith('error decoding response body')) return t('sync.result.peerUnreadable');
  return failureText(error);
}

export function buildSyncResult(lan: LanEntry[], accountFailed: boolean, paired: PairedDevice[], clock: number): SyncResult {
  const lines: SyncLine[] = [];
  const phones = paired.filter((d) => d.platform === 'android');
  const pcs = lan.filter((x) => x.error === undefined).length;
  // A computer forgotten here is left out on purpose: said, but no failure.
  const leftOut = lan.filter((x) => x.error === 'forgotten_here');
  const failed = lan.filter((x) => x.error !== undefined && x.error !== 'forgotten_here');
  if (pcs > 0) lines.push({ text: t('sync.result.pcs', { n: pcs }), warn: false });
  // "Up to date" only when no computer failed or was left out: neither is news that nothing changed.
  else if (phones.length === 0 && failed.length === 0 && leftOut.length === 0)
    lines.push({ text: t('sync.result.noPcs'), warn: false });
  for (const f of failed) lines.push({ text: `${f.peer ?? '?'}: ${peerErrorText(f.error ?? '')}`, warn: true });
  for (const f of leftOut) lines.push({ text: `${f.peer ?? '?'}: ${peerErrorText(f.error ?? '')}`, warn: false });
  for (const p of phones) {
    if (p.last_sync) {
      const vars = { name: p.name, when: timeAgo(p.last_sync) };
      if (isStalePhone(p, clock)) lines.push({ text: t('sync.result.phoneStale', vars), warn: true });
      else lines.push({ text: t('sync.result.phoneOk', vars), warn: false });
    } else {
      lines.push({ text: t('sync.result.phoneNever', { name: p.name }), warn: true });
    }
  }
  if (accountFailed) lines.push({ text: t('sync.result.accountError'), warn: true });
  return { ok: lines.every((l) => !l.warn), lines };
}

/** The QR image as an image address: the SVG is ours, but it is never put in as markup. */
export function svgImage(svg: string): string {
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}
