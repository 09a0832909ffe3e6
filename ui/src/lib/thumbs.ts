// Thumbnails in a fast-moving list. A row's cover asks for its picture only once the row has
// shown the same song for a moment, and only a few pictures start per frame: a quick scroll
// through thousands of rows then fetches and decodes nothing for the rows it merely passes, and
// the rows it stops on fill in over a few frames instead of all in one.

const PER_FRAME = 4;

interface Job {
  at: number;
  go: () => void;
}

const jobs = new Set<Job>();
let ticking = false;

const nextFrame = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16);

function tick() {
  const now = performance.now();
  let started = 0;
  for (const job of jobs) {
    if (started >= PER_FRAME) break;
    if (job.at > now) continue;
    jobs.delete(job);
    started++;
    job.go();
  }
  if (jobs.size) nextFrame(tick);
  else ticking = false;
}

/** Runs `go` once `wait` ms have passed, in a frame with few others; the returned function cancels it. */
export function whenSettled(wait: number, go: () => void): () => void {
  const job: Job = { at: performance.now() + wait, go };
  jobs.add(job);
  if (!ticking) {
    ticking = true;
    nextFrame(tick);
  }
  return () => jobs.delete(job);
}
