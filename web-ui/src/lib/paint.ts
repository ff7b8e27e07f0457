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

/** How long `afterFirstPaint` waits for the first frame before it goes on without it. */
export const FIRST_PAINT_WAIT_MS = 500;

/**
 * Waits for the page's first contentful frame: `painted` gets its time on the page's clock as
 * the paint timeline has it (no time without a timeline: then it runs after the next frame).
 * `next` runs once, right after that paint, or at once in a hidden page, or after `waitMs`
 * without a paint (a window that draws nothing); `painted` still runs when the paint comes later.
 */
export function afterFirstPaint(painted: (at?: number) => void, next: () => void, waitMs = FIRST_PAINT_WAIT_MS): void {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    next();
  };
  if (typeof PerformanceObserver !== "undefined" && PerformanceObserver.supportedEntryTypes?.includes("paint")) {
    const observer = new PerformanceObserver((list) => {
      const entry = list.getEntries().find((e) => e.name === "first-contentful-paint");
      if (!entry) return;
      observer.disconnect();
      painted(entry.startTime);
      go();
    });
    observer.observe({ type: "paint", buffered: true });
  } else {
    afterNextPaint(() => {
      painted();
      go();
    });
  }
  if (document.visibilityState === "hidden") go();
  setTimeout(go, waitMs);
}
