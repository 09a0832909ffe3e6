// How an action the user started ends on screen: with its result, or with its failure in words.
// Every view goes through `act`, so no failure is dropped on the way and none is told as done.
import { t } from './i18n.svelte';
import { uiStore } from './store.svelte';

/** What a command or a platform call rejected with, as text. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return e == null ? '' : String(e);
}

// Texts of the native side that the page says in the user's own words.
const OWN_WORDS: Record<string, string> = {
  'sin portada': 'art.noCover',
  'imagen no disponible': 'art.imageGone',
};

// Short codes (sync, pairing, the account) that share a text under another code's name.
const CODE_ALIASES: Record<string, string> = {
  expired_token: 'link_expired',
  code_expired: 'link_expired',
  invalid_grant: 'link_expired',
  invalid_code: 'link_expired',
  no_link: 'link_expired',
  invalid_token: 'unauthorized',
  sync_exists: 'other_group',
  error: 'network',
};

/** The page's own text for a failure it knows (a native text, or a short lower-case code); else null. */
export function knownFailure(e: unknown): string | null {
  const text = errorText(e);
  const own = OWN_WORDS[text];
  if (own) return t(own);
  if (/^[a-z_]+$/.test(text)) {
    const key = 'sync.err.' + (CODE_ALIASES[text] ?? text);
    const said = t(key);
    if (said !== key) return said;
  }
  return null;
}

/** A failure as the user reads it: the page's own text where it has one, else the command's error. */
export function failureText(e: unknown): string {
  return knownFailure(e) ?? t('err.failed', { e: errorText(e) || '?' });
}

/** Says a failure where `act` cannot wrap the call (a loader with its own flow); the words said. */
export function tell(e: unknown, fail: (e: unknown) => string = failureText): string {
  const error = fail(e);
  uiStore.toast(error);
  return error;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export interface ActWords<T> {
  /** Said when it worked: a text, or one made from the answer (null: the result shows by itself). */
  done?: string | ((value: T) => string | null);
  /** How a failure is worded; `failureText` unless given. */
  fail?: (e: unknown) => string;
}

/**
 * Waits for an action the user started and tells how it ended: `done` when it worked, the
 * failure's text when it did not. Never rejects; the outcome says which it was.
 */
export async function act<T>(run: Promise<T> | (() => Promise<T>), words: ActWords<T> = {}): Promise<Outcome<T>> {
  let value: T;
  try {
    value = await (typeof run === 'function' ? run() : run);
  } catch (e) {
    return { ok: false, error: tell(e, words.fail) };
  }
  const done = typeof words.done === 'function' ? words.done(value) : words.done;
  if (done) uiStore.toast(done);
  return { ok: true, value };
}
