import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { fakeDb } from "@/lib/agents/fake-db";
import type { LiveTranscriptEntry } from "@/lib/transcript";
import { Announcer } from "@/lib/ui/announce";
import { ActiveCallView } from "./ActiveCallView";

const live = vi.hoisted(() => ({
  client: null as unknown,
  injectorRef: { current: null as null | ((text: string) => void) },
  conversation: undefined as unknown,
  entries: [] as LiveTranscriptEntry[],
  interims: { me: "", other: "" },
  docs: [] as unknown[],
  triggers: [] as unknown[],
}));

vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => live.client }));
vi.mock("@/components/docs/PDFViewer", () => ({
  PDFViewer: (p: { files: string[]; initialFileIdx?: number; initialPage?: number }) => (
    <div data-testid="pdf-viewer" data-files={p.files.join(",")} data-file-idx={p.initialFileIdx} data-page={p.initialPage} />
  ),
}));
vi.mock("@/lib/recording", async (actual) => ({
  ...(await actual<typeof import("@/lib/recording")>()),
  useActiveCall: () => ({ teamId: "team-1", chatInjectorRef: live.injectorRef, getTranscript: () => [] }),
}));
vi.mock("@/lib/transcript", async (actual) => ({
  ...(await actual<typeof import("@/lib/transcript")>()),
  useRecapLiveTranscription: () => ({ entries: live.entries, latestInterim: live.interims, fullHistoryRef: { current: live.entries } }),
}));

let qc: QueryClient;

beforeEach(() => {
  live.entries = [];
  live.interims = { me: "", other: "" };
  live.docs = [];
  live.triggers = [];
  live.injectorRef = { current: null };
  live.conversation = undefined;
  live.client = fakeDb((q) => {
    if (q.table === "app_phone_team_settings") return { data: { forbidden_expressions: ["Refund"] } };
    if (q.table === "library") return { data: { id: "agent-1", title: "  Sales  " } };
    if (q.table === "library_phone_docs") return { data: live.docs };
    if (q.table === "app_phone_sessions") {
      if (q.op === "select") return { data: q.columns === "ai_conversation" ? null : { forbidden_triggers: live.triggers } };
      const values = q.values as { ai_conversation?: unknown };
      if (values.ai_conversation !== undefined) {
        live.conversation = values.ai_conversation;
        return {};
      }
      live.triggers = (q.values as { forbidden_triggers: unknown[] }).forbidden_triggers;
      return {};
    }
    return { error: { message: "unknown" } };
  }).client;
  qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

function view(agentId: string | null = "agent-1") {
  const ui = () => (
    <QueryClientProvider client={qc}>
      <TranslationProvider locale="en">
        <ActiveCallView sessionId="call-1" agentId={agentId} />
        <Announcer />
      </TranslationProvider>
    </QueryClientProvider>
  );
  const r = render(ui());
  return { rerender: () => r.rerender(ui()) };
}

const listed = () => screen.queryAllByTestId("transcript-entry").map((e) => [e.getAttribute("data-speaker"), e.textContent]);
const entry = (text: string, source: "me" | "other"): LiveTranscriptEntry => ({ text, source, timestamp: "2026-12-16T10:00:00Z" });

describe("ActiveCallView", () => {
  it("lists interims last but warns only of the operator's final words", async () => {
    live.entries = [entry("hello", "me"), entry("hi", "other")];
    live.interims = { me: "a refund", other: "what" };
    const v = view();
    expect(listed()).toEqual([
      ["me", "Youhello"],
      ["other", "Callerhi"],
      ["me", "Youa refund"],
      ["other", "Callerwhat"],
    ]);
    // The finished lines are the announced log; the lines still being dictated follow it.
    const log = screen.getByRole("log", { name: "Live transcript" });
    expect(within(log).getAllByTestId("transcript-entry").map((e) => e.textContent)).toEqual(["Youhello", "Callerhi"]);
    await waitFor(() => expect(screen.getByText("Sales — 0 documents")).toBeTruthy());
    expect(screen.queryByTestId("assistant-bubble")).toBeNull();

    live.entries = [...live.entries, entry("the REFUND is ready", "me")];
    live.interims = { me: "", other: "" };
    v.rerender();
    await waitFor(() => expect(live.triggers).toHaveLength(1));
    // The warning lands in the assistant's conversation, drawn bold, and is stored with the call.
    await waitFor(() => expect(screen.getByTestId("assistant-bubble").textContent).toBe('⚠️ Forbidden expression detected: "Refund"'));
    expect(screen.getByTestId("announcer").textContent).toBe('Forbidden expression detected: "Refund"');
    expect(screen.getByTestId("assistant-bubble").querySelector("strong")?.textContent).toBe("Forbidden expression detected:");
    expect(live.conversation).toEqual([
      { role: "assistant", content: '⚠️ **Forbidden expression detected:** "Refund"', timestamp: expect.any(String) },
    ]);
  });

  it.each([
    [false, "Docs"],
    [true, "Live transcript"],
  ])("documents that load later open their tab unless a tab was chosen (chosen: %s)", async (chosen, selected) => {
    const v = view();
    const tab = (name: string) => screen.getByRole("tab", { name });
    expect(tab("Live transcript").getAttribute("aria-selected")).toBe("true");
    if (chosen) fireEvent.click(tab("Live transcript"));
    live.docs = [{ doc_id: "d1", position: 0, doc: { id: "d1", title: "Pricing", file_type: "pdf", filename: "p.pdf", size: 1, num_pages: 1, status: null } }];
    await act(() => qc.invalidateQueries({ queryKey: ["agent-docs"] }));
    v.rerender();
    await waitFor(() => expect(screen.getByText("Sales — 1 documents")).toBeTruthy());
    expect(tab(selected).getAttribute("aria-selected")).toBe("true");
  });

  it("a citation chip opens the cited document of the list at the cited page", async () => {
    const doc = (id: string, position: number, file_type: string) => ({
      doc_id: id,
      position,
      doc: { id, title: id, file_type, filename: `${id}.${file_type}`, size: 1, num_pages: 9, status: null },
    });
    live.docs = [doc("d1", 0, "pdf"), doc("d2", 1, "docx"), doc("d3", 2, "pdf")];
    view();
    await waitFor(() => expect(screen.getByText("Sales — 3 documents")).toBeTruthy());
    fireEvent.click(screen.getByRole("tab", { name: "Live transcript" }));
    await waitFor(() => expect(live.injectorRef.current).toBeTruthy());
    act(() => live.injectorRef.current!("See [src:3:7] and [src:9:1]"));
    fireEvent.click(screen.getByRole("button", { name: "Doc 9, p. 1" }));
    // A document the agent does not have changes nothing.
    expect(screen.getByRole("tab", { name: "Live transcript" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Doc 3, p. 7" }));
    expect(screen.getByRole("tab", { name: "Docs" }).getAttribute("aria-selected")).toBe("true");
    // The agent's PDF files in the viewer, opened at the third document and the cited page.
    const viewer = await screen.findByTestId("pdf-viewer");
    expect(["files", "file-idx", "page"].map((k) => viewer.getAttribute(`data-${k}`))).toEqual(["d1,d3", "1", "7"]);
  });

  it("without an agent shows only the transcript tab and the default title", () => {
    view(null);
    expect(screen.queryAllByRole("tab").map((t) => t.textContent)).toEqual(["Live transcript"]);
    expect(screen.getByText("Agent — 0 documents")).toBeTruthy();
  });
});
