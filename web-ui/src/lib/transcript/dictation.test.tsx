import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { en } from "@/i18n/en";
import { queryKeys } from "@/lib/api/query";
import { dictationUrl, parseDictationMessage } from "./dictation";
import { DictationSocketTransport } from "./dictationTools";
import { MediaProvider, useMediaActions, useMediaState } from "./MediaProvider";
import { dictationTarget, NOT_CONNECTED } from "./useDictation";

describe("the dictation socket's address", () => {
  it.each([
    ["https://cloud.example/api/v1", "wss://cloud.example/api/v1/voice/dictation/o/u?language=fr"],
    ["https://cloud.example/api/v1/", "wss://cloud.example/api/v1/voice/dictation/o/u?language=fr"],
    ["http://localhost:8080", "ws://127.0.0.1:8080/voice/dictation/o/u?language=fr"],
    ["http://127.0.0.1:9000//base//", "ws://127.0.0.1:9000/base/voice/dictation/o/u?language=fr"],
  ])("%s → %s", (base, want) => expect(dictationUrl(base, "o", "u", "fr")).toBe(want));

  it("has no language key without a language, and ids stay one path segment each", () => {
    expect(dictationUrl("https://c.example", "o", "u")).toBe("wss://c.example/voice/dictation/o/u");
    expect(dictationUrl("https://c.example", "a/../b", "u?x")).toBe("wss://c.example/voice/dictation/a%2F..%2Fb/u%3Fx");
  });

  it.each([
    [{ user_id: "u1", orbek_chat_url: "https://c.example/chat/agent/completions/" }, { id: "org1" }, { org: "org1", user: "u1", base: "https://c.example" }],
    [{ user_id: "u1", orbek_chat_url: "https://c.example/chat/agent/completions" }, null, { org: "u1", user: "u1", base: "https://c.example" }],
    [{ user_id: null, orbek_chat_url: "https://c.example/chat/agent/completions" }, { id: "org1" }, { org: "org1", user: "", base: "https://c.example" }],
    [{ user_id: "u1", orbek_chat_url: null }, null, { org: "u1", user: "u1", base: null }],
    [undefined, undefined, { org: "", user: "", base: null }],
  ])("organisation, user and base from %j and %j", (status, organisation, want) =>
    expect(dictationTarget(status, organisation)).toEqual(want),
  );
});

describe("the socket's messages", () => {
  const wrap = (inner: unknown) => JSON.stringify({ type: "application", data: JSON.stringify(inner) });
  it.each([
    [wrap({ type: "text", buffer: "bon", status: "interim_user_input" }), { status: "interim_user_input", buffer: "bon" }],
    [wrap({ type: "text", status: "recognized_user_input" }), { status: "recognized_user_input", buffer: "" }],
    [wrap({ type: "other", buffer: "x", status: "recognized_user_input" }), null],
    [JSON.stringify({ type: "application", data: { type: "text" } }), null],
    [JSON.stringify({ type: "mcp", data: "{}" }), null],
    ["not json", null],
    [JSON.stringify({ type: "application", data: "not json" }), null],
  ])("%s", (raw, want) => expect(parseDictationMessage(raw)).toEqual(want));
});

/** A socket as the transport sees one: its state, its sends and its events. */
class SocketDouble extends EventTarget {
  readyState: number = WebSocket.OPEN;
  sent: string[] = [];
  send(data: string) {
    this.sent.push(data);
  }
  message(data: unknown) {
    this.dispatchEvent(new MessageEvent("message", { data }));
  }
}

describe("DictationSocketTransport", () => {
  it("delivers the protocol's frames once however often started, reports bad ones, leaves the rest", async () => {
    const ws = new SocketDouble();
    const t = new DictationSocketTransport(ws as unknown as WebSocket);
    const got: unknown[] = [];
    const errors: Error[] = [];
    t.onmessage = (m) => got.push(m);
    t.onerror = (e) => errors.push(e);
    await t.start();
    await t.start();
    const ping = { jsonrpc: "2.0", id: 1, method: "ping" };
    ws.message(JSON.stringify({ type: "mcp", data: JSON.stringify(ping) }));
    ws.message(JSON.stringify({ type: "mcp", data: "{broken" }));
    ws.message(JSON.stringify({ type: "mcp", data: JSON.stringify({ hello: 1 }) }));
    ws.message(JSON.stringify({ type: "application", data: "{}" }));
    ws.message(new ArrayBuffer(4));
    expect(got).toEqual([ping]);
    expect(errors).toHaveLength(2);
  });

  it("sends wrapped while open, refuses otherwise; the socket's close and its own close report once", async () => {
    const ws = new SocketDouble();
    const t = new DictationSocketTransport(ws as unknown as WebSocket);
    const closes = vi.fn();
    t.onclose = closes;
    const got: unknown[] = [];
    t.onmessage = (m) => got.push(m);
    await t.start();
    await t.send({ jsonrpc: "2.0", id: 7, result: {} });
    expect(ws.sent).toEqual([JSON.stringify({ type: "mcp", data: JSON.stringify({ jsonrpc: "2.0", id: 7, result: {} }) })]);
    ws.readyState = WebSocket.CLOSED;
    await expect(t.send({ jsonrpc: "2.0", method: "notifications/initialized" })).rejects.toThrow("Transport WebSocket not open");
    ws.dispatchEvent(new Event("close"));
    await t.close();
    expect(closes).toHaveBeenCalledTimes(1);
    // Closed: its listener is gone.
    ws.message(JSON.stringify({ type: "mcp", data: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }) }));
    expect(got).toEqual([]);
  });
});

describe("starting dictation", () => {
  const errors: string[] = [];
  function setup(status: object | undefined, getUserMedia = vi.fn()) {
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getUserMedia } });
    vi.stubGlobal("AudioContext", class {});
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    queryClient.setQueryData(queryKeys.auth.status, status ?? { authenticated: false });
    queryClient.setQueryData(queryKeys.organisation, { organisation: null, connected: true });
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>
        <TranslationProvider locale="en">
          <MediaProvider>{children}</MediaProvider>
        </TranslationProvider>
      </QueryClientProvider>
    );
    const view = renderHook(() => ({ state: useMediaState(), actions: useMediaActions() }), { wrapper });
    view.result.current.actions.registerDictationConsumer({ onError: (m) => errors.push(m) });
    return { view, getUserMedia };
  }
  const signedIn = { authenticated: true, user_id: "u1", orbek_chat_url: "https://c.example/chat/agent/completions" };

  beforeEach(() => {
    errors.length = 0;
    for (const m of ["log", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  });

  it("signed out: not supported, and a start says so without opening the microphone", async () => {
    const { view, getUserMedia } = setup(undefined);
    expect(view.result.current.state.dictationSupported).toBe(false);
    await act(() => view.result.current.actions.startDictation());
    expect(errors).toEqual([NOT_CONNECTED]);
    expect(getUserMedia).not.toHaveBeenCalled();
    expect(view.result.current.state.dictationListening).toBe(false);
  });

  it.each([
    [new DOMException("denied", "NotAllowedError"), en.logic.lib.microphone.permissionDenied],
    [new DOMException("none", "NotFoundError"), en.logic.lib.microphone.noMic],
    [new DOMException("busy", "NotReadableError"), en.logic.lib.microphone.deviceInUse],
    [new Error("boom"), "boom"],
    [new Error(""), "Dictation failed"],
    ["a bare text", "a bare text"],
  ])("a microphone that fails with %s reports %j and leaves it idle", async (failure, want) => {
    const { view } = setup(signedIn, vi.fn(async () => Promise.reject(failure)));
    expect(view.result.current.state.dictationSupported).toBe(true);
    await act(() => view.result.current.actions.startDictation());
    expect(errors).toEqual([want]);
    expect(view.result.current.state.dictationListening).toBe(false);
  });
});
