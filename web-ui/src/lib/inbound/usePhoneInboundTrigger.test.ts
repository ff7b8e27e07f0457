import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usePhoneInboundTrigger } from "./usePhoneInboundTrigger";

const env = vi.hoisted(() => ({ db: null as unknown }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => env.db }));

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    this.closed = true;
  }
}

let subscribed: { name: string; filter: Record<string, string>; handler: (p: { new: unknown }) => void }[];
let removed: number;

beforeEach(() => {
  FakeSocket.all = [];
  subscribed = [];
  removed = 0;
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  env.db = {
    channel(name: string) {
      const ch = {
        on(_: string, filter: Record<string, string>, handler: (p: { new: unknown }) => void) {
          subscribed.push({ name, filter, handler });
          return ch;
        },
        subscribe: () => ch,
      };
      return ch;
    },
    removeChannel: async () => {
      removed += 1;
    },
  };
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function trigger(userId: string | null = "U") {
  const onIncomingCall = vi.fn();
  const onEndedCall = vi.fn();
  const hook = renderHook(() => usePhoneInboundTrigger({ appProps: { userId }, onIncomingCall, onEndedCall }));
  return { ...hook, onIncomingCall, onEndedCall };
}

describe("usePhoneInboundTrigger", () => {
  it("subscribes to the user's inserted signals only and maps each row", () => {
    const t = trigger();
    expect(subscribed).toHaveLength(1);
    expect(subscribed[0].name).toBe("phone-call-signals-U");
    expect(subscribed[0].filter).toEqual({ event: "INSERT", schema: "public", table: "app_phone_call_signals", filter: "user_id=eq.U" });
    const rows = [
      { user_id: "U", caller_number: "+33 6", external_call_id: "CA1", provider: "twilio" },
      { user_id: "U", event: "ringing" },
      { user_id: "U", event: "ended", external_call_id: "CA1", provider: "twilio" },
    ];
    for (const row of rows) subscribed[0].handler({ new: row });
    expect(t.onIncomingCall.mock.calls).toEqual([
      [{ caller: "+33 6", call_id: "CA1", provider: "twilio", source: "supabase-realtime" }],
      [{ caller: null, call_id: null, provider: "unknown", source: "supabase-realtime" }],
    ]);
    expect(t.onEndedCall.mock.calls).toEqual([[{ call_id: "CA1", provider: "twilio", source: "supabase-realtime" }]]);
    t.unmount();
    expect(removed).toBe(1);
  });

  it("listens to no channel without a user", () => {
    trigger(null);
    expect(subscribed).toHaveLength(0);
  });

  it("passes the backend's incoming calls on and reopens its socket 1.5 s after a close, until it goes away", () => {
    const t = trigger();
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.all[0].url).toMatch(/^ws:\/\/.*\/ws/);
    for (const data of ["not json", '{"type":"other"}', '{"type":"phone:incoming_call","caller":"+1","call_id":"X","agent_id":"a"}'])
      FakeSocket.all[0].onmessage?.({ data });
    expect(t.onIncomingCall.mock.calls).toEqual([[{ caller: "+1", call_id: "X", provider: "local", source: "local-ws" }]]);

    FakeSocket.all[0].onclose?.();
    vi.advanceTimersByTime(1499);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].onmessage?.({ data: '{"type":"phone:incoming_call"}' });
    expect(t.onIncomingCall).toHaveBeenLastCalledWith({ caller: null, call_id: null, provider: "local", source: "local-ws" });

    FakeSocket.all[1].onclose?.();
    t.unmount();
    vi.advanceTimersByTime(5000);
    expect(FakeSocket.all).toHaveLength(2);
    expect(FakeSocket.all[1].closed).toBe(true);
  });
});
