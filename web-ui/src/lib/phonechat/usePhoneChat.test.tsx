import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { fakeDb, type FakeDb } from "@/lib/agents/fake-db";
import { orbekBaseFrom, readAgentStream, usePhoneChat } from "./usePhoneChat";

const env = vi.hoisted(() => ({
  db: null as unknown,
  status: { orbek_chat_url: "https://cloud.test/chat/agent/completions/", user_id: "user-1" } as Record<string, unknown> | undefined,
  token: "tok" as string | undefined,
}));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => env.db }));
vi.mock("@/lib/api/settings", () => ({ useSettings: () => ({ data: { language: "fr" } }) }));
vi.mock("@/lib/api/account", () => ({
  useHalvoAuthStatus: () => ({ data: env.status }),
  useHalvoOrganisation: () => ({ data: { organisation: { id: "org-1" } } }),
  useSupabaseConfig: () => ({ data: { access_token: env.token } }),
}));

function sse(chunks: string[], { hold = false } = {}) {
  const enc = new TextEncoder();
  return new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(enc.encode(chunk));
      if (!hold) c.close();
    },
  });
}

let db: FakeDb;
let stored: unknown;
let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  stored = undefined;
  db = fakeDb((q) => {
    if (q.op === "update") stored = (q.values as { ai_conversation: unknown }).ai_conversation;
    if (q.op === "select") return { data: { ai_conversation: [{ role: "user", content: "old" }, { role: "system", content: "x" }, 3] } };
    return {};
  });
  env.db = db.client;
  env.status = { orbek_chat_url: "https://cloud.test/chat/agent/completions/", user_id: "user-1" };
  env.token = "tok";
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

const wrapper = ({ children }: { children: ReactNode }) => <TranslationProvider locale="en">{children}</TranslationProvider>;
const transcript = () => [
  { content: "Bonjour", track: "outbound", timestamp: "2026-01-01T10:00:00Z" },
  { content: "Allô", track: null, timestamp: 5 },
];
const storedContents = () => (stored as { role: string; content: string }[]).map((m) => `${m.role}:${m.content}`);

async function chat() {
  const hook = renderHook(() => usePhoneChat("call-1", "agent-1", transcript), { wrapper });
  await waitFor(() => expect(hook.result.current.messages).toEqual([{ role: "user", content: "old" }]));
  return hook;
}

describe("orbekBaseFrom and readAgentStream", () => {
  it.each([
    ["https://c.test/chat/agent/completions", "https://c.test"],
    ["https://c.test/chat/agent/completions/", "https://c.test"],
    ["https://c.test/other", "https://c.test/other"],
    [null, null],
  ])("%s → %s", (url, want) => expect(orbekBaseFrom(url)).toBe(want));

  it.each([
    ["deltas across pieces", ['data: {"type":"text-delta","delta":"Bon"}\ndata: {"type":"text-de', 'lta","delta":"jour"}\n'], "Bonjour"],
    ["an unfinished last line is never handled", ['data: {"type":"text-delta","delta":"a"}\ndata: {"type":"text-delta","delta":"b"}'], "a"],
    ["reading stops at [DONE]", ['data: {"type":"text-delta","delta":"a"}\ndata: [DONE]\ndata: {"type":"text-delta","delta":"b"}\n'], "a"],
    ["other lines and types and bad JSON are skipped", ['event: x\ndata: nope\ndata: {"type":"start"}\ndata: {"type":"text-delta","delta":"ok"}\n'], "ok"],
  ])("%s", async (_, chunks, want) => {
    expect(await readAgentStream(sse(chunks), () => undefined, "Stream error")).toBe(want);
  });

  it.each([
    ['data: {"type":"error","errorText":"quota"}\n', "quota"],
    ['data: {"type":"error"}\n', "Stream error"],
  ])("an error event fails: %s", async (chunk, want) => {
    await expect(readAgentStream(sse([chunk]), () => undefined, "Stream error")).rejects.toThrow(want);
  });
});

describe("usePhoneChat", () => {
  it("asks with only the question and the transcript, streams the answer and stores the conversation", async () => {
    fetchMock.mockResolvedValue(new Response(sse(['data: {"type":"text-delta","delta":"Voir [src:2]"}\n', "data: [DONE]\n"])));
    const { result } = await chat();
    await act(() => result.current.sendMessage("  Que dire ?  "));
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("https://cloud.test/phone/agent/completions/org-1");
    expect(init.headers).toEqual({ Authorization: "Bearer tok", "Content-Type": "application/json", Accept: "text/event-stream" });
    expect(JSON.parse(init.body)).toEqual({
      id: "call-1",
      chatId: "call-1",
      messages: [{ role: "user", content: "Que dire ?" }],
      transcription: [
        { text: "Bonjour", track: "outbound", timestamp: "2026-01-01T10:00:00Z" },
        { text: "Allô", track: "inbound" },
      ],
      language: "fr",
      options: {},
      agent_id: "agent-1",
    });
    expect(result.current.messages.at(-1)).toEqual({ role: "assistant", content: "Voir [src:2]" });
    expect(result.current.isSending).toBe(false);
    expect(storedContents()).toEqual(["user:old", "user:Que dire ?", "assistant:Voir [src:2]"]);
  });

  it.each([
    ["an empty stream", () => new Response(sse(["data: [DONE]\n"])), "The agent returned an empty response. Try again."],
    ["an error status", () => new Response("x", { status: 502, statusText: "Bad Gateway" }), "502 Bad Gateway"],
    ["an error event", () => new Response(sse(['data: {"type":"error","errorText":"quota"}\n'])), "quota"],
  ])("%s shows its error and keeps only the question", async (_, answer, want) => {
    fetchMock.mockResolvedValue(answer());
    const { result } = await chat();
    await act(() => result.current.sendMessage("Q"));
    expect(result.current.error).toBe(want);
    expect(result.current.messages).toEqual([{ role: "user", content: "old" }, { role: "user", content: "Q" }]);
    expect(storedContents()).toEqual(["user:old", "user:Q"]);
  });

  it("refuses to ask while signed out, changing nothing", async () => {
    env.token = undefined;
    const { result } = await chat();
    await act(() => result.current.sendMessage("Q"));
    expect(result.current.error).toBe("Orbek not configured — sign in first.");
    expect(result.current.messages).toEqual([{ role: "user", content: "old" }]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("keeps a message injected while the answer streams, and stop keeps the partial answer unstored", async () => {
    let push!: (s: string) => void;
    let end!: () => void;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        push = (s) => c.enqueue(new TextEncoder().encode(s));
        end = () => c.close();
      },
    });
    fetchMock.mockImplementation((url: string, init: RequestInit) => {
      if (url.includes("/stop/")) return Promise.resolve(new Response("{}"));
      init.signal?.addEventListener("abort", () => {
        try {
          end();
        } catch {
          /* already closed */
        }
      });
      return Promise.resolve(new Response(body));
    });
    const { result } = await chat();
    let sent!: Promise<void>;
    act(() => {
      sent = result.current.sendMessage("Q");
    });
    await act(async () => push('data: {"type":"text-delta","delta":"Par"}\n'));
    await waitFor(() => expect(result.current.messages.at(-1)?.content).toBe("Par"));
    act(() => result.current.injectAssistantMessage("  Advice\n\n<say>Hi</say> "));
    await act(async () => push('data: {"type":"text-delta","delta":"tial"}\n'));
    await waitFor(() => expect(result.current.messages.map((m) => m.content)).toEqual(["old", "Q", "Partial", "Advice\n\n<say>Hi</say>"]));
    expect(storedContents()).toEqual(["user:old", "user:Q", "assistant:Par", "assistant:Advice\n\n<say>Hi</say>"]);
    act(() => result.current.stop());
    await act(() => sent);
    expect(result.current.isSending).toBe(false);
    expect(result.current.error).toBeNull();
    expect(result.current.messages.map((m) => m.content)).toEqual(["old", "Q", "Partial", "Advice\n\n<say>Hi</say>"]);
    expect(storedContents()).toEqual(["user:old", "user:Q", "assistant:Par", "assistant:Advice\n\n<say>Hi</say>"]);
    expect(fetchMock.mock.calls[1][0]).toBe("https://cloud.test/phone/agent/stop/org-1/call-1");
    expect(fetchMock.mock.calls[1][1]).toEqual({ method: "POST", headers: { Authorization: "Bearer tok" } });
  });
});
