import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eqOf, fakeDb, type FakeDb, type RecordedQuery } from "@/lib/agents/fake-db";
import { findForbidden, forbiddenWarning, operatorText, type DetectorSegment } from "./detector";
import { useForbiddenExpressionDetector } from "./useForbiddenExpressionDetector";
import { RECORDING_LANGUAGE_KEY, readRecordingLanguage, useRecordingLanguage } from "./useRecordingLanguage";

const db = vi.hoisted(() => ({ client: null as unknown }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db.client }));

const me = (content: string): DetectorSegment => ({ content, track: "outbound" });
const other = (content: string): DetectorSegment => ({ content, track: "inbound" });

describe("matching forbidden expressions", () => {
  it.each<[string, string[], DetectorSegment[], string[]]>([
    ["any case, inside longer words", ["Refund"], [me("the REFUND is"), me("no refunds")], ["Refund"]],
    ["never the other party", ["Refund"], [other("a refund please")], []],
    ["no accent folding", ["réduction"], [me("une reduction")], []],
    ["apostrophes as written", ["you'll get"], [me("you’ll get it")], []],
    ["across two segments joined by one blank", ["full refund"], [me("a full"), other("what"), me("refund")], ["full refund"]],
    ["not across two blanks", ["full  refund"], [me("a full"), me("refund")], []],
    ["blank entries never", ["   ", ""], [me("anything   at all")], []],
    ["both spellings of a doubled entry", ["refund", "Refund"], [me("refund")], ["refund", "Refund"]],
    ["trimmed entries, once", [" Refund ", "Refund"], [me("refund")], ["Refund"]],
  ])("%s", (_, list, segments, hits) => {
    expect(findForbidden(operatorText(segments), list, new Set())).toEqual(hits);
  });

  it("warns with the label in bold and the expression in straight quotes", () => {
    expect(forbiddenWarning("Forbidden expression detected", "Refund")).toBe('⚠️ **Forbidden expression detected:** "Refund"');
  });

  it("skips what was already detected", () => {
    expect(findForbidden("refund and discount", ["Refund", "discount"], new Set(["Refund"]))).toEqual(["discount"]);
  });
});

describe("useForbiddenExpressionDetector", () => {
  let fake: FakeDb;
  let rows: Record<string, { forbidden_triggers: unknown }>;
  let readFails: boolean;

  beforeEach(() => {
    readFails = false;
    rows = { "call-1": { forbidden_triggers: [] }, "call-2": { forbidden_triggers: "garbage" } };
    fake = fakeDb(async (q: RecordedQuery) => {
      if (q.table === "app_phone_team_settings") return { data: { forbidden_expressions: ["Refund", "discount"] } };
      const id = String(eqOf(q, "id"));
      if (q.op === "select") return readFails ? { error: { message: "read refused" } } : { data: rows[id] ?? null };
      if (q.op === "update") {
        rows[id] = { ...rows[id]!, ...(q.values as object) } as never;
        return {};
      }
      return { error: { message: "unexpected" } };
    });
    db.client = fake.client;
  });

  afterEach(() => vi.restoreAllMocks());

  function detect(initial: { callId: string; segments: DetectorSegment[] }) {
    const onDetect = vi.fn();
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
    const hook = renderHook(
      (p: { callId: string; segments: DetectorSegment[] }) =>
        useForbiddenExpressionDetector({ teamId: "team-1", callId: p.callId, segments: p.segments, enabled: true, onDetect }),
      { wrapper, initialProps: initial },
    );
    return { hook, onDetect };
  }

  const triggers = (id: string) => rows[id]!.forbidden_triggers as Array<{ expression: string; detected_at: string }>;

  it("alerts once per call and appends one trigger; the other party never triggers", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    const { hook, onDetect } = detect({ callId: "call-1", segments: [other("refund me now")] });
    await waitFor(() => expect(fake.queries.some((q) => q.table === "app_phone_team_settings")).toBe(true));
    await act(async () => {});
    expect(onDetect).not.toHaveBeenCalled();

    const said = [other("refund me now"), me("the REFUND is ready")];
    hook.rerender({ callId: "call-1", segments: said });
    await waitFor(() => expect(triggers("call-1")).toHaveLength(1));
    expect(onDetect.mock.calls).toEqual([["Refund"]]);
    expect(triggers("call-1")[0]).toEqual({ expression: "Refund", detected_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT/) });

    hook.rerender({ callId: "call-1", segments: [...said, me("the refund, again")] });
    await act(async () => {});
    expect(onDetect).toHaveBeenCalledTimes(1);
    expect(triggers("call-1")).toHaveLength(1);

    // A new call alerts again; two hits of one scan are both kept, in order, over a non-array.
    hook.rerender({ callId: "call-2", segments: [me("a refund with a discount")] });
    await waitFor(() => expect(triggers("call-2")).toHaveLength(2));
    expect(triggers("call-2").map((t) => t.expression)).toEqual(["Refund", "discount"]);
    expect(onDetect).toHaveBeenCalledTimes(3);
  });

  it("a failed read is logged and writes nothing, the alert still shows", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    readFails = true;
    const { onDetect } = detect({ callId: "call-1", segments: [me("refund")] });
    await waitFor(() => expect(error).toHaveBeenCalledWith("[useForbiddenExpressionDetector] read failed", "read refused"));
    expect(onDetect).toHaveBeenCalledWith("Refund");
    expect(fake.queries.filter((q) => q.op === "update")).toHaveLength(0);
  });
});

describe("useRecordingLanguage", () => {
  afterEach(() => localStorage.clear());

  it.each([
    [null, "fr"],
    ["en", "en"],
    ["ar", "ar"],
    ["it", "fr"],
    ["EN", "fr"],
  ])("stored %s reads as %s", (stored, code) => {
    if (stored !== null) localStorage.setItem(RECORDING_LANGUAGE_KEY, stored);
    expect(readRecordingLanguage()).toBe(code);
  });

  it("keeps a choice in storage and takes over another window's valid change", () => {
    const { result } = renderHook(() => useRecordingLanguage());
    expect(result.current.language).toBe("fr");
    act(() => result.current.setLanguage("de"));
    expect(result.current.language).toBe("de");
    expect(localStorage.getItem(RECORDING_LANGUAGE_KEY)).toBe("de");
    const fromElsewhere = (newValue: string, key = RECORDING_LANGUAGE_KEY) =>
      act(() => void window.dispatchEvent(new StorageEvent("storage", { key, newValue })));
    fromElsewhere("es");
    expect(result.current.language).toBe("es");
    fromElsewhere("it");
    fromElsewhere("en", "other-key");
    expect(result.current.language).toBe("es");
  });
});
