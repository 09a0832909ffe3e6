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

  constructor(private readonly none: T) {
    this.value = none;
  }

  /** Nothing has come yet and a request is on its way: the view says it is loading. */
  get pending(): boolean {
    return !this.arrived && this.loading;
  }

  /**
   * Asks again. The answer replaces the value when it is the answer to the latest request; a
   * failure is told (see `act`) and keeps what was shown. True when the answer was taken.
   */
  async load(run: () => Promise<T | null | undefined>): Promise<boolean> {
    const n = ++this.asked;
    this.loading = true;
    const got = await act(run);
    if (n !== this.asked) return false;
    this.loading = false;
    if (!got.ok) return false;
    this.value = got.value ?? this.none;
    this.arrived = true;
    return true;
  }
}
