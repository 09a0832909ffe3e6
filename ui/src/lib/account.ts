// The page's side of the account link: the loop that polls the native side until the user has
// confirmed the link code (the error texts are the sync screen's).
export { syncErrorText } from './sync';

/** What the service answered when the user was asked to confirm a link code. */
export interface AccountLinkOffer {
  userCode?: string;
  verificationUri?: string;
  verificationUriComplete?: string;
  qr?: string;
  [key: string]: unknown;
}

export const POLL_EVERY_MS = 5000;
export const POLL_TRIES = 120;

export interface PollHooks {
  poll: () => Promise<string>; // account_link_poll; a failure's text counts as the answer
  stillOffered: () => boolean; // the link offer is still on show
  wait: (ms: number) => Promise<void>;
  done: (outcome: 'linked' | 'linked_other_group' | { error: string }) => void;
}

/**
 * Polls every 5 s, at most 120 times (ten minutes), while the offer stays on show and the answer
 * is "authorization_pending" or "slow_down". Ends quietly after the last try or when the offer is
 * dropped; any other answer is final and goes to `done`.
 */
export async function pollAccountLink(h: PollHooks): Promise<void> {
  for (let i = 0; i < POLL_TRIES && h.stillOffered(); i++) {
    await h.wait(POLL_EVERY_MS);
    let answer: string;
    try {
      answer = String(await h.poll());
    } catch (e) {
      answer = String(e instanceof Error ? e.message : e);
    }
    if (answer === 'linked' || answer === 'linked_other_group') return h.done(answer);
    if (answer === 'authorization_pending' || answer === 'slow_down') continue;
    return h.done({ error: answer });
  }
}
