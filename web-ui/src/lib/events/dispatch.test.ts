import { describe, expect, it, vi } from "vitest";
import { dispatchEvent, summaryPreview } from "./dispatch";
import { reconnectDelay } from "./socket";

describe("reconnectDelay", () => {
  it.each([
    [0, 3_000],
    [1, 6_000],
    [2, 12_000],
    [3, 24_000],
    [4, 30_000],
    [9, 30_000],
  ])("attempt %i waits %i ms plus up to one second", (n, base) => {
    expect(reconnectDelay(n, () => 0)).toBe(base);
    expect(reconnectDelay(n, () => 0.999)).toBeCloseTo(base + 999, 0);
  });
});

describe("dispatchEvent", () => {
  it("fills the defaults of a transcription and a stream health", () => {
    const onTranscriptionUpdate = vi.fn();
    const onRecapStreamHealth = vi.fn();
    vi.spyOn(console, "log").mockImplementation(() => {});
    dispatchEvent({ type: "transcription_update", text: "hi", source: "system", recap_id: 7, timestamp: "t" }, { onTranscriptionUpdate });
    dispatchEvent({ type: "transcription_update", source: "other", recap_id: "r1", is_final: false, timestamp: "t" }, { onTranscriptionUpdate });
    expect(onTranscriptionUpdate.mock.calls).toEqual([
      ["hi", true, "t", "me", null],
      ["", false, "t", "other", "r1"],
    ]);
    for (const m of [
      { channel: "system", state: "low_audio" },
      { state: "stalled", detail: "no audio" },
      { channel: "x", detail: 5 },
    ])
      dispatchEvent({ type: "recap_stream_health", ...m }, { onRecapStreamHealth });
    expect(onRecapStreamHealth.mock.calls).toEqual([
      ["system", "ok", null],
      ["mic", "stalled", "no audio"],
      ["mic", "ok", null],
    ]);
  });

  it("ignores messages without their required fields and keeps empty chunks", () => {
    const cb = { onNotification: vi.fn(), onSequenceChunk: vi.fn(), onSequenceDone: vi.fn(), onNewSequence: vi.fn() };
    dispatchEvent({ type: "notification", title: "T" }, cb);
    dispatchEvent({ type: "notification", title: "T", message: "M" }, cb);
    dispatchEvent({ type: "sequence_chunk", sequence_id: "s" }, cb);
    dispatchEvent({ type: "sequence_chunk", sequence_id: "s", chunk: "" }, cb);
    dispatchEvent({ type: "sequence_done", sequence_id: "s" }, cb);
    dispatchEvent({ type: "new_sequence", sequence_id: "s", message: "" }, cb);
    dispatchEvent({ type: "chat_chunk", content: "x" }, cb);
    expect(cb.onNotification.mock.calls).toEqual([[{ title: "T", message: "M", level: "info" }]]);
    expect(cb.onSequenceChunk.mock.calls).toEqual([[{ sequence_id: "s", chunk: "" }]]);
    expect(cb.onSequenceDone).not.toHaveBeenCalled();
    expect(cb.onNewSequence).not.toHaveBeenCalled();
  });

  it("reads canvas slides and approvals with their defaults", () => {
    const cb = { onCanvasAddSlide: vi.fn(), onCanvasNavigate: vi.fn(), onTerminalApprovalRequest: vi.fn() };
    dispatchEvent({ type: "canvas_add_slide", slide: null }, cb);
    dispatchEvent({ type: "canvas_add_slide", slide: { title: "A", content: "c" }, index: 2 }, cb);
    dispatchEvent({ type: "canvas_navigate", slide: "3" }, cb);
    dispatchEvent({ type: "terminal_approval_request", approval_id: "a", command: "ls", args: { origin: "tunnel" } }, cb);
    dispatchEvent({ type: "terminal_approval_request", approval_id: "b", command: "ls" }, cb);
    expect(cb.onCanvasAddSlide.mock.calls).toEqual([
      [{ title: "", content: "", layout: "default" }, 0],
      [{ title: "A", content: "c", layout: "default" }, 2],
    ]);
    expect(cb.onCanvasNavigate.mock.calls).toEqual([[0]]);
    expect(cb.onTerminalApprovalRequest.mock.calls.map((c) => c[0].origin)).toEqual(["tunnel", "local"]);
  });

  it("cuts a fired task's summary at 100 characters", () => {
    expect(summaryPreview("a".repeat(100))).toBe("a".repeat(100));
    expect(summaryPreview("a".repeat(101))).toBe(`${"a".repeat(100)}...`);
  });
});
