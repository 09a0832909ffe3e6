// The suggestion form's own checks and the request it sends.

/** Empty (after trimming) or a plausible address: 1–64 characters, "@", a domain with a point and
 *  at least two characters after its last point; no white space, "@", "<", ">" or "," anywhere. */
export function isValidEmail(email: string): boolean {
  const e = email.trim();
  if (e === '') return true;
  return /^[^\s@<>,]{1,64}@[^\s@<>,]+\.[^\s@<>,.]{2,}$/u.test(e);
}

/** The trimmed message is long enough to send (three characters or more). */
export function longEnough(message: string): boolean {
  return [...message.trim()].length >= 3;
}

export type SuggestKind = 'sugerencia' | 'fallo';

/** The `req` of `suggest_send`; the page's "es" goes out as "es-ES". */
export function suggestReq(kind: SuggestKind, message: string, email: string, lang: string) {
  const e = email.trim();
  return { kind, text: message.trim(), email: e === '' ? null : e, lang: lang === 'es' ? 'es-ES' : lang };
}
