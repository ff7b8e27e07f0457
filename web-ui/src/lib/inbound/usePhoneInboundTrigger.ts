// Incoming and ended calls announced from outside the program: rows a telephony service
// inserts into app_phone_call_signals (heard over the database's realtime channel) and the
// backend's `phone:incoming_call` (heard on a socket of its own, reopened 1.5 s after it closes).
import { useEffect, useRef } from "react";
import { getEventSocketUrl, withBackendToken } from "@/lib/api/client";
import { useSupabase } from "@/lib/api/supabase";

export const LOCAL_WS_RECONNECT_MS = 1500;

export type SignalSource = "supabase-realtime" | "local-ws";

export interface IncomingCallSignal {
  caller: string | null;
  call_id: string | null;
  provider: string;
  source: SignalSource;
}

export interface EndedCallSignal {
  call_id: string | null;
  provider: string;
  source: SignalSource;
}

interface SignalRow {
  user_id?: string;
  event?: string | null;
  provider?: string | null;
  external_call_id?: string | null;
  caller_number?: string | null;
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function usePhoneInboundTrigger({
  appProps,
  onIncomingCall,
  onEndedCall,
}: {
  appProps: { userId?: string | null };
  onIncomingCall: (signal: IncomingCallSignal) => void;
  onEndedCall: (signal: EndedCallSignal) => void;
}) {
  const db = useSupabase();
  const userId = appProps.userId ?? null;
  const actions = useRef({ onIncomingCall, onEndedCall });
  actions.current = { onIncomingCall, onEndedCall };

  useEffect(() => {
    if (!db || !userId) {
      console.info("[phone-inbound] realtime skip", { hasClient: Boolean(db), userId });
      return;
    }
    console.info(`[phone-inbound] subscribing to app_phone_call_signals for user_id=${userId}`);
    const channel = db
      .channel(`phone-call-signals-${userId}`)
      .on(
        "postgres_changes",
        { event: "INSERT", schema: "public", table: "app_phone_call_signals", filter: `user_id=eq.${userId}` },
        (payload: { new: SignalRow }) => {
          const row = payload.new ?? {};
          const event = text(row.event) ?? "incoming";
          const provider = text(row.provider) ?? "unknown";
          console.info("[phone-inbound] received realtime signal", event, row);
          if (event === "ended") {
            actions.current.onEndedCall({ call_id: text(row.external_call_id), provider, source: "supabase-realtime" });
          } else {
            actions.current.onIncomingCall({
              caller: text(row.caller_number),
              call_id: text(row.external_call_id),
              provider,
              source: "supabase-realtime",
            });
          }
        },
      )
      .subscribe((status: string, err?: Error) => console.info("[phone-inbound] realtime channel status:", status, err ?? ""));
    return () => {
      console.info("[phone-inbound] unsubscribing from app_phone_call_signals");
      void db.removeChannel(channel);
    };
  }, [db, userId]);

  useEffect(() => {
    let socket: WebSocket | null = null;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let gone = false;
    const plain = getEventSocketUrl();
    const open = () => {
      console.info("[phone-inbound] connecting local-ws to", plain);
      const ws = new WebSocket(withBackendToken(plain));
      socket = ws;
      ws.onopen = () => console.info("[phone-inbound] local-ws OPEN");
      ws.onmessage = (e: MessageEvent) => {
        let msg: { type?: unknown; caller?: unknown; call_id?: unknown };
        try {
          msg = JSON.parse(String(e.data));
        } catch {
          return;
        }
        if (msg?.type !== "phone:incoming_call") return;
        console.info("[phone-inbound] received local-ws phone:incoming_call");
        actions.current.onIncomingCall({ caller: text(msg.caller), call_id: text(msg.call_id), provider: "local", source: "local-ws" });
      };
      ws.onclose = () => {
        if (gone) return;
        console.info("[phone-inbound] local-ws CLOSED — reconnecting in 1.5s");
        retry = setTimeout(open, LOCAL_WS_RECONNECT_MS);
      };
    };
    open();
    return () => {
      gone = true;
      clearTimeout(retry);
      socket?.close();
    };
  }, []);
}
