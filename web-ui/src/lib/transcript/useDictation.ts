// Dictation into a text input: one session at a time streams the microphone to the cloud's
// dictation socket and hands the recognised text to the one registered consumer.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { useHalvoAuthStatus, useHalvoOrganisation } from "@/lib/api/account";
import { orbekBaseFrom } from "@/lib/phonechat/usePhoneChat";
import { classifyMicError } from "@/lib/senses/useMicrophoneStream";
import { connectDictation, type DictationConnection } from "./dictation";

export interface DictationConsumer {
  onResult?: (text: string, isFinal: boolean) => void;
  onComplete?: (text: string, extra: string) => void;
  onError?: (message: string) => void;
}

export interface DictationState {
  dictationListening: boolean;
  dictationSupported: boolean;
  dictationTranscript: string;
}

export interface DictationActions {
  startDictation: () => Promise<void>;
  stopDictation: () => void;
  toggleDictation: () => Promise<void>;
  resetDictationTranscript: () => void;
  registerDictationConsumer: (consumer: DictationConsumer) => () => void;
}

export const DICTATION_LANGUAGE = "fr";
export const REPEAT_WINDOW_MS = 1000;
export const NOT_CONNECTED = "Dictation unavailable: Halvo account not connected.";
export const CLOSED_BEFORE_START = "Dictation connection closed before it started.";

const pageCanDictate = () =>
  typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia && typeof AudioContext !== "undefined";

/** The socket's organisation, user and cloud base from the account's state (empty or null when missing). */
export function dictationTarget(
  status: { user_id?: string | null; orbek_chat_url?: string | null } | undefined,
  organisation: { id?: string | null } | null | undefined,
): { org: string; user: string; base: string | null } {
  const user = status?.user_id ?? "";
  return { org: organisation?.id || user, user, base: orbekBaseFrom(status?.orbek_chat_url) };
}

interface Session {
  connection: DictationConnection;
}
export function useDictation(now: () => number): DictationState & DictationActions {
  const { t } = useTranslation();
  const tr = useRef(t);
  tr.current = t;
  const clock = useRef(now);
  clock.current = now;
  const { data: status } = useHalvoAuthStatus();
  const orgQuery = useHalvoOrganisation();
  const target = dictationTarget(status, orgQuery.data?.organisation);
  // A start before the organisation is read waits for it: without it the socket's path would
  // name the user in the organisation's place.
  const statusRef = useRef(status);
  statusRef.current = status;
  const orgQueryRef = useRef(orgQuery);
  orgQueryRef.current = orgQuery;

  const [listening, setListening] = useState(false);
  const [transcript, setTranscript] = useState("");
  const consumer = useRef<DictationConsumer | null>(null);
  const starting = useRef(false);
  const stopping = useRef(false);
  const session = useRef<Session | null>(null);
  // The connection being made, so that a clean-up meanwhile closes it once it is there.
  const generation = useRef(0);
  const lastFinal = useRef<{ text: string; at: number } | null>(null);

  const report = useCallback((message: string) => consumer.current?.onError?.(message), []);

  const cleanup = useCallback(() => {
    starting.current = false;
    stopping.current = false;
    generation.current++;
    const s = session.current;
    session.current = null;
    s?.connection.close();
    setListening(false);
  }, []);

  /** A final text of the session; a repeat of the last one within a second is dropped. */
  const acceptFinal = useCallback((text: string) => {
    if (text === "") return;
    const at = clock.current();
    const last = lastFinal.current;
    if (last && last.text === text && at - last.at < REPEAT_WINDOW_MS) return;
    lastFinal.current = { text, at };
    setTranscript(text);
    consumer.current?.onResult?.(text, true);
    consumer.current?.onComplete?.(text, "");
  }, []);

  const startDictation = useCallback(async () => {
    if (session.current || starting.current) return;
    let organisation = orgQueryRef.current.data?.organisation;
    if (orgQueryRef.current.isPending) {
      starting.current = true;
      const read = await orgQueryRef.current.refetch({ cancelRefetch: false }).catch(() => undefined);
      starting.current = false;
      organisation = read?.data?.organisation;
    }
    const { org, user, base } = dictationTarget(statusRef.current, organisation);
    if (!base || !org || !user) {
      report(NOT_CONNECTED);
      return;
    }
    starting.current = true;
    const mine = ++generation.current;
    let media: MediaStream | null = null;
    try {
      media = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      setTranscript("");
      lastFinal.current = null;
      // Events of a session that was cleaned up meanwhile are not its consumer's business.
      const current = () => generation.current === mine;
      const connection = await connectDictation({
        base,
        org,
        user,
        language: DICTATION_LANGUAGE,
        media,
        events: {
          onText: (text, isFinal) => {
            if (!current()) return;
            if (isFinal) acceptFinal(text);
            else if (text !== "") consumer.current?.onResult?.(text, false);
          },
          onStop: () => current() && cleanup(),
          onWritten: (text) => acceptFinal(text),
          onEnd: () => current() && cleanup(),
          onError: (message) => {
            console.error("[Dictation] stream error:", message);
            if (current()) report(message);
          },
          onClose: (code, reason) => {
            console.log("[Dictation] ws closed", code, reason);
            // A close while starting is found and told once the connection is made.
            if (!current() || starting.current) return;
            if (code !== 1000 && code !== 1005) {
              report(reason ? `Dictation closed (code=${code}: ${reason})` : `Dictation closed (code=${code})`);
            }
            cleanup();
          },
        },
      });
      if (generation.current !== mine) {
        // Cleaned up (the page hidden, the provider gone) while connecting.
        connection.close();
        return;
      }
      if (connection.socket.readyState !== WebSocket.OPEN) {
        connection.close();
        cleanup();
        report(CLOSED_BEFORE_START);
        return;
      }
      session.current = { connection };
      starting.current = false;
      setListening(true);
    } catch (e) {
      console.error("[Dictation] start failed:", e);
      media?.getTracks().forEach((track) => track.stop());
      if (generation.current === mine) {
        cleanup();
        const kind = classifyMicError(e);
        report(
          kind !== "unknown"
            ? tr.current(`logic.lib.microphone.${kind}`)
            : typeof e === "string"
              ? e
              : (e instanceof Error && e.message) || "Dictation failed",
        );
      }
    }
  }, [acceptFinal, cleanup, report]);

  const stopDictation = useCallback(() => {
    const s = session.current;
    if (!s || stopping.current) return;
    stopping.current = true;
    if (s.connection.socket.readyState === WebSocket.OPEN) {
      try {
        s.connection.socket.send(JSON.stringify({ type: "end_of_speech" }));
      } catch {
        // the socket is going anyway
      }
    }
    cleanup();
  }, [cleanup]);

  const toggleDictation = useCallback(async () => {
    if (session.current) stopDictation();
    else await startDictation();
  }, [startDictation, stopDictation]);

  const registerDictationConsumer = useCallback((c: DictationConsumer) => {
    consumer.current = c;
    return () => {
      if (consumer.current === c) consumer.current = null;
    };
  }, []);

  // Hiding or leaving the page, or the provider going, ends a session.
  useEffect(() => {
    const onHidden = () => {
      if (document.visibilityState === "hidden") cleanup();
    };
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("pagehide", cleanup);
    return () => {
      document.removeEventListener("visibilitychange", onHidden);
      window.removeEventListener("pagehide", cleanup);
      cleanup();
    };
  }, [cleanup]);

  const supported = !!target.base && !!target.org && !!target.user && pageCanDictate();
  const actions = useMemo(
    () => ({
      startDictation,
      stopDictation,
      toggleDictation,
      resetDictationTranscript: () => setTranscript(""),
      registerDictationConsumer,
    }),
    [startDictation, stopDictation, toggleDictation, registerDictationConsumer],
  );
  return { dictationListening: listening, dictationSupported: supported, dictationTranscript: transcript, ...actions };
}
