import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEEPALIVE_MS, PONG_DEADLINE_MS, RECONNECT_BASE_MS } from "./socket";
import { useEventSocket } from "./useEventSocket";

// A socket that behaves as the browser's does where the hook depends on it: sending before the
// open or after the close throws, close() moves to CLOSING and the close event comes later.
class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static all: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onclose: ((e: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(data: string) {
    if (this.readyState !== FakeSocket.OPEN) throw new DOMException("Still in CONNECTING state.", "InvalidStateError");
    this.sent.push(JSON.parse(data));
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED || this.readyState === FakeSocket.CLOSING) return;
    this.readyState = FakeSocket.CLOSING;
    queueMicrotask(() => this.closed(1006));
  }
  // The server's side.
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  receive(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  closed(code: number) {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({ code, reason: "", wasClean: code === 1000 });
  }
  pings() {
    return this.sent.filter((m) => (m as { type?: string }).type === "ping").length;
  }
}

let visibility: DocumentVisibilityState = "visible";

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.spyOn(Math, "random").mockReturnValue(0);
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  for (const m of ["log", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  visibility = "visible";
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function connected() {
  const hook = renderHook(() => useEventSocket({}));
  const ws = FakeSocket.all.at(-1)!;
  act(() => ws.open());
  expect(hook.result.current.isConnected).toBe(true);
  return { hook, ws };
}

async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

function becomeVisible() {
  visibility = "visible";
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

describe("the event socket's keep-alive", () => {
  it("pings every 30 s and stays open while a pong comes within 45 s of the first ping it answers", async () => {
    const { hook, ws } = connected();
    await advance(KEEPALIVE_MS - 1);
    expect(ws.pings()).toBe(0);
    await advance(1);
    expect(ws.sent).toEqual([{ type: "ping" }]);
    // Answered just in time, after the next ping went out.
    await advance(PONG_DEADLINE_MS - 1);
    expect(ws.pings()).toBe(2);
    act(() => ws.receive({ type: "pong" }));
    // The third ping (at 90 s) starts a new deadline, answered too.
    await advance(90_000 - (KEEPALIVE_MS + PONG_DEADLINE_MS - 1));
    expect(ws.pings()).toBe(3);
    await advance(PONG_DEADLINE_MS - 1);
    act(() => ws.receive({ type: "pong" }));
    await advance(1);
    expect(ws.readyState).toBe(FakeSocket.OPEN);
    expect(FakeSocket.all).toHaveLength(1);
    expect(hook.result.current.isConnected).toBe(true);
  });

  it("closes a socket whose pong is 45 s late, and reconnects after the first delay", async () => {
    const { hook, ws } = connected();
    await advance(KEEPALIVE_MS);
    expect(ws.pings()).toBe(1);
    // The next ping (at 60 s) goes unanswered too and does not move the first one's deadline.
    await advance(PONG_DEADLINE_MS - 1);
    expect(ws.pings()).toBe(2);
    expect(ws.readyState).toBe(FakeSocket.OPEN);
    await advance(1);
    expect(ws.readyState).toBe(FakeSocket.CLOSED);
    expect(hook.result.current.isConnected).toBe(false);
    await advance(RECONNECT_BASE_MS - 1);
    expect(FakeSocket.all).toHaveLength(1);
    await advance(1);
    expect(FakeSocket.all).toHaveLength(2);
    act(() => FakeSocket.all[1]!.open());
    expect(hook.result.current.isConnected).toBe(true);
  });
});

describe("the event socket on becoming visible", () => {
  it("reconnects at once when closed, without a second connection when the delay ends", async () => {
    const { hook, ws } = connected();
    visibility = "hidden";
    act(() => ws.closed(1006));
    expect(hook.result.current.isConnected).toBe(false);
    becomeVisible();
    expect(FakeSocket.all).toHaveLength(2);
    await advance(RECONNECT_BASE_MS * 10);
    expect(FakeSocket.all).toHaveLength(2);
    act(() => FakeSocket.all[1]!.open());
    expect(hook.result.current.isConnected).toBe(true);
  });

  it("pings at once when open, and closes when that ping is not answered", async () => {
    const { ws } = connected();
    await advance(1_000);
    becomeVisible();
    expect(ws.sent).toEqual([{ type: "ping" }]);
    await advance(PONG_DEADLINE_MS);
    expect(ws.readyState).toBe(FakeSocket.CLOSED);
  });

  it("does nothing while connecting, and nothing once unmounted", async () => {
    const hook = renderHook(() => useEventSocket({}));
    becomeVisible();
    expect(FakeSocket.all).toHaveLength(1);
    hook.unmount();
    becomeVisible();
    await advance(RECONNECT_BASE_MS * 10);
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.all[0]!.readyState).toBe(FakeSocket.CLOSED);
  });
});
