import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble, type BridgeDoubleOptions } from "../../../e2e/bridge-double";
import { TranslationProvider } from "@/i18n";
import { queryKeys } from "@/lib/api/query";
import * as records from "@/lib/records";
import { MediaProvider, useMediaActions } from "@/lib/transcript";
import { toast } from "@/lib/ui/toast";
import type { AppProps } from "@/lib/teams";
import { useCallRecording, type CallRecordingOptions } from "./useCallRecording";

const db = { fake: "db" };
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db }));
vi.mock("@/lib/records", async (original) => ({
  ...(await original<typeof import("@/lib/records")>()),
  insertSession: vi.fn(async () => {}),
  completeSession: vi.fn(async () => {}),
  reapStaleSessions: vi.fn(async () => {}),
  saveSessionProgress: vi.fn(async () => {}),
  inProgressSessions: vi.fn(async () => []),
  completeLeftSession: vi.fn(async () => true),
  fetchPhoneTeams: vi.fn(async () => [
    { id: "t-quiet", name: "Quiet", color: null, phone_number: null, phone_number_friendly_name: null, role: "member" },
    { id: "t-phone", name: "Phone", color: null, phone_number: "+331", phone_number_friendly_name: null, role: "member" },
  ]),
}));

const APP: AppProps = { orgUuid: "org-1", userId: "user-1", queryKey: ["phone", "org-1", "user-1"] };
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const double = () => window.__HALVO_BRIDGE_DOUBLE__!;
const commands = () => double().calls.map((c) => c.command).filter((c) => !c.startsWith("plugin:"));

let clock = 1_000_000;
let queryClient: QueryClient;

function setup(options: { appProps?: AppProps; shell?: BridgeDoubleOptions | false; recording?: CallRecordingOptions } = {}) {
  if (options.shell !== false) installBridgeDouble({ holdListens: false, frameIntervalMs: 1e9, ...options.shell });
  queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  queryClient.setQueryData(queryKeys.settings, { recap_aec_enabled: true, recap_headset_mode: false });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>
      <TranslationProvider locale="en">
        <MediaProvider now={() => new Date(clock)}>{children}</MediaProvider>
      </TranslationProvider>
    </QueryClientProvider>
  );
  const appProps = "appProps" in options ? options.appProps : APP;
  return renderHook(
    () => ({ rec: useCallRecording(appProps, { now: () => clock, ...options.recording }), media: useMediaActions() }),
    { wrapper },
  );
}

beforeEach(() => {
  delete (window as any).__HALVO_PHONE__;
  delete (window as any).__HALVO_BRIDGE_DOUBLE__;
  for (const m of ["log", "warn", "error", "trace"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  vi.spyOn(toast, "error").mockImplementation(() => 0);
  vi.mocked(records.insertSession).mockReset().mockResolvedValue(undefined);
  vi.mocked(records.completeSession).mockReset().mockResolvedValue(undefined);
  vi.mocked(records.reapStaleSessions).mockClear();
  vi.mocked(records.saveSessionProgress).mockReset().mockResolvedValue(undefined);
  vi.mocked(records.inProgressSessions).mockReset().mockResolvedValue([]);
  vi.mocked(records.completeLeftSession).mockReset().mockResolvedValue(true);
  clock = 1_000_000;
});
afterEach(async () => {
  await window.__HALVO_PHONE__?.invoke("stop_meeting_capture").catch(() => {});
});

describe("start", () => {
  it("starts the capture with the settings, then inserts the row, once for two quick starts", async () => {
    const { result } = setup();
    await waitFor(() => expect(result.current.rec.teamId).toBe("t-phone"));
    await act(async () => {
      await Promise.all([result.current.rec.start(), result.current.rec.start({ agentId: "agent-9" })]);
    });
    const starts = double().calls.filter((c) => c.command === "start_meeting_capture");
    expect(starts).toHaveLength(1);
    const { meetingId } = starts[0].args as { meetingId: string };
    expect(meetingId).toMatch(UUID_V4);
    expect(starts[0].args).toEqual({ meetingId, language: "fr", micDeviceLabel: null, aecEnabled: true, headsetMode: false });
    expect(records.insertSession).toHaveBeenCalledTimes(1);
    expect(vi.mocked(records.insertSession).mock.calls[0]).toEqual([
      db,
      {
        id: meetingId,
        call_sid: `desktop-${meetingId}`,
        user_id: "user-1",
        org_uuid: "org-1",
        team_id: "t-phone",
        agent_id: null,
        status: "in-progress",
        direction: "outbound",
        from_number: "",
        to_number: "",
        started_at: new Date(clock).toISOString(),
        transcription: [],
      },
    ]);
    expect(result.current.rec).toMatchObject({ isRecording: true, sessionId: meetingId, startedAt: clock, agentId: null, error: null });
  });

  it("stops a capture left running before starting a new one under a new id", async () => {
    const { result } = setup();
    await waitFor(() => expect(commands()).toContain("capture_status"));
    await window.__HALVO_PHONE__!.invoke("start_meeting_capture", { meetingId: "left-over" });
    double().calls.length = 0;
    await act(() => result.current.rec.start({ agentId: "agent-1", language: "en" }));
    expect(commands()).toEqual(["capture_status", "stop_meeting_capture", "start_meeting_capture"]);
    expect(result.current.rec.sessionId).not.toBe("left-over");
    expect(result.current.rec.agentId).toBe("agent-1");
    expect(double().calls[2].args.language).toBe("en");
  });

  it("stops the new capture when the row cannot be written, and shows the database's error", async () => {
    vi.mocked(records.insertSession).mockRejectedValue({ message: "new row violates row-level security policy", details: null, hint: "check the policy", code: "42501" });
    const { result } = setup();
    await act(() => result.current.rec.start());
    expect(commands().slice(-2)).toEqual(["start_meeting_capture", "stop_meeting_capture"]);
    const text = "new row violates row-level security policy — hint: check the policy — code: 42501";
    expect(result.current.rec).toMatchObject({ isRecording: false, sessionId: null, error: text });
    expect(toast.error).toHaveBeenCalledWith(`Failed to start recording: ${text}`);
  });

  it("reports a refused capture with the shell's text and writes no row", async () => {
    const { result } = setup({ shell: { responses: { start_meeting_capture: { __error: "system source failed" } } } });
    await act(() => result.current.rec.start());
    expect(records.insertSession).not.toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledWith("Failed to start recording: system source failed");
  });

  it.each([
    ["outside the desktop program", { shell: false as const }, "Recording requires the desktop app"],
    ["without identity", { appProps: undefined }, "Sign in required to record calls"],
  ])("refuses to start %s and sends nothing", async (_name, options, notice) => {
    const { result } = setup(options);
    await act(() => result.current.rec.start());
    expect(toast.error).toHaveBeenCalledWith(notice);
    expect(window.__HALVO_BRIDGE_DOUBLE__ ? commands().filter((c) => c !== "capture_status") : []).toEqual([]);
    expect(records.insertSession).not.toHaveBeenCalled();
  });
});

describe("stop", () => {
  async function recording(recording?: CallRecordingOptions) {
    const hook = setup({ recording });
    await act(() => hook.result.current.rec.start({ agentId: "agent-7" }));
    return hook;
  }

  it.each([
    [1500, 2],
    [1400, 1],
  ])("after %i ms saves %i s with both tracks and starts the analysis", async (elapsed, seconds) => {
    const runSpeechAnalysis = vi.fn();
    const { result } = await recording({ runSpeechAnalysis });
    const id = result.current.rec.sessionId!;
    act(() => {
      result.current.media.handleTranscriptionUpdate("bonjour", true, "t1", "me", id);
      result.current.media.handleTranscriptionUpdate("   ", true, "t2", "me", id);
      result.current.media.handleTranscriptionUpdate("oui", false, "t3", "other", id);
    });
    clock += elapsed;
    await act(() => result.current.rec.stop());
    const items = [
      { text: "bonjour", track: "outbound", timestamp: "t1" },
      { text: "   ", track: "outbound", timestamp: "t2" },
      { text: "oui", track: "inbound", timestamp: "t3" },
    ];
    expect(records.completeSession).toHaveBeenCalledWith(db, id, seconds, items);
    expect(result.current.rec).toMatchObject({ isRecording: false, sessionId: null, startedAt: null, agentId: null });
    await waitFor(() => expect(runSpeechAnalysis).toHaveBeenCalledTimes(1));
    expect(runSpeechAnalysis.mock.calls[0][0]).toMatchObject({
      db,
      sessionId: id,
      agentId: "agent-7",
      duration: seconds,
      transcript: [items[0], items[2]],
      queryKey: APP.queryKey,
      orgUuid: "org-1",
    });
  });

  it("does the stop once when asked twice, and saves even when the capture is already gone", async () => {
    const runSpeechAnalysis = vi.fn();
    const { result } = await recording({ runSpeechAnalysis });
    const id = result.current.rec.sessionId!;
    act(() => result.current.media.handleTranscriptionUpdate("allô", true, "t1", "other", id));
    await window.__HALVO_PHONE__!.invoke("stop_meeting_capture");
    await act(() => Promise.all([result.current.rec.stop(), result.current.rec.stop()]));
    expect(records.completeSession).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(runSpeechAnalysis).toHaveBeenCalledTimes(1));
  });

  it("returns to idle after a failed save, tells the user, and analyses nothing of a silent call", async () => {
    vi.mocked(records.completeSession).mockRejectedValue({ message: "network down", code: "" });
    const runSpeechAnalysis = vi.fn();
    const { result } = await recording({ runSpeechAnalysis });
    await act(() => result.current.rec.stop());
    expect(toast.error).toHaveBeenCalledWith("Failed to save call: network down");
    expect(result.current.rec.isRecording).toBe(false);
    expect(records.completeSession).toHaveBeenCalledWith(db, expect.any(String), 0, []);
    expect(runSpeechAnalysis).not.toHaveBeenCalled();
  });
});

describe("at creation", () => {
  it("adopts the capture the desktop program still runs, without agent", async () => {
    const { result } = setup({
      shell: { responses: { capture_status: { recording: true, paused: false, meeting_id: "m-old", duration_ms: 5000, file_path: null } } },
    });
    await waitFor(() => expect(result.current.rec.isRecording).toBe(true));
    expect(result.current.rec).toMatchObject({ sessionId: "m-old", startedAt: clock - 5000, agentId: null, error: null });
  });

  it("completes the user's stale rows once the client and the user are known", async () => {
    setup();
    await waitFor(() => expect(records.reapStaleSessions).toHaveBeenCalledWith(db, "user-1", new Date(clock)));
  });

  it("completes and analyses the calls an earlier run left whose recordings are here and stopped, before the reap", async () => {
    const saved: records.TranscriptItem[] = [
      { text: "bonjour", track: "outbound", timestamp: "t1" },
      { text: " ", track: "inbound", timestamp: "t2" },
    ];
    vi.mocked(records.inProgressSessions).mockResolvedValue([
      { id: "killed", org_uuid: "org-2", agent_id: "agent-3", duration: 30, transcription: saved },
      { id: "silent", org_uuid: "org-1", agent_id: null, duration: 9, transcription: null },
      { id: "live", org_uuid: "org-1", agent_id: null, duration: 15, transcription: [] },
      { id: "elsewhere", org_uuid: "org-1", agent_id: null, duration: 15, transcription: saved },
    ]);
    // Taken by another window already: left to it.
    vi.mocked(records.completeLeftSession).mockImplementation(async (_db, id) => id !== "silent");
    const runSpeechAnalysis = vi.fn();
    setup({
      recording: { runSpeechAnalysis },
      shell: {
        responses: {
          capture_status: { recording: true, paused: false, meeting_id: "live", duration_ms: 5000, file_path: null },
          recorded_call_seconds: { killed: 42, silent: 3 },
        },
      },
    });
    await waitFor(() => expect(records.reapStaleSessions).toHaveBeenCalled());
    expect(records.inProgressSessions).toHaveBeenCalledWith(db, "user-1");
    expect(double().calls.find((c) => c.command === "recorded_call_seconds")!.args).toEqual({ meetingIds: ["killed", "silent", "elsewhere"] });
    expect(vi.mocked(records.completeLeftSession).mock.calls).toEqual([
      [db, "killed", 42, saved],
      [db, "silent", 3, []],
    ]);
    expect(vi.mocked(records.completeLeftSession).mock.invocationCallOrder.at(-1)!).toBeLessThan(
      vi.mocked(records.reapStaleSessions).mock.invocationCallOrder[0]!,
    );
    await waitFor(() => expect(runSpeechAnalysis).toHaveBeenCalledTimes(1));
    expect(runSpeechAnalysis.mock.calls[0][0]).toMatchObject({
      sessionId: "killed",
      agentId: "agent-3",
      orgUuid: "org-2",
      duration: 42,
      transcript: [saved[0]],
    });
  });

  it("refreshes the history only when it completed a call", async () => {
    const history = ["phone", "org-1", "user-1", "phone-sessions"];
    for (const [recorded, refreshed] of [[{}, false], [{ killed: 42 }, true]] as const) {
      vi.mocked(records.inProgressSessions).mockResolvedValue([
        { id: "killed", org_uuid: "org-1", agent_id: null, duration: 30, transcription: [] },
      ]);
      vi.mocked(records.reapStaleSessions).mockClear();
      setup({ shell: { responses: { recorded_call_seconds: recorded } } });
      const invalidate = vi.spyOn(queryClient, "invalidateQueries");
      await waitFor(() => expect(records.reapStaleSessions).toHaveBeenCalled());
      expect(invalidate.mock.calls.some(([f]) => JSON.stringify(f?.queryKey) === JSON.stringify(history))).toBe(refreshed);
    }
  });

  it("leaves the rows alone outside the desktop program, where no recording can be known", async () => {
    vi.mocked(records.inProgressSessions).mockResolvedValue([{ id: "x", org_uuid: "o", agent_id: null, duration: 1, transcription: [] }]);
    setup({ shell: false });
    await waitFor(() => expect(records.reapStaleSessions).toHaveBeenCalled());
    expect(records.inProgressSessions).not.toHaveBeenCalled();
    expect(records.completeLeftSession).not.toHaveBeenCalled();
  });
});

describe("while a call runs", () => {
  it("writes the transcript so far and the length at the step check's rhythm, only when it changed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const hook = setup();
      await act(() => hook.result.current.rec.start());
      const id = hook.result.current.rec.sessionId!;
      const tick = async () => {
        clock += 15_000;
        await act(() => vi.advanceTimersByTimeAsync(15_000));
      };
      await tick();
      expect(records.saveSessionProgress).not.toHaveBeenCalled(); // nothing said yet
      act(() => hook.result.current.media.handleTranscriptionUpdate("allô", true, "t1", "other", id));
      act(() => hook.result.current.media.handleTranscriptionUpdate("en cours", false, "t2", "me", id));
      await act(() => vi.advanceTimersByTimeAsync(14_999));
      expect(records.saveSessionProgress).not.toHaveBeenCalled();
      clock += 15_000;
      await act(() => vi.advanceTimersByTimeAsync(1));
      // Final lines only: an interim one is not said yet.
      expect(records.saveSessionProgress).toHaveBeenLastCalledWith(db, id, 30, [{ text: "allô", track: "inbound", timestamp: "t1" }]);
      await tick();
      expect(records.saveSessionProgress).toHaveBeenCalledTimes(1);
      // A failed write is tried again at the next beat.
      vi.mocked(records.saveSessionProgress).mockRejectedValueOnce({ message: "offline" });
      act(() => hook.result.current.media.handleTranscriptionUpdate("oui", true, "t3", "me", id));
      await tick();
      await tick();
      expect(records.saveSessionProgress).toHaveBeenCalledTimes(3);
      expect(vi.mocked(records.saveSessionProgress).mock.calls[2]![3]).toHaveLength(2);
      await act(() => hook.result.current.rec.stop());
      await tick();
      expect(records.saveSessionProgress).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("when the program exits", () => {
  it("ends the running call as Stop does, waits for its analysis, then answers the program", async () => {
    let analysed!: () => void;
    const runSpeechAnalysis = vi.fn(() => new Promise<void>((ok) => (analysed = ok)));
    const hook = setup({ recording: { runSpeechAnalysis } });
    await act(() => hook.result.current.rec.start({ agentId: "agent-7" }));
    const id = hook.result.current.rec.sessionId!;
    act(() => hook.result.current.media.handleTranscriptionUpdate("au revoir", true, "t1", "me", id));
    await waitFor(() => expect(double().listenerCount("end-call-request")).toBe(1));
    clock += 40_000;
    act(() => double().emit("end-call-request", {}));
    await waitFor(() => expect(runSpeechAnalysis).toHaveBeenCalledTimes(1));
    expect(records.completeSession).toHaveBeenCalledWith(db, id, 40, [{ text: "au revoir", track: "outbound", timestamp: "t1" }]);
    expect(commands()).toContain("stop_meeting_capture");
    expect(commands()).not.toContain("call_ended");
    await act(async () => analysed());
    await waitFor(() => expect(commands()).toContain("call_ended"));
    expect(hook.result.current.rec.isRecording).toBe(false);
  });

  it("answers at once when no call runs, and also when ending the call failed", async () => {
    const hook = setup();
    await waitFor(() => expect(double().listenerCount("end-call-request")).toBe(1));
    act(() => double().emit("end-call-request", {}));
    await waitFor(() => expect(commands().filter((c) => c === "call_ended")).toHaveLength(1));
    expect(records.completeSession).not.toHaveBeenCalled();

    vi.mocked(records.completeSession).mockRejectedValue({ message: "offline" });
    await act(() => hook.result.current.rec.start());
    act(() => double().emit("end-call-request", {}));
    await waitFor(() => expect(commands().filter((c) => c === "call_ended")).toHaveLength(2));
    expect(records.completeSession).toHaveBeenCalledTimes(1);
  });
});
