import { describe, expect, it } from "vitest";
import { admitSignal } from "./signalKeys";

describe("admitSignal", () => {
  it.each([
    ["the same call id within 10 s counts once", [["X", 1_000], ["X", 9_000]], [true, false]],
    ["the same call id after 10 s counts again", [["X", 1_000], ["X", 11_001]], [true, true]],
    ["different call ids both count", [["X", 1_000], ["Y", 1_500]], [true, true]],
    ["id-less signals in one 5 s slot count once", [[null, 5_000], [null, 9_999]], [true, false]],
    ["an id-less signal 6 s after another is new", [[null, 5_000], [null, 11_000]], [true, true]],
  ] as [string, [string | null, number][], boolean[]][])("%s", (_, signals, want) => {
    const keys = new Map<string, number>();
    expect(signals.map(([id, at]) => admitSignal(keys, id, at))).toEqual(want);
  });
});
