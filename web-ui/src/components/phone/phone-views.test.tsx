import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { fakeDb } from "@/lib/agents/fake-db";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM } from "@/lib/callscript/prompt";
import { AgentStepsList } from "./AgentStepsList";
import { TranscriptionList } from "./TranscriptionList";

const db = vi.hoisted(() => ({ client: null as unknown, operatorOnly: false }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db.client }));

db.client = fakeDb((q) => {
  if (q.table === "library")
    return {
      data: {
        prompt: buildPhonePrompt({
          ...EMPTY_PHONE_AGENT_FORM,
          steps: [
            { name: "Greet", description: "Say hello" },
            { name: "", description: "" },
            { name: "Close", description: "" },
          ],
        }),
      },
    };
  if (q.table === "app_phone_team_settings") return { data: { transcript_operator_only: db.operatorOnly } };
  return { error: { message: "unknown table" } };
}).client;

function show(ui: ReactNode, locale: "en" | "fr" = "en") {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={qc}>
      <TranslationProvider locale={locale}>{ui}</TranslationProvider>
    </QueryClientProvider>,
  );
}

const states = () => screen.queryAllByTestId("agent-step").map((e) => e.getAttribute("data-state"));

describe("AgentStepsList", () => {
  it("says when the call has no agent", () => {
    show(<AgentStepsList agentId={null} currentStepIndex={0} />, "fr");
    expect(screen.getByText("Aucun agent associé à cet appel.")).toBeTruthy();
  });

  it.each([
    [1, ["done", "current", "pending"]],
    [0, ["current", "pending", "pending"]],
    [null, ["pending", "pending", "pending"]],
  ])("with the current index %s marks %j", async (index, expected) => {
    show(<AgentStepsList agentId="agent-1" currentStepIndex={index} showTitle />);
    await waitFor(() => expect(states()).toEqual(expected));
    expect(screen.getByText("Call steps")).toBeTruthy();
    expect(screen.getByText("2. (unnamed step)")).toBeTruthy();
    expect(screen.getByText("Say hello")).toBeTruthy();
  });
});

describe("TranscriptionList", () => {
  const segments = [
    { role: "agent", content: "bonjour", track: "outbound" as const },
    { role: "client", content: "oui", track: "inbound" as const },
  ];
  const shown = () => screen.queryAllByTestId("transcript-entry").map((e) => [e.getAttribute("data-speaker"), e.textContent]);

  it("labels the operator You and the other party by name or Other", () => {
    const { unmount } = show(<TranscriptionList segments={segments} calleeDisplayName="Caller" />);
    expect(shown()).toEqual([
      ["me", "Youbonjour"],
      ["other", "Calleroui"],
    ]);
    unmount();
    show(<TranscriptionList segments={segments} calleeDisplayName="" />);
    expect(shown()[1]).toEqual(["other", "Otheroui"]);
  });

  it("shows only the operator for a team that asks so, and the empty text without segments", async () => {
    db.operatorOnly = true;
    const { unmount } = show(<TranscriptionList segments={segments} calleeDisplayName="Caller" teamId="team-1" />);
    await waitFor(() => expect(shown()).toEqual([["me", "Youbonjour"]]));
    unmount();
    db.operatorOnly = false;
    show(<TranscriptionList segments={[]} />);
    expect(screen.getByText("No transcription available for this call.")).toBeTruthy();
  });
});
