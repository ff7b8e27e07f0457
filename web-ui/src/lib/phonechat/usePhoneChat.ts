// The call assistant's conversation: questions go to the phone agent in the cloud with the call
// transcript, the answer streams in as server-sent events, other parts of the console add
// messages of their own, and the whole list is kept in the call's session row.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { resolveLocale } from "@/i18n/translate";
import { useHalvoAuthStatus, useHalvoOrganisation, useSupabaseConfig } from "@/lib/api/account";
import { useSettings } from "@/lib/api/settings";
import { readableError } from "@/lib/api/network";
import { useSupabase } from "@/lib/api/supabase";

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

export interface TranscriptSegmentLike {
  content: string;
  track?: string | null;
  timestamp?: unknown;
}

export const HELP_ME_SAY_QUESTION = "Que dois-je dire maintenant en réponse au client ?";

/** The cloud's base address from the account's chat address. */
export function orbekBaseFrom(chatUrl: string | null | undefined): string | null {
  if (!chatUrl) return null;
  return chatUrl.replace(/\/chat\/agent\/completions\/?$/, "");
}

/** Reads a server-sent event body; returns the answer, throws on an error event. */
export async function readAgentStream(
  body: ReadableStream<Uint8Array>,
  onText: (answer: string) => void,
  streamError: string,
): Promise<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let pending = "";
  let answer = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return answer;
    pending += decoder.decode(value, { stream: true });
    const lines = pending.split("\n");
    pending = lines.pop() ?? "";
    for (const line of lines) {
      if (!line.startsWith("data: ")) continue;
      const data = line.slice(6).trim();
      if (data === "[DONE]") {
        void reader.cancel().catch(() => undefined);
        return answer;
      }
      let event: { type?: unknown; delta?: unknown; errorText?: unknown };
      try {
        event = JSON.parse(data);
      } catch {
        continue;
      }
      if (event?.type === "text-delta" && typeof event.delta === "string" && event.delta !== "") {
        answer += event.delta;
        onText(answer);
      } else if (event?.type === "error") {
        throw new Error(typeof event.errorText === "string" && event.errorText ? event.errorText : streamError);
      }
    }
  }
}

function toStored(entries: unknown): ChatMessage[] {
  if (!Array.isArray(entries)) return [];
  return entries.flatMap((e) =>
    e && typeof e === "object" && (e.role === "user" || e.role === "assistant") && typeof e.content === "string"
      ? [{ role: e.role as ChatMessage["role"], content: e.content as string }]
      : [],
  );
}

export function usePhoneChat(
  sessionId: string | null | undefined,
  agentId: string | null,
  getTranscript: () => TranscriptSegmentLike[],
) {
  const { t } = useTranslation();
  const db = useSupabase();
  const status = useHalvoAuthStatus().data;
  const organisation = useHalvoOrganisation().data?.organisation;
  const token = useSupabaseConfig().data?.access_token ?? "";
  const language = resolveLocale(useSettings().data?.language);

  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [isSending, setIsSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const messagesRef = useRef<ChatMessage[]>([]);
  const abortRef = useRef<AbortController | null>(null);
  const triedRef = useRef<string | null>(null);

  const base = orbekBaseFrom(status?.orbek_chat_url);
  const orgId = organisation?.id || status?.user_id || "";

  const show = useCallback((next: ChatMessage[]) => {
    messagesRef.current = next;
    setMessages(next);
  }, []);

  const persist = useCallback(async () => {
    if (!sessionId || !db) return;
    const timestamp = new Date().toISOString();
    const rows = messagesRef.current.map((m) => ({ role: m.role, content: m.content, timestamp }));
    const { error: e } = await db.from("app_phone_sessions").update({ ai_conversation: rows }).eq("id", sessionId);
    if (e) console.warn("[usePhoneChat] persist failed", e.message);
  }, [sessionId, db]);

  useEffect(() => {
    if (!sessionId || !db || triedRef.current === sessionId) return;
    triedRef.current = sessionId;
    let gone = false;
    void (async () => {
      const { data, error: e } = await db.from("app_phone_sessions").select("ai_conversation").eq("id", sessionId).maybeSingle();
      if (gone || e || !data) return;
      const stored = toStored((data as { ai_conversation?: unknown }).ai_conversation);
      if (stored.length > 0) show(stored);
    })();
    return () => {
      gone = true;
    };
  }, [sessionId, db, show]);

  const sendMessage = useCallback(
    async (text: string) => {
      const question = text.trim();
      if (!question) return;
      if (!base || !orgId || !token) {
        setError(t("logic.hooks.phone.orbekNotConfigured"));
        return;
      }
      show([...messagesRef.current, { role: "user", content: question }]);
      void persist();
      setIsSending(true);
      setError(null);
      const abort = new AbortController();
      abortRef.current = abort;
      const transcription = getTranscript().map((s) => ({
        text: s.content,
        track: s.track === "outbound" ? "outbound" : "inbound",
        ...(typeof s.timestamp === "string" ? { timestamp: s.timestamp } : {}),
      }));
      let answerAt = -1;
      try {
        const res = await fetch(`${base}/phone/agent/completions/${encodeURIComponent(orgId)}`, {
          method: "POST",
          headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json", Accept: "text/event-stream" },
          body: JSON.stringify({
            id: sessionId ?? "",
            chatId: sessionId ?? "",
            messages: [{ role: "user", content: question }],
            transcription,
            language,
            options: {},
            agent_id: agentId,
          }),
          signal: abort.signal,
        });
        if (!res.ok) throw new Error(`${res.status} ${res.statusText}`);
        if (!res.body) throw new Error("No response body");
        const answer = await readAgentStream(
          res.body,
          (soFar) => {
            const list = [...messagesRef.current];
            if (answerAt < 0) {
              answerAt = list.length;
              list.push({ role: "assistant", content: soFar });
            } else {
              list[answerAt] = { role: "assistant", content: soFar };
            }
            show(list);
          },
          t("logic.hooks.phone.streamError"),
        );
        if (abort.signal.aborted) return;
        if (!answer.trim()) {
          setError(t("logic.hooks.phone.agentEmptyResponse"));
          return;
        }
        await persist();
      } catch (e) {
        if (!abort.signal.aborted) setError(readableError(e, t));
      } finally {
        if (abortRef.current === abort) {
          abortRef.current = null;
          setIsSending(false);
        }
      }
    },
    [base, orgId, token, language, sessionId, agentId, getTranscript, persist, show, t],
  );

  const stop = useCallback(() => {
    abortRef.current?.abort();
    abortRef.current = null;
    setIsSending(false);
    if (sessionId && base && orgId && token) {
      fetch(`${base}/phone/agent/stop/${encodeURIComponent(orgId)}/${encodeURIComponent(sessionId)}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}` },
      }).catch((e) => console.warn("[usePhoneChat] stop failed", e));
    }
  }, [sessionId, base, orgId, token]);

  const injectAssistantMessage = useCallback(
    (text: string) => {
      const content = text.trim();
      if (!content) return;
      show([...messagesRef.current, { role: "assistant", content }]);
      void persist();
    },
    [persist, show],
  );

  return { messages, isSending, error, sendMessage, stop, injectAssistantMessage };
}
