import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeDb } from "@/lib/agents/fake-db";
import { adviceText, buildPhonePrompt, EMPTY_PHONE_AGENT_FORM } from "./prompt";
import { STEP_CHECK_PERIOD_MS, useStepTracker, type AnalyzeStepRequest, type AnalyzeStepResponse, type TranscriptUtterance } from "./useStepTracker";

const db = vi.hoisted(() => ({ client: null as unknown }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db.client }));

const T0 = Date.UTC(2026, 11, 16, 10, 0, 0);
const STEPS = ["A", "B", "C"].map((name) => ({ name, description: `do ${name}` }));

let sent: AnalyzeStepRequest[];
let answers: Array<AnalyzeStepResponse | Error | "stall">;

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  sent = [];
  answers = [];
  const prompt = buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, steps: STEPS });
  db.client = fakeDb((q) => (q.table === "library" ? { data: { prompt } } : { error: { message: "no table" } })).client;
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      expect(url).toMatch(/\/api\/phone\/analyze-step$/);
      sent.push(JSON.parse(String(init.body)));
      const a = answers.shift() ?? { should_advance: false, confidence: 0 };
      if (a === "stall") return new Promise<Response>(() => {});
      if (a instanceof Error) throw a;
      return new Response(JSON.stringify(a), { status: 200, headers: { "Content-Type": "application/json" } });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function at(ms: number): string {
  return new Date(T0 + ms).toISOString();
}

function track(initial: { enabled?: boolean; agentId?: string | null; transcript: TranscriptUtterance[] }) {
  const injector = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const state = { transcript: initial.transcript };
  const hook = renderHook(
    (p: { enabled: boolean; agentId: string | null }) =>
      useStepTracker({
        agentId: p.agentId,
        enabled: p.enabled,
        language: "en",
        getTranscript: () => state.transcript,
        onAdvice: (advice, phrase) => injector(adviceText(advice, phrase)),
      }),
    { wrapper, initialProps: { enabled: initial.enabled ?? true, agentId: initial.agentId === undefined ? "agent-1" : initial.agentId } },
  );
  return { hook, injector, state };
}

const tick = () => act(() => vi.advanceTimersByTimeAsync(STEP_CHECK_PERIOD_MS));

describe("useStepTracker", () => {
  it("checks one period after the start with the current and next step and the last minute of speech", async () => {
    const { hook, state } = track({
      transcript: [
        { role: "agent", content: "before the call", track: "outbound", timestamp: at(-5_000) },
        { role: "agent", content: "hello", track: "outbound", timestamp: at(1_000) },
        { role: "client", content: "   ", timestamp: at(2_000) },
        { role: "client", content: "hi there", timestamp: at(3_000) },
        { role: "client", content: "interim, no time" },
        { role: "agent", content: "numeric time", timestamp: T0 + 4_000 },
      ],
    });
    await act(() => vi.advanceTimersByTimeAsync(STEP_CHECK_PERIOD_MS - 1));
    expect(sent).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(hook.result.current.steps).toEqual(STEPS);
    expect(sent).toEqual([
      {
        transcript: [
          { text: "hello", track: "outbound", timestamp: at(1_000) },
          { text: "hi there", track: "inbound", timestamp: at(3_000) },
          { text: "interim, no time", track: "inbound" },
          { text: "numeric time", track: "outbound" },
        ],
        current_step: STEPS[0],
        next_step: STEPS[1],
        language: "en",
      },
    ]);
    // Four more periods: at 75 s the words of the first seconds are older than a minute.
    state.transcript = [
      { role: "agent", content: "early", timestamp: at(10_000) },
      { role: "agent", content: "later", timestamp: at(20_000) },
    ];
    for (let i = 0; i < 4; i++) await tick();
    expect(sent).toHaveLength(5);
    expect(sent[3]!.transcript.map((t) => t.text)).toEqual(["early", "later"]);
    expect(sent[4]!.transcript.map((t) => t.text)).toEqual(["later"]);
  });

  it.each([
    [0.5, 1],
    [0.49, 0],
  ])("should_advance with confidence %f leaves the index at %i", async (confidence, index) => {
    const { hook } = track({ transcript: [{ role: "agent", content: "budget?", timestamp: at(1_000) }] });
    answers.push({ should_advance: true, confidence });
    await tick();
    expect(hook.result.current.currentStepIndex).toBe(index);
  });

  it("after a move sends only what was said since, and stays on the last step", async () => {
    const { hook, state } = track({ transcript: [{ role: "agent", content: "one", timestamp: at(1_000) }] });
    answers.push({ should_advance: true, confidence: 0.9 });
    await tick();
    expect(hook.result.current.currentStepIndex).toBe(1);
    // Nothing new since the move: no request.
    await tick();
    expect(sent).toHaveLength(1);
    state.transcript = [...state.transcript, { role: "client", content: "two", timestamp: at(20_000) }];
    answers.push({ should_advance: true, confidence: 0.9 });
    await tick();
    expect(sent[1]).toMatchObject({ current_step: STEPS[1], next_step: STEPS[2], transcript: [{ text: "two" }] });
    state.transcript = [...state.transcript, { role: "client", content: "three", timestamp: at(50_000) }];
    answers.push({ should_advance: true, confidence: 1 }, { should_advance: true, confidence: 1 });
    await tick();
    await tick();
    expect(sent[2]).toMatchObject({ current_step: STEPS[2], next_step: null });
    expect(sent[3]).toMatchObject({ current_step: STEPS[2], next_step: null });
    expect(hook.result.current.currentStepIndex).toBe(2);
    hook.rerender({ enabled: true, agentId: "agent-2" });
    expect(hook.result.current.currentStepIndex).toBe(0);
  });

  it.each<[string, Array<string | null>, number[]]>([
    ["every answer advises", ["a1", "a2", "a3", "a4", "a5", "a6"], [3, 6]],
    ["the third lacks advice", ["a1", "a2", null, "a4", "a5"], [4]],
  ])("hands advice over after three misses: %s", async (_, advice, deliveredAt) => {
    // Without a time an utterance counts as said now, so every check has something to send.
    const { injector } = track({ transcript: [{ role: "agent", content: "talking" }] });
    const delivered: number[] = [];
    for (const [i, a] of advice.entries()) {
      answers.push({ should_advance: false, confidence: 0.9, advice: a, action_suggestion: a ? `say ${a}` : null });
      const before = injector.mock.calls.length;
      await tick();
      if (injector.mock.calls.length > before) delivered.push(i + 1);
    }
    expect(delivered).toEqual(deliveredAt);
    expect(injector).toHaveBeenLastCalledWith(`a${deliveredAt.at(-1)}\n\n<say>say a${deliveredAt.at(-1)}</say>`);
  });

  it("hands the injector the advice and the phrase to say after three misses", async () => {
    const { injector } = track({ transcript: [{ role: "agent", content: "hello", timestamp: at(1_000) }] });
    const miss = { should_advance: false, confidence: 0.2, advice: "Ask budget", action_suggestion: "What is your budget?" };
    answers.push(miss, miss, miss);
    await tick();
    await tick();
    expect(injector).not.toHaveBeenCalled();
    await tick();
    expect(injector.mock.calls).toEqual([["Ask budget\n\n<say>What is your budget?</say>"]]);
  });

  it("a failed request changes neither index nor miss count; a request in flight holds the next checks back", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { hook, injector } = track({ transcript: [{ role: "agent", content: "hello" }] });
    const miss = { should_advance: false, confidence: 0.1, advice: "Slow down", action_suggestion: null };
    answers.push(miss, miss, new Error("offline"), miss, "stall");
    await tick();
    await tick();
    await tick();
    expect(error).toHaveBeenCalledWith("[useStepTracker] analyze-step failed", expect.any(Error));
    expect(injector).not.toHaveBeenCalled();
    await tick();
    expect(injector.mock.calls).toEqual([["Slow down"]]);
    await tick();
    expect(sent).toHaveLength(5);
    await tick();
    await tick();
    expect(sent).toHaveLength(5);
    expect(hook.result.current.currentStepIndex).toBe(0);
  });

  it("stops when the recording stops, ignores the answer on its way, and restarts at step 0 for a new agent", async () => {
    let release!: (r: Response) => void;
    const { hook } = track({ transcript: [{ role: "agent", content: "hello", timestamp: at(1_000) }] });
    vi.mocked(fetch).mockImplementationOnce(async (_u, init) => {
      sent.push(JSON.parse(String(init!.body)));
      return new Promise<Response>((ok) => (release = ok));
    });
    await tick();
    hook.rerender({ enabled: false, agentId: "agent-1" });
    await act(async () => release(new Response(JSON.stringify({ should_advance: true, confidence: 1 }))));
    expect(hook.result.current.currentStepIndex).toBe(0);
    await tick();
    await tick();
    expect(sent).toHaveLength(1);
    // No agent: idle even while recording.
    hook.rerender({ enabled: true, agentId: null });
    await tick();
    expect(sent).toHaveLength(1);
  });
});
