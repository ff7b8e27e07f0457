import { fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { PhoneProvider, usePhoneContext } from "@/app/PhoneProvider";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { RECORDING_LANGUAGE_KEY } from "@/lib/forbidden/useRecordingLanguage";
import { PhoneShell } from "./PhoneShell";

const call = vi.hoisted(() => ({
  isRecording: false,
  start: vi.fn(async () => {}),
  stop: vi.fn(async () => {}),
  notice: vi.fn(),
  trigger: null as null | { onIncomingCall: (s: unknown) => void; onEndedCall: (s: unknown) => void },
  agent: async (): Promise<string | null> => "agent-7",
}));
vi.mock("@/lib/inbound/usePhoneInboundTrigger", () => ({
  usePhoneInboundTrigger: (p: typeof call.trigger) => {
    call.trigger = p;
  },
}));
vi.mock("@/lib/recording", () => ({
  useActiveCall: () => ({
    isRecording: call.isRecording,
    sessionId: call.isRecording ? "call-1" : null,
    startedAt: call.isRecording ? 1 : null,
    agentId: call.isRecording ? "agent-7" : null,
    error: null,
    start: call.start,
    stop: call.stop,
  }),
}));
vi.mock("@/lib/ui/toast", () => ({ toast: { info: call.notice } }));
vi.mock("@/lib/teams", () => ({ useSelectedTeam: () => ({ selectedTeamId: "team-1" }) }));
vi.mock("@/lib/agents/queries", () => ({ useSettledRecordingAgentId: () => () => call.agent() }));
vi.mock("@/components/history", () => ({ CallHistory: () => <div data-testid="call-history" /> }));
vi.mock("./ActiveCallView", () => ({
  ActiveCallView: (p: { sessionId: string; agentId: string }) => <div data-testid="live">{`${p.sessionId} ${p.agentId}`}</div>,
}));

vi.mock("@/components/pastcall/PastCallDetailView", () => ({
  PastCallDetailView: () => {
    const { selectedPastCallId, setSelectedPastCallId } = usePhoneContext();
    return (
      <button type="button" data-testid="past-call" onClick={() => setSelectedPastCallId(null)}>
        {selectedPastCallId}
      </button>
    );
  },
}));

const appProps = { orgUuid: "org", userId: "user", queryKey: ["phone", "org", "user"] as const };

// What the history's rows do: open a call.
function OpenCall() {
  const { setSelectedPastCallId } = usePhoneContext();
  return <button type="button" data-testid="open-call" onClick={() => setSelectedPastCallId("call-9", "team-1")} />;
}

function Path() {
  return <span data-testid="path">{useLocation().pathname}</span>;
}

function inShell(path: string, ui: ReactNode = <PhoneShell appProps={appProps} />) {
  return (
    <TranslationProvider locale="en">
      <MemoryRouter initialEntries={[path]}>
        <PhoneProvider>
          <OpenCall />
          <Path />
          {ui}
        </PhoneProvider>
      </MemoryRouter>
    </TranslationProvider>
  );
}

const shell = (path: string) => render(inShell(path));

afterEach(() => {
  call.isRecording = false;
  call.start.mockClear();
  call.stop.mockClear();
  call.notice.mockClear();
  call.agent = async () => "agent-7";
  localStorage.clear();
});

describe("PhoneShell", () => {
  it.each([
    ["/phone", true, "live"],
    ["/phone/history", true, "live"],
    ["/phone/history", false, "call-history"],
    ["/phone", false, "start-recording"],
  ])("%s while recording %s shows %s", (path, recording, shown) => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    call.isRecording = recording;
    shell(path);
    expect(screen.getByTestId(shown)).toBeTruthy();
  });

  it("shows an opened past call on the history's route; Back shows the history, and a recording comes first", () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const v = shell("/phone");
    fireEvent.click(screen.getByTestId("open-call"));
    expect(screen.getByTestId("past-call").textContent).toBe("call-9");
    expect(screen.getByTestId("path").textContent).toBe("/phone/history");
    fireEvent.click(screen.getByTestId("past-call"));
    expect(screen.getByTestId("call-history")).toBeTruthy();
    fireEvent.click(screen.getByTestId("open-call"));
    call.isRecording = true;
    v.rerender(inShell("/phone/history"));
    expect(screen.getByTestId("live")).toBeTruthy();
  });

  it("starts with the selected team's agent and the machine's recording language, once the agent's read has settled", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    localStorage.setItem(RECORDING_LANGUAGE_KEY, "es");
    let settle: (id: string | null) => void = () => {};
    call.agent = () => new Promise((resolve) => (settle = resolve));
    shell("/phone");
    fireEvent.click(screen.getByTestId("start-recording"));
    await Promise.resolve();
    expect(call.start).not.toHaveBeenCalled();
    settle("agent-7");
    await vi.waitFor(() => expect(call.start).toHaveBeenCalledExactlyOnceWith({ agentId: "agent-7", language: "es" }));
  });
});

describe("PhoneShell call signals", () => {
  it("starts one recording per announced call, ignores signals while recording, and stops on an ended call", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    const v = shell("/phone");
    const incoming = { caller: "+1", call_id: "X", provider: "local", source: "local-ws" };
    call.trigger?.onEndedCall({ call_id: null, provider: "p", source: "local-ws" });
    expect(call.stop).not.toHaveBeenCalled();
    expect(call.notice).not.toHaveBeenCalled();
    call.trigger?.onIncomingCall(incoming);
    call.trigger?.onIncomingCall(incoming);
    await vi.waitFor(() => expect(call.start).toHaveBeenCalledTimes(1));
    call.isRecording = true;
    v.rerender(inShell("/phone"));
    call.trigger?.onIncomingCall({ ...incoming, call_id: "Y" });
    await Promise.resolve();
    expect(call.start).toHaveBeenCalledTimes(1);
    call.trigger?.onEndedCall({ call_id: "other", provider: "p", source: "supabase-realtime" });
    expect(call.stop).toHaveBeenCalledTimes(1);
    expect(call.notice).toHaveBeenCalledExactlyOnceWith("Call ended — saving recording");
  });
});
