import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, cleanup, fireEvent } from '@testing-library/svelte';
import { tick } from 'svelte';
import AccountCard from '../src/components/AccountCard.svelte';
import { pollAccountLink, syncErrorText, POLL_TRIES } from '../src/lib/account';
import { uiStore } from '../src/lib/store.svelte';
import { langStore, tables } from '../src/lib/i18n.svelte';
import { installBridge, flush, type MockBridge } from './mock-bridge';

describe('syncErrorText', () => {
  it('maps codes and their aliases, and anything else to the generic text', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const cases: [unknown, string][] = [
      ['expired_token', 'sync.err.link_expired'],
      ['no_link', 'sync.err.link_expired'],
      ['invalid_token', 'sync.err.unauthorized'],
      ['sync_exists', 'sync.err.other_group'],
      ['error', 'sync.err.network'],
      ['access_denied', 'sync.err.access_denied'],
      ['server', 'sync.err.server'],
      [new Error('network'), 'sync.err.network'],
      ['pair_failed', 'sync.err.generic'],
      ['Sync: HTTP 500', 'sync.err.generic'],
      ['two words', 'sync.err.generic'],
      [null, 'sync.err.generic'],
    ];
    langStore.set('de');
    for (const [err, key] of cases) {
      expect([err, syncErrorText(err)]).toEqual([err, tableText(key, 'de')]);
    }
    langStore.set('en');
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});

function tableText(key: string, lang: string): string {
  return tables[lang][key] ?? tables.en[key];
}

describe('pollAccountLink', () => {
  function run(answers: (string | Error)[], offered = () => true) {
    const seen: unknown[] = [];
    let waits = 0;
    let i = 0;
    const p = pollAccountLink({
      poll: async () => {
        const a = answers[Math.min(i++, answers.length - 1)];
        if (a instanceof Error) throw a;
        return a;
      },
      stillOffered: offered,
      wait: async (ms) => {
        expect(ms).toBe(5000);
        waits++;
      },
      done: (o) => seen.push(o),
    });
    return p.then(() => ({ seen, waits, polls: i }));
  }

  it('keeps polling while pending or slowed down, and ends on the first other answer', async () => {
    expect(await run(['authorization_pending', 'slow_down', 'slow_down', 'linked'])).toEqual({
      seen: ['linked'],
      waits: 4,
      polls: 4,
    });
    expect((await run(['slow_down', 'linked_other_group'])).seen).toEqual(['linked_other_group']);
    expect((await run(['authorization_pending', 'expired_token'])).seen).toEqual([{ error: 'expired_token' }]);
    expect((await run([new Error('network')])).seen).toEqual([{ error: 'network' }]);
    expect((await run(['access_denied'])).seen).toEqual([{ error: 'access_denied' }]);
  });

  it('gives up quietly after 120 tries or once the offer is dropped', async () => {
    expect(await run(['authorization_pending'])).toEqual({ seen: [], waits: POLL_TRIES, polls: POLL_TRIES });
    let n = 0;
    expect(await run(['slow_down'], () => n++ < 3)).toEqual({ seen: [], waits: 3, polls: 3 });
  });
});

describe('AccountCard', () => {
  let bridge: MockBridge;
  beforeEach(() => {
    uiStore.toasts.length = 0;
    bridge = installBridge();
  });
  afterEach(() => {
    cleanup();
    bridge.uninstall();
    vi.useRealTimers();
  });

  // With the clock faked, pending promises and zero waits run by moving it a little.
  const settle = () => vi.advanceTimersByTimeAsync(1);

  const offer = {
    deviceCode: 'dc',
    userCode: 'WXYZ-1234',
    verificationUri: 'https://app.example/link',
    verificationUriComplete: 'https://app.example/link?code=WXYZ-1234',
    qr: '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>',
  };

  it('links: the code, the page opened, the QR as an image, polling until linked', async () => {
    vi.useFakeTimers();
    const answers = ['authorization_pending', 'slow_down', 'linked'];
    bridge.answers.account_link_start = offer;
    bridge.answers.account_link_poll = () => answers.shift();
    const refresh = vi.fn();
    const { container, getByText } = render(AccountCard, { props: { account: false, refresh } });
    await fireEvent.click(getByText('Link Quorvel Account'));
    await settle();
    expect(container.querySelector('.code')?.textContent).toBe('WXYZ-1234');
    const img = container.querySelector('.qr img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('data:image/svg+xml;charset=utf-8,' + encodeURIComponent(offer.qr));
    expect(container.querySelector('script')).toBeNull();
    expect(bridge.calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args).toEqual({
      url: offer.verificationUriComplete,
    });
    expect(getByText(offer.verificationUri)).toBeTruthy();

    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(5000);
      await settle();
    }
    expect(bridge.names().filter((n) => n === 'account_link_poll').length).toBe(3);
    expect(uiStore.toasts.at(-1)?.text).toBe('Quorvel Account linked');
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(container.querySelector('.code')).toBeNull();
  });

  it('an expired code ends the panel with its text; cancelling stops polling', async () => {
    vi.useFakeTimers();
    bridge.answers.account_link_start = offer;
    bridge.answers.account_link_poll = 'expired_token';
    const { container, getByText } = render(AccountCard, { props: { account: false, refresh: () => {} } });
    await fireEvent.click(getByText('Link Quorvel Account'));
    await settle();
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    expect(uiStore.toasts.at(-1)?.text).toBe('The link code has expired. Start linking again.');
    expect(container.querySelector('.link')).toBeNull();

    bridge.answers.account_link_poll = 'authorization_pending';
    await fireEvent.click(getByText('Link Quorvel Account'));
    await settle();
    await fireEvent.click(getByText(tables.en['sync.phone.cancel']));
    await tick();
    await vi.advanceTimersByTimeAsync(60000);
    await settle();
    // The wait under way still polls once; nothing after it.
    expect(bridge.names().filter((n) => n === 'account_link_poll').length).toBe(2);
  });

  it('a failed start is a toast; a linked account shows its tag', async () => {
    bridge.answers.account_link_start = () => new Error('network');
    const { getByText, rerender, container } = render(AccountCard, { props: { account: false, refresh: () => {} } });
    await fireEvent.click(getByText('Link Quorvel Account'));
    await flush();
    expect(uiStore.toasts.at(-1)?.text).toBe(tables.en['sync.err.network']);
    await rerender({ account: true, refresh: () => {} });
    expect(container.querySelector('.tag.accent')?.textContent).toBe('Linked to your Quorvel Account');
    expect(container.querySelectorAll('.what li').length).toBe(5);
  });
});
