import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { afterFirstPaint, FIRST_PAINT_WAIT_MS } from "./paint";

// A paint timeline the test drives: `paint(name, at)` delivers an entry to the page's observers.
let observers: Array<(entries: Array<{ name: string; startTime: number }>) => void> = [];
class TimelineObserver {
  static supportedEntryTypes = ["paint"];
  constructor(private cb: (list: { getEntries: () => Array<{ name: string; startTime: number }> }) => void) {}
  observe() {
    observers.push((entries) => this.cb({ getEntries: () => entries }));
  }
  disconnect() {
    observers = [];
  }
}
const paint = (name: string, startTime: number) => [...observers].forEach((o) => o([{ name, startTime }]));

beforeEach(() => {
  vi.useFakeTimers();
  observers = [];
  vi.stubGlobal("requestAnimationFrame", (fn: FrameRequestCallback) => setTimeout(() => fn(0), 16));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("afterFirstPaint", () => {
  it.each([
    {
      page: "whose timeline has its first contentful paint",
      timeline: true,
      hidden: false,
      act: () => {
        paint("first-paint", 40);
        paint("first-contentful-paint", 120);
      },
      painted: [120],
      next: 1,
    },
    { page: "without a paint timeline, after its next frame", timeline: false, hidden: false, act: () => vi.advanceTimersByTime(40), painted: [undefined], next: 1 },
    { page: "that paints nothing", timeline: true, hidden: false, act: () => vi.advanceTimersByTime(FIRST_PAINT_WAIT_MS), painted: [], next: 1 },
    { page: "that paints nothing before the wait ends", timeline: true, hidden: false, act: () => vi.advanceTimersByTime(FIRST_PAINT_WAIT_MS - 1), painted: [], next: 0 },
    { page: "hidden", timeline: true, hidden: true, act: () => {}, painted: [], next: 1 },
    {
      page: "that paints after the wait",
      timeline: true,
      hidden: false,
      act: () => {
        vi.advanceTimersByTime(FIRST_PAINT_WAIT_MS);
        paint("first-contentful-paint", 1500);
      },
      painted: [1500],
      next: 1,
    },
  ])("in a page $page: the paint reported $painted, the interface started $next time(s)", ({ timeline, hidden, act, painted, next }) => {
    vi.stubGlobal("PerformanceObserver", timeline ? TimelineObserver : class extends TimelineObserver { static supportedEntryTypes: string[] = [] });
    vi.spyOn(document, "visibilityState", "get").mockReturnValue(hidden ? "hidden" : "visible");
    const seen: Array<number | undefined> = [];
    let started = 0;
    afterFirstPaint((at) => seen.push(at), () => started++);
    act();
    expect(seen).toEqual(painted);
    expect(started).toBe(next);
    // Nothing runs twice afterwards.
    vi.advanceTimersByTime(2 * FIRST_PAINT_WAIT_MS);
    expect(started).toBe(next === 0 ? 1 : next);
  });
});
