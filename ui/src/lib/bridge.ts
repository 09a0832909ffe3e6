// The page's only road to the native side.
//
// Commands: the shell registers a WebKit script-message handler named "ipc" that answers each
// {cmd, args, text: true} message with the command's JSON result as text (without `text`: as a
// value) or rejects with the error text. A long text comes in parts: the answer is then
// {part, more, parts}, and each {more} message posted back gets the next {part, more} in the
// order posted, the last one without `more`; all of them may be posted at once. With
// `elements: true` the answer is an array and each part a run of its elements, which reads as
// an array of its own ("[" + part + "]"). Each call also carries the page's own number for it
// ({take}), and where the shell's page extension runs in the page's process it gives the page's
// document a number (`window.__quorvelDocument`) that each call carries too ({doc}): a long answer
// then comes from the extension whole, as the value, through
// `window.__quorvelTake(number, value, ok)`, and the reply is then {taken: number}. The numbers
// of the calls start again with every load of the page; the document's number is what keeps an
// answer for the page before a reload from settling a call of this one. Where the handler is
// missing but the shell marks the
// page with `window.__QUORVEL_SHELL__`, the command is POSTed as JSON to ipc://localhost/<cmd>
// (2xx: JSON body; otherwise the body is the error text).
// Events: the shell calls `window.__quorvelEvent(name, payload)` in every window.
// Outside the shell (no handler, no mark) commands fail and event subscriptions do nothing.

type Handler = (payload: any) => void;

interface ShellWindow {
  webkit?: { messageHandlers?: Record<string, { postMessage(msg: unknown): Promise<unknown> }> };
  __QUORVEL_SHELL__?: unknown;
  __quorvelEvent?: (name: string, payload: unknown) => void;
  __quorvelTake?: (take: number, value: unknown, ok: boolean) => void;
  __quorvelDocument?: number;
}

const w = (): ShellWindow => (typeof window === 'undefined' ? {} : (window as unknown as ShellWindow));

export const IPC_BASE = 'ipc://localhost/';

function messageHandler() {
  return w().webkit?.messageHandlers?.ipc;
}

/** True when the page runs inside the desktop shell. */
export function hasShell(): boolean {
  return !!messageHandler() || !!w().__QUORVEL_SHELL__;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

interface AnswerPart {
  part: string;
  more?: number;
  parts?: number;
  elements?: boolean;
}

function isPart(a: unknown): a is AnswerPart {
  return typeof a === 'object' && a !== null && typeof (a as AnswerPart).part === 'string';
}

// The calls waiting for an answer the page extension hands over, by the page's number for them.
// The extension may come before the reply that says so, or after it.
const takers = new Map<number, { settle: (v: { value: unknown; ok: boolean }) => void }>();
let lastTake = 0;

function taken(take: number, value: unknown, ok: boolean) {
  const t = takers.get(take);
  if (!t) return; // a call that ended otherwise
  takers.delete(take);
  t.settle({ value, ok });
}

/** Calls a named command; resolves with its answer, rejects with its error text. */
export async function invokeCmd<T = any>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = messageHandler();
  if (handler) {
    let answer: unknown;
    const take = ++lastTake;
    const arrived = new Promise<{ value: unknown; ok: boolean }>((settle) => takers.set(take, { settle }));
    try {
      // WebKit hands the message over as a structured clone, and the page's state proxies
      // cannot be cloned (such a message is lost and its promise never settles): send a plain
      // copy, which is what the native side reads anyway (JSON).
      // `text` asks for the answer as its JSON text: one string crosses into the page far
      // faster than a value built object by object (a page of 400 songs took a frame of ~30 ms
      // that way), and the page's own JSON reader makes it in about a millisecond.
      const doc = w().__quorvelDocument;
      answer = await handler.postMessage({
        cmd: name,
        args: JSON.parse(JSON.stringify(args)),
        text: true,
        take,
        ...(typeof doc === 'number' ? { doc } : {}),
      });
      if (isTaken(answer, take)) {
        // Whole and already read: the value, whatever it is.
        const a = await arrived;
        if (!a.ok) throw 'invalid answer';
        return a.value as T;
      }
      if (isPart(answer)) {
        // The shell hands a long answer over one part per turn of its loop, so the window and
        // the page's other calls go on between the parts. Every further part is asked for at
        // once, so none waits for a round trip through both processes once the one before it
        // is here, and a run of an array's elements is read as soon as it comes, while the
        // next ones cross.
        const { more, parts = 1, elements = false } = answer;
        const take = (p: unknown, last: boolean) => {
          // Only the last part is without `more`.
          if (!isPart(p) || (p.more === undefined) !== last) throw 'invalid answer';
          return elements ? (JSON.parse(`[${p.part}]`) as unknown[]) : p.part;
        };
        const taken = [take(answer, parts === 1)];
        const rest: Promise<unknown[] | string>[] = [];
        for (let i = 1; more !== undefined && i < parts; ++i)
          rest.push(handler.postMessage({ more }).then((p) => take(p, i === parts - 1)));
        taken.push(...(await Promise.all(rest)));
        answer = elements ? (taken as unknown[][]).flat() : taken.join('');
      }
    } catch (e) {
      throw errorText(e);
    } finally {
      takers.delete(take);
    }
    return (typeof answer === 'string' ? JSON.parse(answer) : answer) as T;
  }
  if (w().__QUORVEL_SHELL__) {
    let res: Response;
    try {
      res = await fetch(IPC_BASE + encodeURIComponent(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch (e) {
      throw errorText(e);
    }
    const body = await res.text();
    if (!res.ok) throw body;
    return (body === '' ? null : JSON.parse(body)) as T;
  }
  throw 'not running inside the desktop shell';
}

function isTaken(a: unknown, take: number): boolean {
  return typeof a === 'object' && a !== null && (a as { taken?: unknown }).taken === take;
}

// The program's tests and benchmarks ask through the same bridge the views use.
if (typeof window !== 'undefined') {
  (window as unknown as { __quorvelInvoke?: typeof invokeCmd }).__quorvelInvoke = invokeCmd;
  (window as unknown as ShellWindow).__quorvelTake = taken;
}

const handlers = new Map<string, Set<Handler>>();

function dispatch(name: string, payload: unknown) {
  const set = handlers.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error('event handler', name, e);
    }
  }
}

/** Subscribes to a named event; resolves to the operation that unsubscribes. */
export async function onEvent(name: string, handler: Handler): Promise<() => void> {
  if (!hasShell()) return () => {};
  const win = w();
  if (win.__quorvelEvent !== dispatch) win.__quorvelEvent = dispatch;
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const h: Handler = (p) => handler(p);
  set.add(h);
  return () => {
    set!.delete(h);
  };
}

/** Drops every subscription (tests and page reloads). */
export function resetEvents() {
  handlers.clear();
}

// Platform operations of the shell, reached as commands named "plugin:<plugin>|<command>".

/** Folder picker: the chosen directory, or null when cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  const r = await invokeCmd<string | string[] | null>('plugin:dialog|open', {
    options: { directory: true, multiple: false, title },
  });
  if (Array.isArray(r)) return r[0] ?? null;
  return r ?? null;
}

export function closeWindow(): Promise<unknown> {
  return invokeCmd('plugin:window|close');
}

export function startDragging(): Promise<unknown> {
  return invokeCmd('plugin:window|start_dragging', {});
}

export function toggleMaximize(): Promise<unknown> {
  return invokeCmd('plugin:window|internal_toggle_maximize', {});
}

export function openUrl(url: string): Promise<unknown> {
  return invokeCmd('plugin:opener|open_url', { url });
}
