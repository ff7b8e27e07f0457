import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { PhoneProvider, usePhoneContext } from "@/app/PhoneProvider";
import { TranslationProvider } from "@/i18n";
import { fakeDb, type Answer } from "@/lib/agents/fake-db";
import { CallHistory } from "./CallHistory";

const db = vi.hoisted(() => ({ client: null as unknown }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db.client }));

const appProps = { orgUuid: "org-1", userId: "user-1", queryKey: ["phone", "org-1", "user-1"] as const };
const at = (h: number, m: number) => new Date(2026, 11, 16, h, m).toISOString();

function Selected() {
  const { selectedPastCallId, selectedPastCallTeamId } = usePhoneContext();
  return <output data-testid="selected">{`${selectedPastCallId} ${selectedPastCallTeamId}`}</output>;
}

function show(answer: Answer | null) {
  db.client = answer ? fakeDb(() => answer).client : null;
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={qc}>
      <TranslationProvider locale="en">
        <PhoneProvider>
          <CallHistory appProps={appProps} />
          <Selected />
        </PhoneProvider>
      </TranslationProvider>
    </QueryClientProvider>,
  );
}

describe("CallHistory", () => {
  it("details each call by its status, and selects the chosen one with its team", async () => {
    const row = (id: string, status: string, duration: number | null, team_id: string | null = null) => ({
      id,
      status,
      duration,
      team_id,
      direction: "outbound",
      to_number: `+${id}`,
      created_at: at(14, 5),
    });
    show({
      data: [row("1", "no-answer", 12), row("2", "ringing", null), row("3", "completed", 0), row("4", "completed", 61, "team-9"), row("5", "canceled", 3)],
      count: 5,
    });
    const rows = await screen.findAllByTestId("call-history-row");
    expect(screen.getAllByTestId("call-history-details").map((d) => d.textContent)).toEqual([
      "No answer • 2:05 PM",
      "No answer • 2:05 PM",
      "2:05 PM",
      "1m 1s • 2:05 PM",
      "Canceled • 2:05 PM",
    ]);
    fireEvent.click(rows[3]!);
    expect(screen.getByTestId("selected").textContent).toBe("4 team-9");
    expect(rows.map((r) => r.getAttribute("aria-current"))).toEqual([null, null, null, "true", null]);
  });

  it.each([
    ["no calls", { data: [], count: 0 }],
    ["a failed first page", { error: { message: "boom" } }],
  ])("shows the empty state for %s", async (_, answer) => {
    show(answer);
    expect((await screen.findByTestId("call-history-empty")).textContent).toContain("No calls yet");
  });

  it("reads as loading while the database client is not ready yet", () => {
    show(null);
    expect(screen.getByText("Loading call history…")).toBeTruthy();
    expect(screen.queryByTestId("call-history-empty")).toBeNull();
  });
});
