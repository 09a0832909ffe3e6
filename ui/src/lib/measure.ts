// Follows an element's client size. A size of 0 (not laid out yet, or hidden) is not reported,
// so callers keep their starting values until the element has a real size.
export function observeSize(node: HTMLElement, report: (width: number, height: number) => void): () => void {
  const read = () => {
    if (node.clientWidth > 0 && node.clientHeight > 0) report(node.clientWidth, node.clientHeight);
  };
  read();
  if (typeof ResizeObserver === 'undefined') {
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }
  const ro = new ResizeObserver(read);
  ro.observe(node);
  return () => ro.disconnect();
}
