import { describe, expect, it } from "vitest";
import { formatCallTime, formatDuration, getDateLocale, isFailedCall } from "./call";

describe("call formatting", () => {
  it.each([
    ["no-answer", 12, true],
    ["busy", 30, true],
    ["failed", undefined, true],
    ["canceled", 5, true],
    ["completed", 0, false],
    ["in-progress", undefined, false],
    ["ringing", undefined, true],
    ["ringing", 0, true],
    ["ringing", 8, false],
    [null, null, true],
  ] as const)("isFailedCall(%s, %s) is %s", (status, duration, failed) => {
    expect(isFailedCall(status, duration)).toBe(failed);
  });

  it.each([
    [0, "0s"],
    [45, "45s"],
    [60, "1m 0s"],
    [125, "2m 5s"],
    [3725, "62m 5s"],
  ])("formatDuration(%i) is %s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it("reads the time of day in the interface language's pattern", () => {
    const afternoon = new Date(2026, 11, 16, 14, 5).toISOString();
    expect(formatCallTime(afternoon, getDateLocale("fr"), true)).toBe("14:05");
    expect(formatCallTime(afternoon, getDateLocale("en"), false)).toBe("2:05 PM");
    expect(getDateLocale("en")).toBeUndefined();
    expect(formatCallTime("not a time", undefined, false)).toBe("");
  });
});
