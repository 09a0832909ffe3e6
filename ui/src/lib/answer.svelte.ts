// What a view shows of one command's answer: the answer last received, kept while the next is
// asked for (as after a library change), and whether one has come at all, so that a view tells
// "still loading" from "empty". The answer is held as it came, not observed object by object: a
// list of thousands of rows then costs the page nothing until rows of it are drawn.
import { act } from './report';

export class ViewAnswer<T> {
  value: T = $state.raw(null as T);
  /** An answer has come (`value` is one). */
  arrived = $state(false);
  /** A request is on its way. */
  loading = $state(false);
  private asked = 0;
  private shown = 0;

  constructor(private readonly none: T) {
    this.value = none;
  }

  /** Nothing has come yet and a request is on its way: the view says it is loading. */
  get pending(): boolean {
    return !this.arrived && this.loading;
  }

  /**
   * Asks again. The answer replaces the value unless a later request's answer is shown already,
   * or `current` (when given) says the view has moved on to other data meanwhile; requests asked
   * for faster than they are answered (a stream of library changes) still show each answer as it
   * comes. A failure is told (see `act`) and keeps what was shown. True when the answer was taken.
   */
  async load(run: () => Promise<T | null | undefined>, current?: () => boolean): Promise<boolean> {
    const n = ++this.asked;
    this.loading = true;
    const got = await act(run);
    if (n === this.asked) this.loading = false;
    if (n < this.shown || (current && !current())) return false;
    if (!got.ok) return false;
    this.shown = n;
    this.value = got.value ?? this.none;
    this.arrived = true;
    return true;
  }
}
