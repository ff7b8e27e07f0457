import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble } from "../../../e2e/bridge-double";
import { UIContext, type UIContextValue } from "@/app/contexts";
import { TooltipProvider } from "@/components/ui/tooltip";
import { TranslationProvider } from "@/i18n";
import { MediaProvider, useMediaActions } from "@/lib/transcript";
import { ActiveCallPill, formatElapsed } from "./ActiveCallPill";

const call = { isRecording: true, startedAt: 0 as number | null, stop: vi.fn(), agentId: null, currentStepIndex: 0 };
vi.mock("@/lib/recording", () => ({ useActiveCall: () => call }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => null }));

let actions: ReturnType<typeof useMediaActions>;
function Grab() {
  actions = useMediaActions();
  return null;
}

function renderPill(collapsed = false) {
  const ui = { sidebarCollapsed: collapsed } as UIContextValue;
  return render(
    <QueryClientProvider client={new QueryClient()}>
      <TranslationProvider locale="en">
        <MediaProvider>
          <UIContext.Provider value={ui}>
            <TooltipProvider>
              <Grab />
              <ActiveCallPill />
            </TooltipProvider>
          </UIContext.Provider>
        </MediaProvider>
      </TranslationProvider>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2026-12-16T10:00:00Z"));
  call.isRecording = true;
  call.startedAt = Date.now() - 3725_000;
  call.stop.mockReset();
  delete (window as any).__HALVO_PHONE__;
});
afterEach(() => vi.useRealTimers());

describe("the running call in the side bar", () => {
  it.each([
    [0, "00:00"],
    [425, "07:05"],
    [3725, "62:05"],
    [6000 * 60 + 1, "6000:01"],
    [-3, "00:00"],
  ])("%i s read %s", (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });

  it("counts from the start every half second and stops the call", () => {
    renderPill();
    expect(screen.getByText("Listening")).toBeTruthy();
    expect(screen.getByTestId("call-elapsed").textContent).toBe("62:05");
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByTestId("call-elapsed").textContent).toBe("62:06");
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(call.stop).toHaveBeenCalledTimes(1);
  });

  it("shows the worst health of both channels: capture stalled beats stream reconnecting", async () => {
    installBridgeDouble({ holdListens: false });
    renderPill();
    await act(async () => {}); // the shell confirms the subscriptions
    expect(screen.getByTestId("call-health").dataset.health).toBe("ok");
    act(() => actions.handleRecapStreamHealth("mic", "reconnecting", null));
    expect(screen.getByTestId("call-health").dataset.health).toBe("reconnecting");
    act(() => window.__HALVO_BRIDGE_DOUBLE__!.emit("recap-capture-health", { channel: "system", state: "stalled", detail: null, recoverable: true }));
    expect(screen.getByTestId("call-health").dataset.health).toBe("stalled");
    expect(screen.getByTestId("call-health").className).toContain("bg-yellow-500");
  });

  it("is not shown without a running call or its start", () => {
    call.startedAt = null;
    const { container } = renderPill();
    expect(container.textContent).toBe("");
  });
});
