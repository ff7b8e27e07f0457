import { fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RECORDING_LANGUAGE_KEY } from "@/lib/forbidden/useRecordingLanguage";
import { PhoneShell } from "./PhoneShell";

const call = vi.hoisted(() => ({
  isRecording: false,
  start: vi.fn(async () => {}),
}));
vi.mock("@/lib/recording", () => ({
  useActiveCall: () => ({
    isRecording: call.isRecording,
    sessionId: call.isRecording ? "call-1" : null,
    startedAt: call.isRecording ? 1 : null,
    agentId: call.isRecording ? "agent-7" : null,
    error: null,
    start: call.start,
  }),
}));
vi.mock("@/lib/teams", () => ({ useSelectedTeam: () => ({ selectedTeamId: "team-1" }) }));
vi.mock("@/lib/agents/queries", () => ({ useUserRecordingAgentId: () => ({ data: "agent-7" }) }));
vi.mock("./ActiveCallView", () => ({
  ActiveCallView: (p: { sessionId: string; agentId: string }) => <div data-testid="live">{`${p.sessionId} ${p.agentId}`}</div>,
}));

const appProps = { orgUuid: "org", userId: "user", queryKey: ["phone", "org", "user"] as const };

function shell(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <PhoneShell appProps={appProps} />
    </MemoryRouter>,
  );
}

afterEach(() => {
  call.isRecording = false;
  call.start.mockClear();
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

  it("starts with the selected team's agent and the machine's recording language", () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    localStorage.setItem(RECORDING_LANGUAGE_KEY, "es");
    shell("/phone");
    fireEvent.click(screen.getByTestId("start-recording"));
    expect(call.start).toHaveBeenCalledExactlyOnceWith({ agentId: "agent-7", language: "es" });
  });
});
