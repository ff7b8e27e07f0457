import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { resetBackendAccessForTests } from "@/lib/api/client";
import { toast } from "@/lib/ui/toast";
import { DEFAULT_TITLE } from "./model";
import { TASK_SELECT_DELAY_MS, useConversations } from "./useConversations";

interface Sent {
  method: string;
  path: string;
  body: any;
}

let sent: Sent[] = [];
let serverRows: object[] = [];
let details: Record<string, { status: number; body: unknown }> = {};

function answer(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

beforeEach(() => {
  resetBackendAccessForTests();
  sent = [];
  serverRows = [];
  details = {};
  for (const m of ["log", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  vi.spyOn(toast, "error").mockImplementation(() => 0);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
      const method = init?.method ?? "GET";
      const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
      sent.push({ method, path: url.pathname, body });
      if (url.pathname === "/conversations" && method === "GET") return answer(200, { conversations: serverRows });
      if (url.pathname === "/conversations" && method === "POST") return answer(200, { created: true, id: body.id });
      if (method === "PATCH") return answer(200, { updated: true });
      const id = decodeURIComponent(url.pathname.replace("/conversations/", ""));
      const d = details[id] ?? { status: 404, body: { detail: "Conversation not found" } };
      return answer(d.status, d.body);
    }),
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function setup() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TranslationProvider locale="en">
        <MemoryRouter initialEntries={["/phone"]}>{children}</MemoryRouter>
      </TranslationProvider>
    </QueryClientProvider>
  );
  const hook = renderHook(() => ({ store: useConversations(), location: useLocation() }), { wrapper });
  return { ...hook, client };
}

const messagesOf = (store: ReturnType<typeof useConversations>, id: string) => store.conversations.find((c) => c.id === id)?.messages ?? [];
const textOf = (m: { parts: { text?: string }[] }) => m.parts.map((p) => p.text).join("");
const posts = () => sent.filter((s) => s.method === "POST");

describe("sequences", () => {
  it("a voice sequence without a conversation creates one, fills it, and titles it once the list shows it", async () => {
    const { result, client } = setup();
    await waitFor(() => expect(result.current.store.isLoaded).toBe(true));
    act(() => {
      result.current.store.handleNewSequence({ sequence_id: "s1", message: "Quel temps fera-t-il demain à Lyon ?", source: "voice" });
      result.current.store.handleNewSequence({ sequence_id: "s1", message: "again", source: "voice" });
      result.current.store.handleSequenceChunk({ sequence_id: "s1", chunk: "Il fera " });
      result.current.store.handleSequenceChunk({ sequence_id: "s1", chunk: "beau" });
    });
    const id = result.current.store.currentConversationId!;
    expect(id).toMatch(/^conv_\d+_[0-9a-z]{7}$/);
    await waitFor(() => expect(posts()).toHaveLength(1));
    expect(posts()[0]!.body).toEqual({ id, title: DEFAULT_TITLE, vexo_activated: false });
    expect(result.current.location.pathname + result.current.location.search).toBe(`/chat/?c=${id}`);
    let [user, assistant] = messagesOf(result.current.store, id);
    expect(messagesOf(result.current.store, id)).toHaveLength(2);
    expect(user).toMatchObject({ id: expect.stringMatching(/^msg_\d+_user$/), role: "user", metadata: { source: "voice" } });
    expect(textOf(assistant!)).toBe("Il fera beau");
    expect(result.current.store.isStreaming).toBe(true);

    act(() => result.current.store.handleSequenceDone({ sequence_id: "s1", full_response: "Il fera beau et chaud." }));
    [, assistant] = messagesOf(result.current.store, id);
    expect(textOf(assistant!)).toBe("Il fera beau et chaud.");
    expect(result.current.store.isStreaming).toBe(false);
    // A chunk after the end belongs to no sequence.
    act(() => result.current.store.handleSequenceChunk({ sequence_id: "s1", chunk: "!" }));
    expect(textOf(messagesOf(result.current.store, id)[1]!)).toBe("Il fera beau et chaud.");

    serverRows = [{ id, title: DEFAULT_TITLE, updated_at: new Date().toISOString() }];
    await act(() => client.invalidateQueries({ queryKey: ["conversations"], exact: true }));
    await waitFor(() => expect(sent.filter((s) => s.method === "PATCH")).toHaveLength(1));
    const patch = sent.find((s) => s.method === "PATCH")!;
    expect(patch.path).toBe(`/conversations/${id}/title`);
    expect(patch.body).toEqual({ title: "Quel temps fera-t-il demain à Lyon ?" });
    await act(() => client.invalidateQueries({ queryKey: ["conversations"], exact: true }));
    expect(sent.filter((s) => s.method === "PATCH")).toHaveLength(1);
  });

  it("task sequences and unknown ends change nothing; the table is emptied past 50 entries", async () => {
    const { result } = setup();
    await waitFor(() => expect(result.current.store.isLoaded).toBe(true));
    act(() => result.current.store.handleNewSequence({ sequence_id: "t", message: "task", source: "task" }));
    expect(result.current.store.currentConversationId).toBeNull();
    act(() => result.current.store.handleSequenceDone({ sequence_id: "t", full_response: "x" }));
    expect(console.warn).toHaveBeenCalledWith("No conversation found for sequence:", "t");

    act(() => {
      for (let i = 0; i <= 50; i++) result.current.store.handleNewSequence({ sequence_id: `s${i}`, message: `m${i}`, source: "external" });
    });
    const id = result.current.store.currentConversationId!;
    expect(messagesOf(result.current.store, id)).toHaveLength(102);
    // 51 entries: the next one empties the table first.
    act(() => result.current.store.handleNewSequence({ sequence_id: "s51", message: "m51", source: "external" }));
    act(() => {
      result.current.store.handleSequenceChunk({ sequence_id: "s0", chunk: "lost" });
      result.current.store.handleSequenceChunk({ sequence_id: "s51", chunk: "kept" });
    });
    const messages = messagesOf(result.current.store, id);
    expect(messages.filter((m) => m.role === "assistant").map(textOf).filter(Boolean)).toEqual(["kept"]);
    expect(messages[0]!.metadata).toEqual({ source: "external" });
    expect(result.current.store.isStreaming).toBe(true);
    act(() => result.current.store.handleSequenceDone({ sequence_id: "s51", full_response: "done" }));
    expect(result.current.store.isStreaming).toBe(false);
  });
});

describe("voice triggers and tasks", () => {
  it("appends a voice trigger's messages on the next turn, then its answer in place", async () => {
    const { result } = setup();
    await waitFor(() => expect(result.current.store.isLoaded).toBe(true));
    vi.useFakeTimers();
    act(() => result.current.store.handleVoiceTrigger({ wake_id: "w1", transcription: "[10:42] allume la lumière" }));
    const id = result.current.store.currentConversationId!;
    expect(messagesOf(result.current.store, id)).toEqual([]);
    expect(result.current.location.pathname).toBe("/chat/");
    act(() => vi.advanceTimersByTime(0));
    const [user, assistant] = messagesOf(result.current.store, id);
    expect(user).toMatchObject({ id: "voice-trigger-w1", metadata: { source: "voice" } });
    expect(textOf(user!)).toBe("🎙️ **Parole detectee**\n\n> 🕐 `10:42` — *allume la lumière*");
    expect(assistant).toMatchObject({ id: "voice-response-w1", role: "assistant" });
    act(() => result.current.store.handleVoiceTriggerResponse({ wake_id: "w1", response: "C'est fait." }));
    expect(messagesOf(result.current.store, id).map(textOf)).toEqual([textOf(user!), "C'est fait."]);
    // An answer whose trigger was never heard comes with a message of its own.
    act(() => result.current.store.handleVoiceTriggerResponse({ wake_id: "w2", response: "Oui." }));
    expect(messagesOf(result.current.store, id).slice(2).map(textOf)).toEqual(["🎙️ **Parole detectee**", "Oui."]);
  });

  it("selects a task's conversation 300 ms after its answer", async () => {
    const { result } = setup();
    await waitFor(() => expect(result.current.store.isLoaded).toBe(true));
    vi.useFakeTimers();
    act(() => result.current.store.handleTaskTriggered({}, "conv_task"));
    expect(result.current.location.pathname).toBe("/chat/");
    act(() => result.current.store.handleTaskResponse({}));
    act(() => vi.advanceTimersByTime(TASK_SELECT_DELAY_MS - 1));
    expect(result.current.store.currentConversationId).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.store.currentConversationId).toBe("conv_task");
    // The remembered id was forgotten: a second answer without one selects nothing new.
    act(() => result.current.store.selectConversation(null));
    act(() => result.current.store.handleTaskResponse({}));
    act(() => vi.advanceTimersByTime(TASK_SELECT_DELAY_MS));
    expect(result.current.store.currentConversationId).toBeNull();
  });
});

describe("the detail of the current conversation", () => {
  it("replaces the local messages, and clears them when they cannot be read", async () => {
    serverRows = [{ id: "c1", title: "One" }, { id: "c2", title: "Two" }];
    details.c1 = { status: 200, body: { id: "c1", messages: [{ id: "u", role: "user", content: "Hello" }, { role: "tool", content: "r" }] } };
    details.c2 = { status: 200, body: { id: "c2", messages: [{ role: "user", content: { bad: true } }] } };
    const { result } = setup();
    await waitFor(() => expect(result.current.store.isLoaded).toBe(true));
    act(() => result.current.store.selectConversation("c1"));
    await waitFor(() => expect(messagesOf(result.current.store, "c1").map(textOf)).toEqual(["Hello"]));
    act(() => result.current.store.selectConversation("c2"));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Failed to load conversation messages. The conversation data may be corrupted."));
    expect(console.error).toHaveBeenCalledWith("Failed to parse conversation:", expect.any(Error));
    expect(result.current.store.currentConversationId).toBe("c2");
    expect(messagesOf(result.current.store, "c2")).toEqual([]);
  });
});
