import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { TranslationProvider } from "@/i18n";
import { fakeDb } from "@/lib/agents/fake-db";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM, type PhoneAgentForm } from "@/lib/callscript/prompt";
import type { CallDetails } from "@/lib/pastcall";
import { toast } from "@/lib/ui/toast";
import { PostCallDashboard } from "./PostCallDashboard";

const db = vi.hoisted(() => ({ client: null as unknown, agent: null as null | Partial<PhoneAgentForm> }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db.client }));
vi.mock("@/lib/teams", async (real) => ({
  ...(await real<typeof import("@/lib/teams")>()),
  useAppProps: () => ({ appProps: { orgUuid: "org", userId: "u", queryKey: ["phone", "org", "u"] }, isLoading: false }),
}));
db.client = fakeDb((q) =>
  q.table === "library" && db.agent ? { data: { id: "agent-1", prompt: buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, ...db.agent }) } } : { data: null },
).client;

const writeText = vi.fn(async (_: string) => {});
Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });

afterEach(() => {
  db.agent = null;
  writeText.mockReset();
  vi.useRealTimers();
});

function call(over: Partial<CallDetails> = {}): CallDetails {
  return {
    id: "c1",
    direction: "outbound",
    from_number: "",
    to_number: "",
    created_at: new Date().toISOString(),
    duration: 125,
    transcription: [{ text: "bonjour", track: "outbound" }],
    speech_analytics: null,
    summary: null,
    agent_id: null,
    forbidden_triggers: null,
    ...over,
  } as CallDetails;
}

function show(c: CallDetails, locale: "en" | "fr" = "en") {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={qc}>
      <TranslationProvider locale={locale}>
        <TooltipProvider>
          <PostCallDashboard call={c} contactName="Unknown" />
        </TooltipProvider>
      </TranslationProvider>
    </QueryClientProvider>,
  );
}

const cards = () => screen.queryAllByRole("heading", { level: 3 }).map((h) => h.textContent);
const analysis = { summary: "S", customer_email: "E", positive_points: ["p"], negative_points: [] };

describe("PostCallDashboard", () => {
  it("shows the stored analysis: summary, e-mail, what went well, and no empty panel", () => {
    show(call({ speech_analytics: analysis, summary: "older" }));
    expect(cards()).toEqual(["AI summary", "Customer email", "What went well"]);
    expect(screen.getByTestId("card-ai-summary").textContent).toContain("S");
    expect(screen.getByTestId("card-went-well").querySelectorAll("li")).toHaveLength(1);
    expect(screen.getByTestId("call-when").textContent).toMatch(/ • 2m 5s$/);
  });

  it.each([
    ["a fresh call without analysis", call(), ["Analyzing call…"]],
    ["an old call without analysis", call({ created_at: "2026-01-01T10:00:00Z" }), ["The analysis of this call is not available."]],
    ["an earlier summary", call({ summary: "older", transcription: [] }), ["Summary"]],
    ["only what to improve", call({ speech_analytics: { ...analysis, summary: "", customer_email: null, positive_points: [], negative_points: ["n"] } }), ["What to improve"]],
  ])("%s", (_, c, expected) => {
    show(c);
    expect(cards()).toEqual(expected);
  });

  it("turns the pending card into the unavailable one when the analysis can no longer come", async () => {
    vi.useFakeTimers();
    const ended = Date.now() - 60_000 - 299_000;
    show(call({ created_at: new Date(ended).toISOString(), duration: 60 }));
    expect(cards()).toEqual(["Analyzing call…"]);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(cards()).toEqual(["The analysis of this call is not available."]);
  });

  it("follows the agent's switches and lists its objectives and steps", async () => {
    db.agent = {
      dashboardSummary: false,
      dashboardSpeech: false,
      objectives: ["Book a demo"],
      steps: [{ name: "Greet", description: "Say hello" }, { name: "Close", description: "" }],
    };
    show(call({ agent_id: "agent-1", speech_analytics: analysis, summary: "older" }));
    await waitFor(() => expect(cards()).toEqual(["Customer email", "Objectives", "Steps"]));
    expect(screen.getByTestId("card-steps").textContent).toBe("StepsGreetSay helloClose");
  });

  it("lists the warnings in French with their time of day", () => {
    const at = new Date(2026, 2, 5, 14, 5, 9).toISOString();
    show(call({ forbidden_triggers: [{ expression: "remboursement", detected_at: at }] }), "fr");
    expect(screen.getByTestId("warning-row").textContent).toBe("Détecté — « remboursement »14:05:09");
  });

  it("marks only the last card copied, for its full 1.5 s, and says when the clipboard refuses", async () => {
    vi.useFakeTimers();
    show(call({ speech_analytics: analysis }));
    const summary = screen.getByRole("button", { name: "Copy summary" });
    const email = screen.getByRole("button", { name: "Copy email" });
    await act(async () => fireEvent.click(summary));
    await act(async () => vi.advanceTimersByTime(1000));
    await act(async () => fireEvent.click(email));
    expect(writeText.mock.calls).toEqual([["S"], ["E"]]);
    expect([summary.dataset.copied, email.dataset.copied]).toEqual(["false", "true"]);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(email.dataset.copied).toBe("true");
    await act(async () => vi.advanceTimersByTime(500));
    expect(email.dataset.copied).toBe("false");

    const failed = vi.spyOn(toast, "error").mockImplementation(() => 0);
    vi.spyOn(console, "error").mockImplementation(() => {});
    writeText.mockRejectedValueOnce(new Error("denied"));
    await act(async () => fireEvent.click(summary));
    expect(failed).toHaveBeenCalledWith("Could not copy to clipboard");
    expect(summary.dataset.copied).toBe("false");
  });
});
