import { describe, expect, it } from "vitest";
import { applyHealth, INITIAL_RECAP_HEALTH, worstHealth, type RecapHealth } from "./health";
import { DISPLAY_LIMIT, HISTORY_LIMIT, TranscriptStore, continues } from "./store";

const ID = "call-1";
const NOW = new Date("2026-12-16T10:00:00.000Z");
const store = () => new TranscriptStore(() => NOW);

describe("continuation of partial texts", () => {
  const twenty = "abcdefghijKLMNOPQRST";
  it.each([
    ["empty previous interim", "", "anything", true],
    ["extension", "bonjour", "bonjour madame", true],
    ["shares 10 of 20 characters (max(8, 10))", twenty, "abcdefghij-other", true],
    ["shares only 9 of 20", twenty, "abcdefghi-other", false],
    ["short interim needs 8 in common", "abcdefgx", "abcdefgy", false],
    ["short interim with 8 in common", "abcdefgh-x", "abcdefgh-y", true],
  ])("%s", (_name, previous, next, expected) => {
    expect(continues(previous, next)).toBe(expected);
  });
});

describe("the transcript store", () => {
  it("replaces a revised partial and commits one that starts a new phrase", () => {
    const s = store();
    s.update("abcdefghijKLMNOPQRST", false, "t1", "me", ID);
    s.update("abcdefghij-revised", false, "t2", "me", ID);
    expect(s.entries(ID)).toEqual([]);
    expect(s.latestInterimByRecap[ID]).toEqual({ me: "abcdefghij-revised", other: "" });
    s.update("a new phrase", false, "t3", "me", ID);
    expect(s.entries(ID)).toEqual([{ text: "abcdefghij-revised", timestamp: "t2", source: "me" }]);
    expect(s.latestInterimByRecap[ID].me).toBe("a new phrase");
  });

  it("gives one entry for growing partials closed by a final, per track", () => {
    const s = store();
    s.update("bon", false, "t1", "me", ID);
    s.update("oui", false, "t1", "other", ID);
    s.update("bonjour", false, "t2", "me", ID);
    s.update("bonjour madame", true, "t3", "me", ID);
    expect(s.entries(ID)).toEqual([{ text: "bonjour madame", timestamp: "t3", source: "me" }]);
    expect(s.latestInterimByRecap[ID]).toEqual({ me: "", other: "oui" });
  });

  it("flushes pending partials, me first, with the current time when they carry none", () => {
    const s = store();
    s.update("still talking", false, "", "other", ID);
    s.update("", false, "t1", "me", ID);
    s.flushInterim(ID);
    expect(s.entries(ID)).toEqual([{ text: "still talking", timestamp: NOW.toISOString(), source: "other" }]);
    expect(s.latestInterimByRecap[ID]).toEqual({ me: "", other: "" });
    s.flushInterim(ID);
    expect(s.history(ID)).toHaveLength(1);
  });

  it("keeps 50 entries for display and the whole history, and the last 5000 characters of a text", () => {
    const s = store();
    for (let i = 0; i < DISPLAY_LIMIT + 1; i++) s.update(`line ${i}`, true, `t${i}`, "me", ID);
    expect(s.entries(ID)).toHaveLength(DISPLAY_LIMIT);
    expect(s.entries(ID)[0].text).toBe("line 1");
    expect(s.history(ID)).toHaveLength(DISPLAY_LIMIT + 1);
    expect(s.history(ID)[0].text).toBe("line 0");
    const long = "x".repeat(1000) + "y".repeat(5000);
    s.update(long, true, "t", "other", ID);
    expect(s.history(ID).at(-1)!.text).toBe("y".repeat(5000));
    for (let i = 0; i < HISTORY_LIMIT; i++) s.update(`more ${i}`, true, "t", "me", ID);
    expect(s.history(ID)).toHaveLength(HISTORY_LIMIT);
    expect(s.history(ID)[0].text).toBe("more 0");
  });

  it("files messages without a meeting id under the empty key only", () => {
    const s = store();
    s.update("assistant mic", true, "t", "me", null);
    expect(s.entries("")).toHaveLength(1);
    expect(s.entries(ID)).toEqual([]);
  });

  it("changes the displayed lists and not the history reference when appending", () => {
    const s = store();
    const ref = s.fullHistoryByRecapRef;
    const before = s.entriesByRecap;
    s.update("a", true, "t", "me", ID);
    expect(s.entriesByRecap).not.toBe(before);
    expect(s.fullHistoryByRecapRef).toBe(ref);
  });
});

describe("channel health", () => {
  it("keeps the capture's recoverable flag through a stream update and clears it on ok", () => {
    let h: RecapHealth = applyHealth(INITIAL_RECAP_HEALTH, { channel: "mic", kind: "capture", state: "stalled", detail: "no data", recoverable: true }, 1);
    h = applyHealth(h, { channel: "mic", kind: "stream", state: "reconnecting", detail: null }, 2);
    expect(h.mic).toEqual({ capture: "stalled", stream: "reconnecting", detail: null, ts: 2, recoverable: true });
    h = applyHealth(h, { channel: "mic", kind: "stream", state: "ok", detail: null }, 3);
    expect(h.mic.recoverable).toBe(false);
    expect(h.system).toBe(INITIAL_RECAP_HEALTH.system);
  });

  it.each([
    [["ok", "ok", "ok", "ok"], "ok"],
    [["ok", "reconnecting", "stalled", "ok"], "stalled"],
    [["ok", "low_audio", "ok", "connecting"], "connecting"],
    [["failed", "ok", "ok", "reconnecting"], "failed"],
  ])("the worst of %j is %s", (states, worst) => {
    const [mc, ms, sc, ss] = states as Array<never>;
    const h = {
      mic: { ...INITIAL_RECAP_HEALTH.mic, capture: mc, stream: ms },
      system: { ...INITIAL_RECAP_HEALTH.system, capture: sc, stream: ss },
    };
    expect(worstHealth(h)).toBe(worst);
  });
});
