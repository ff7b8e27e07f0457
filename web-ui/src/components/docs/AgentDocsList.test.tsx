import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { fakeDb } from "@/lib/agents/fake-db";
import { toast } from "@/lib/ui/toast";
import { AgentDocsList } from "./AgentDocsList";

const state = vi.hoisted(() => ({
  client: null as unknown,
  rows: [] as unknown[],
  posted: [] as string[],
}));

vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => state.client }));
vi.mock("@/lib/api/client", async (actual) => ({
  ...(await actual<typeof import("@/lib/api/client")>()),
  apiRequest: async (path: string, init?: RequestInit) => {
    state.posted.push(`${init?.method ?? "GET"} ${path}`);
    return {};
  },
}));
vi.mock("./PDFViewer", () => ({
  PDFViewer: (p: { files: string[]; initialFileIdx?: number }) => <div data-testid="pdf-viewer" data-files={p.files.join(",")} data-file-idx={p.initialFileIdx} />,
}));

const PROCESSING = { step: "extract", status: "processing", progress: 10, message: "" };
const FAILED = { step: "extract", status: "failed", progress: 0, message: "" };
const READY = { step: "version_check", status: "completed", progress: 100, message: "" };

function row(id: string, position: number, file_type: string, status: unknown) {
  return { doc_id: id, position, doc: { id, title: id, file_type, filename: `${id}.${file_type}`, size: 1, num_pages: 3, status } };
}

let qc: QueryClient;

beforeEach(() => {
  state.rows = [];
  state.posted = [];
  state.client = fakeDb((q) => (q.table === "library_phone_docs" ? { data: state.rows } : { error: { message: "unknown" } })).client;
  qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
});

function show(props: { isInCall?: boolean } = {}) {
  return render(
    <QueryClientProvider client={qc}>
      <TranslationProvider locale="en">
        <AgentDocsList agentId="agent-1" {...props} />
      </TranslationProvider>
    </QueryClientProvider>,
  );
}

const banner = () => screen.queryByTestId("docs-status-banner");

describe("AgentDocsList", () => {
  it("outside a call, Retry asks the cloud again for the failed documents only", async () => {
    state.rows = [row("p1", 0, "pdf", READY), row("f1", 1, "pdf", FAILED), row("w1", 2, "pdf", PROCESSING), row("f2", 3, "docx", FAILED)];
    show();
    await waitFor(() => expect(banner()).toBeTruthy());
    expect(banner()!.textContent).toContain("Processing 1 document…");
    expect(banner()!.textContent).toContain("2 Failed to process document");
    const reloads = vi.spyOn(qc, "invalidateQueries");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(reloads).toHaveBeenCalledWith({ queryKey: ["agent-docs"] }));
    expect(state.posted.sort()).toEqual(["POST /api/halvo/docs/f1/reprocess", "POST /api/halvo/docs/f2/reprocess"]);
    // The agent's PDF files are the viewer's list, opened at the first document.
    expect(screen.getByTestId("pdf-viewer").getAttribute("data-files")).toBe("p1,f1,w1");
  });

  it("with only processing documents, Retry reloads and sends nothing; during a call there is no banner", async () => {
    state.rows = [row("w1", 0, "pdf", PROCESSING), row("w2", 1, "pdf", PROCESSING)];
    const view = show();
    await waitFor(() => expect(banner()?.textContent).toContain("Processing 2 documents…"));
    const reloads = vi.spyOn(qc, "invalidateQueries");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(reloads).toHaveBeenCalledWith({ queryKey: ["agent-docs"] });
    expect(state.posted).toEqual([]);
    view.unmount();
    show({ isInCall: true });
    await screen.findByTestId("pdf-viewer");
    expect(banner()).toBeNull();
  });

  it("announces once that all documents are ready when the last one finishes", async () => {
    const success = vi.spyOn(toast, "success");
    state.rows = [row("w1", 0, "pdf", PROCESSING), row("p1", 1, "pdf", READY)];
    show();
    await waitFor(() => expect(banner()).toBeTruthy());
    state.rows = [row("w1", 0, "pdf", READY), row("p1", 1, "pdf", READY)];
    await act(() => qc.invalidateQueries({ queryKey: ["agent-docs"] }));
    await waitFor(() => expect(banner()).toBeNull());
    await act(() => qc.invalidateQueries({ queryKey: ["agent-docs"] }));
    expect(success.mock.calls).toEqual([["All documents ready"]]);
  });

  it.each([
    [null, "No agent attached to this call."],
    ["agent-1", "No documents attached to this agent."],
  ])("agent %s without documents: %s", async (agentId, text) => {
    render(
      <QueryClientProvider client={qc}>
        <TranslationProvider locale="en">
          <AgentDocsList agentId={agentId} />
        </TranslationProvider>
      </QueryClientProvider>,
    );
    await screen.findByText(text);
  });
});
