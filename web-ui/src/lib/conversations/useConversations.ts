// The window's mirror of the assistant's conversations: the server list (which the layout waits
// for), conversations made here, their local messages, automatic titles, and the agent
// sequences that the event socket announces.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { useTranslation } from "@/i18n";
import { toast } from "@/lib/ui/toast";
import { ApiError, apiRequest } from "../api/client";
import { queryKeys } from "../api/query";
import { subscribe } from "../desktop/bridge";
import { WINDOW_EVENTS } from "../desktop/desktop-api";
import {
  DEFAULT_TITLE,
  deriveTitle,
  formatTranscription,
  mapServerList,
  mergeConversations,
  newConversationId,
  pruneLocal,
  toDisplayMessages,
  type Conversation,
  type DisplayMessage,
} from "./model";

export const LIST_ERROR_REFETCH_MS = 10_000;
const NO_MESSAGES: DisplayMessage[] = [];
const SEQUENCE_TABLE_MAX = 50;
/** A detail answer does not replace local messages changed more recently than this. */
export const LOCAL_CHANGE_GUARD_MS = 3_000;
export const TASK_SELECT_DELAY_MS = 300;

/** Retries of the list: none after 401/403, three after 503, two after anything else. */
export function retryConversationList(failures: number, error: unknown): boolean {
  if (error instanceof ApiError) {
    if (error.status === 401 || error.status === 403) return false;
    if (error.status === 503) return failures < 3;
  }
  return failures < 2;
}

interface SequenceEntry {
  conversationId: string;
  source: string;
  assistantId: string;
}

/** The text of a message's text parts, joined (a single part without a copy). */
function textOfParts(m: DisplayMessage): string {
  if (m.parts.length === 1 && m.parts[0]!.type === "text") return m.parts[0]!.text ?? "";
  return m.parts.filter((x) => x.type === "text").map((x) => x.text ?? "").join("");
}

const textMessage = (id: string, role: DisplayMessage["role"], text: string, metadata?: DisplayMessage["metadata"]): DisplayMessage =>
  metadata ? { id, role, parts: [{ type: "text", text }], metadata } : { id, role, parts: [{ type: "text", text }] };

export function useConversations() {
  const queryClient = useQueryClient();
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const pathRef = useRef(location.pathname);
  pathRef.current = location.pathname;

  const list = useQuery({
    queryKey: queryKeys.conversations.all,
    queryFn: () => apiRequest<unknown>("/conversations"),
    staleTime: 0,
    gcTime: 5 * 60_000,
    retry: retryConversationList,
    refetchInterval: (q) => (q.state.status === "error" ? LIST_ERROR_REFETCH_MS : false),
  });
  const server = useMemo<Conversation[]>(() => {
    if (list.data === undefined) return [];
    try {
      return mapServerList(list.data);
    } catch (e) {
      console.error("Failed to parse conversation list:", e);
      return [];
    }
  }, [list.data]);
  const isLoaded = list.isSuccess || list.isError || list.data !== undefined;
  const isLoadError = list.isError;

  const [local, setLocal] = useState<Conversation[]>([]);
  const [localMessages, setLocalMessages] = useState<Record<string, DisplayMessage[]>>({});
  const changedAt = useRef<Record<string, number>>({});
  const [currentConversationId, setCurrentId] = useState<string | null>(null);
  const currentRef = useRef<string | null>(null);
  const setCurrent = useCallback((id: string | null) => {
    currentRef.current = id;
    setCurrentId(id);
  }, []);
  const creating = useRef(0);
  const sequences = useRef(new Map<string, SequenceEntry>());
  const voiceReplies = useRef(new Map<string, string>());
  const titled = useRef(new Set<string>());
  const rememberedTask = useRef<string | undefined>(undefined);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  // Conversations with a sequence still streaming into them, with how many.
  const [streaming, setStreaming] = useState<Record<string, number>>({});
  const later = useCallback((fn: () => void, ms?: number) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
  }, []);
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const id of pending) clearTimeout(id);
      pending.clear();
    };
  }, []);

  const conversations = useMemo(() => mergeConversations(server, local, localMessages), [server, local, localMessages]);
  const conversationsRef = useRef(conversations);
  conversationsRef.current = conversations;

  const invalidateList = useCallback(
    () => queryClient.invalidateQueries({ queryKey: queryKeys.conversations.all, exact: true }),
    [queryClient],
  );

  const create = useMutation({
    mutationFn: (c: { id: string; vexo_activated: boolean }) =>
      apiRequest("/conversations", { method: "POST", body: JSON.stringify({ id: c.id, title: DEFAULT_TITLE, vexo_activated: c.vexo_activated }) }),
    retry: 2,
    onMutate: () => {
      creating.current += 1;
    },
    onSettled: () => {
      creating.current -= 1;
    },
    onSuccess: () => invalidateList(),
  });
  const retitle = useMutation({
    mutationFn: (c: { id: string; title: string }) =>
      apiRequest(`/conversations/${encodeURIComponent(c.id)}/title`, { method: "PATCH", body: JSON.stringify({ title: c.title }) }),
    onSuccess: () => invalidateList(),
  });

  // Pruning, once the server list is in and nothing is being created.
  useEffect(() => {
    if (!list.isSuccess || creating.current > 0) return;
    setLocal((prev) => {
      const kept = pruneLocal(server, prev, localMessages);
      return kept.length === prev.length ? prev : kept;
    });
  }, [server, list.isSuccess, localMessages]);

  // Automatic titles, once per conversation.
  useEffect(() => {
    for (const s of server) {
      const messages = localMessages[s.id];
      if (!messages?.length || s.title !== DEFAULT_TITLE || titled.current.has(s.id)) continue;
      const title = deriveTitle(messages);
      if (title === DEFAULT_TITLE) continue;
      titled.current.add(s.id);
      retitle.mutate({ id: s.id, title });
    }
  }, [server, localMessages, retitle]);

  const setMessagesOf = useCallback((id: string, update: (prev: DisplayMessage[]) => DisplayMessage[]) => {
    changedAt.current[id] = Date.now();
    setLocalMessages((prev) => ({ ...prev, [id]: update(prev[id] ?? []) }));
  }, []);

  const createConversation = useCallback(
    (vexoActivated: boolean): string => {
      const id = newConversationId();
      const now = new Date();
      setLocal((prev) => [{ id, title: DEFAULT_TITLE, messages: [], createdAt: now, updatedAt: now, vexoActivated }, ...prev]);
      setCurrent(id);
      create.mutate({ id, vexo_activated: vexoActivated });
      return id;
    },
    [create, setCurrent],
  );

  const startNewChat = useCallback(
    (vexoActivated: boolean): string => {
      const id = currentRef.current;
      if (id) {
        const c = conversationsRef.current.find((x) => x.id === id);
        if (c && c.messages.length === 0) return id;
      }
      return createConversation(vexoActivated);
    },
    [createConversation],
  );

  const updateMessages = useCallback(
    (messages: DisplayMessage[], conversationId?: string) => {
      const id = conversationId ?? currentRef.current;
      if (!id) return;
      setMessagesOf(id, () => messages);
      if (!conversationsRef.current.some((c) => c.id === id)) {
        const now = new Date();
        setLocal((prev) => [{ id, title: deriveTitle(messages), messages: [], createdAt: now, updatedAt: now }, ...prev]);
      }
    },
    [setMessagesOf],
  );

  /** Drops a conversation from the local list and forgets its local messages. */
  const forgetLocal = useCallback((id: string) => {
    setLocal((prev) => prev.filter((x) => x.id !== id));
    setLocalMessages((prev) => {
      if (!(id in prev)) return prev;
      const next = { ...prev };
      delete next[id];
      return next;
    });
  }, []);

  const selectConversation = useCallback(
    (id: string | null) => {
      const previous = currentRef.current;
      if (previous && previous !== id) {
        const c = conversationsRef.current.find((x) => x.id === previous);
        if (c && c.messages.length === 0) forgetLocal(previous);
      }
      setCurrent(id);
    },
    [forgetLocal, setCurrent],
  );

  const goToChat = useCallback(
    (conversationId?: string | null) => {
      if (pathRef.current.startsWith("/chat")) return;
      void navigate(conversationId ? `/chat/?c=${encodeURIComponent(conversationId)}` : "/chat/");
    },
    [navigate],
  );

  // ---- sequences announced on the event socket

  const handleNewSequence = useCallback(
    (p: { sequence_id: string; message: string; source: string; force_new?: unknown }) => {
      if (p.source === "task" || p.source === "halvo_task" || sequences.current.has(p.sequence_id)) return;
      const target = !currentRef.current || p.force_new ? startNewChat(false) : currentRef.current;
      const ms = Date.now();
      const assistantId = `msg_${ms}_assistant`;
      const voice = p.source === "voice" || p.source === "voice_trigger";
      setMessagesOf(target, (prev) => [
        ...prev,
        textMessage(`msg_${ms}_user`, "user", p.message, { source: voice ? "voice" : "external" }),
        textMessage(assistantId, "assistant", ""),
      ]);
      if (sequences.current.size > SEQUENCE_TABLE_MAX) {
        sequences.current.clear();
        setStreaming({});
      }
      sequences.current.set(p.sequence_id, { conversationId: target, source: p.source, assistantId });
      setStreaming((prev) => ({ ...prev, [target]: (prev[target] ?? 0) + 1 }));
      goToChat(target);
    },
    [goToChat, setMessagesOf, startNewChat],
  );

  const fillAssistant = useCallback(
    (entry: SequenceEntry, text: (prev: string) => string) => {
      setMessagesOf(entry.conversationId, (prev) =>
        prev.map((m) => {
          if (m.id !== entry.assistantId) return m;
          return { ...m, parts: [{ type: "text", text: text(textOfParts(m)) }] };
        }),
      );
    },
    [setMessagesOf],
  );

  const handleSequenceChunk = useCallback(
    (p: { sequence_id: string; chunk: string }) => {
      const entry = sequences.current.get(p.sequence_id);
      if (entry) fillAssistant(entry, (before) => before + p.chunk);
    },
    [fillAssistant],
  );

  const handleSequenceDone = useCallback(
    (p: { sequence_id: string; full_response: string }) => {
      const entry = sequences.current.get(p.sequence_id);
      if (!entry) {
        console.warn("No conversation found for sequence:", p.sequence_id);
        return;
      }
      fillAssistant(entry, () => p.full_response);
      sequences.current.delete(p.sequence_id);
      setStreaming((prev) => {
        const left = (prev[entry.conversationId] ?? 0) - 1;
        const next = { ...prev };
        if (left > 0) next[entry.conversationId] = left;
        else delete next[entry.conversationId];
        return next;
      });
      void invalidateList();
    },
    [fillAssistant, invalidateList],
  );

  const handleSkillLearned = useCallback(
    (p: { skill_id: string; title: string; category: string; tags: unknown[] }) => {
      const id = currentRef.current;
      if (!id) return;
      setMessagesOf(id, (prev) => [
        ...prev,
        textMessage(`skill_learned_${Date.now()}`, "assistant", "", { source: "skill_learned", skill_learned: p }),
      ]);
    },
    [setMessagesOf],
  );

  const handleVoiceTrigger = useCallback(
    (p: { wake_id: string; transcription: string }) => {
      const target = currentRef.current ?? startNewChat(false);
      goToChat(target);
      const assistantId = `voice-response-${p.wake_id}`;
      if (voiceReplies.current.size > SEQUENCE_TABLE_MAX) voiceReplies.current.clear();
      voiceReplies.current.set(p.wake_id, assistantId);
      later(() =>
        setMessagesOf(target, (prev) => [
          ...prev,
          textMessage(`voice-trigger-${p.wake_id}`, "user", formatTranscription(p.transcription), { source: "voice" }),
          textMessage(assistantId, "assistant", ""),
        ]),
      );
    },
    [goToChat, later, setMessagesOf, startNewChat],
  );

  const handleVoiceTriggerResponse = useCallback(
    (p: { wake_id: string; response: string }) => {
      const assistantId = voiceReplies.current.get(p.wake_id);
      const current = currentRef.current;
      if (assistantId && current) {
        voiceReplies.current.delete(p.wake_id);
        fillAssistant({ conversationId: current, source: "voice", assistantId }, () => p.response);
        return;
      }
      const target = current ?? startNewChat(false);
      if (!current) goToChat(target);
      setMessagesOf(target, (prev) => [
        ...prev,
        textMessage(`voice-trigger-${p.wake_id}`, "user", "🎙️ **Parole detectee**", { source: "voice" }),
        textMessage(`voice-response-${p.wake_id}`, "assistant", p.response),
      ]);
    },
    [fillAssistant, goToChat, setMessagesOf, startNewChat],
  );

  const handleTaskTriggered = useCallback(
    (_task: unknown, conversationId?: string) => {
      goToChat(null);
      rememberedTask.current = conversationId;
    },
    [goToChat],
  );

  const handleTaskResponse = useCallback(
    (p: { conversation_id?: string }) => {
      const id = p.conversation_id ?? rememberedTask.current;
      rememberedTask.current = undefined;
      if (!id) return;
      void invalidateList();
      void queryClient.invalidateQueries({ queryKey: queryKeys.conversations.detail(id) });
      later(() => selectConversation(id), TASK_SELECT_DELAY_MS);
    },
    [invalidateList, later, queryClient, selectConversation],
  );

  const handleTaskError = useCallback((_taskId: string, error: string) => {
    console.error("[Task] Error:", error);
    rememberedTask.current = undefined;
  }, []);

  // ---- window events of the shell
  useEffect(() => {
    const stopUpdated = subscribe<string | null>(WINDOW_EVENTS.conversationsUpdated, (id) => {
      void invalidateList();
      if (id) void queryClient.invalidateQueries({ queryKey: queryKeys.conversations.detail(id) });
    });
    const hash = typeof window !== "undefined" ? window.location.hash : "";
    const stopFocus =
      hash.startsWith("#/quick") || hash.startsWith("#/cards")
        ? () => {}
        : subscribe<string>(WINDOW_EVENTS.focusConversation, (id) => {
            selectConversation(id);
            goToChat(id);
          });
    return () => {
      stopUpdated();
      stopFocus();
    };
  }, [goToChat, invalidateList, queryClient, selectConversation]);

  // ---- the detail of the current conversation
  const detail = useQuery({
    queryKey: queryKeys.conversations.detail(currentConversationId ?? ""),
    queryFn: () => apiRequest<unknown>(`/conversations/${encodeURIComponent(currentConversationId!)}`),
    enabled: currentConversationId !== null,
  });
  const localRef = useRef(local);
  localRef.current = local;
  const serverRef = useRef(server);
  serverRef.current = server;
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => {
    const id = currentConversationId;
    if (!id || detail.status === "pending") return;
    const onServer = serverRef.current.some((c) => c.id === id);
    const localOnly = !onServer && localRef.current.some((c) => c.id === id);
    if (detail.status === "error") {
      if (localOnly) return;
      toast.error(tRef.current("logic.hooks.chat.conversationNotLoaded"));
      forgetLocal(id);
      setCurrent(null);
      return;
    }
    const data = detail.data as { messages?: unknown } | null | undefined;
    if (!data || typeof data !== "object" || !Array.isArray(data.messages)) {
      console.error("Unexpected conversation detail shape:", data);
      toast.error(tRef.current("logic.hooks.chat.failedLoadMessages"));
      return;
    }
    if (Date.now() - (changedAt.current[id] ?? 0) < LOCAL_CHANGE_GUARD_MS) return;
    let messages: DisplayMessage[];
    try {
      messages = toDisplayMessages(data.messages);
    } catch (e) {
      console.error("Failed to parse conversation:", e);
      toast.error(tRef.current("logic.hooks.chat.failedLoadMessagesCorrupt"));
      messages = [];
    }
    setLocalMessages((prev) => ({ ...prev, [id]: messages }));
    // Only a new answer of the query runs this again, not the list or the messages changing.
  }, [currentConversationId, detail.status, detail.data, detail.dataUpdatedAt, detail.errorUpdatedAt, forgetLocal, setCurrent]);

  const currentConversation = conversations.find((c) => c.id === currentConversationId) ?? null;
  // The current conversation's own messages, also while the list does not show it.
  const currentMessages = (currentConversationId !== null ? localMessages[currentConversationId] : undefined) ?? NO_MESSAGES;
  const isStreaming = currentConversationId !== null && (streaming[currentConversationId] ?? 0) > 0;

  return {
    conversations,
    currentConversation,
    currentConversationId,
    isLoaded,
    isLoadError,
    currentMessages,
    /** A sequence is still streaming into the current conversation. */
    isStreaming,
    startNewChat,
    createConversation,
    updateMessages,
    selectConversation,
    handleNewSequence,
    handleSequenceChunk,
    handleSequenceDone,
    handleSkillLearned,
    handleVoiceTrigger,
    handleVoiceTriggerResponse,
    handleTaskTriggered,
    handleTaskResponse,
    handleTaskError,
  };
}

export type ConversationStore = ReturnType<typeof useConversations>;
