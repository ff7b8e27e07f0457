/**
 * Runs `fn` once the next frame has been painted; a page that draws no frame (a hidden window)
 * runs it after `fallbackMs`.
 */
export function afterNextPaint(fn: () => void, fallbackMs = 250): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => requestAnimationFrame(run));
  setTimeout(run, fallbackMs);
}
