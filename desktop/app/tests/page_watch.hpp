#pragma once
// What a program test or a benchmark watches in the real page while a view loads, as the user
// would: how long the page's script was held at worst (a ticker every 10 ms and the page's own
// frames), the `status` events that reached the page's receiver, texts that were ever on screen,
// and how many elements the page holds. Installed once per page with kPageWatch; then, per run,
// `__watch.start(texts)` and `__watch.stop()` (which answers the figures).

namespace quorvel::program_test {

// Page side. `start(texts)`: from now on, time the ticker's and the frames' gaps, keep the time of
// every `status` event the page's receiver gets, and note when each of `texts` first shows in the
// page (the page's text is read only when `texts` is not empty). `stop()` answers {ms, hold,
// frame, ticks, status: [ms…], seen: {text: ms}, elements}, every time in ms since `start`.
inline constexpr const char* kPageWatch = R"JS(
if (!window.__watch) {
  const W = (window.__watch = { on: false, status: [] });
  let inner = window.__quorvelEvent;
  const wrap = (n, p) => {
    if (W.on && n === 'status') W.status.push(performance.now() - W.t0);
    if (inner) inner(n, p);
  };
  Object.defineProperty(window, '__quorvelEvent', { configurable: true, get: () => wrap, set: (f) => { inner = f; } });
  W.start = (texts) => {
    Object.assign(W, { on: true, t0: performance.now(), status: [], hold: 0, frame: 0, ticks: 0, seen: {} });
    let last = performance.now();
    W.timer = setInterval(() => {
      const now = performance.now();
      W.hold = Math.max(W.hold, now - last);
      W.ticks++;
      last = now;
    }, 10);
    let lastFrame = 0;
    const frame = (ts) => {
      if (!W.on) return;
      if (lastFrame) W.frame = Math.max(W.frame, ts - lastFrame);
      lastFrame = ts;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    W.mo = null;
    if (texts && texts.length) {
      const look = () => {
        const all = document.body.textContent;
        for (const t of texts) if (!(t in W.seen) && all.includes(t)) W.seen[t] = performance.now() - W.t0;
      };
      W.mo = new MutationObserver(look);
      W.mo.observe(document.body, { childList: true, subtree: true, characterData: true });
      look();
    }
    return true;
  };
  W.stop = () => {
    W.on = false;
    clearInterval(W.timer);
    if (W.mo) W.mo.disconnect();
    return { ms: performance.now() - W.t0, hold: W.hold, frame: W.frame, ticks: W.ticks, status: W.status,
             seen: W.seen, elements: document.getElementsByTagName('*').length };
  };
}
return true;
)JS";

}  // namespace quorvel::program_test
