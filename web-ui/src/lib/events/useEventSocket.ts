// The event socket of a window, as a hook: one connection for as long as the owner is mounted;
// the latest callbacks are read when a message arrives.
import { useEffect, useMemo, useRef, useState } from "react";
import type { EventCallbacks } from "./dispatch";
import { EventSocket } from "./socket";

export function useEventSocket(callbacks: EventCallbacks) {
  const latest = useRef(callbacks);
  latest.current = callbacks;
  const [isConnected, setConnected] = useState(false);
  const client = useMemo(() => new EventSocket(() => latest.current, setConnected), []);
  const wsRef = useMemo(
    () => ({
      get current() {
        return client.ws;
      },
    }),
    [client],
  );

  useEffect(() => {
    client.connect();
    const onVisibility = () => {
      if (document.visibilityState === "visible") client.onVisible();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      client.disconnect();
    };
  }, [client]);

  return useMemo(() => {
    const send = client.send;
    return {
      isConnected,
      get lastMessage() {
        return client.lastMessage;
      },
      wsRef,
      send,
      connect: client.connect,
      disconnect: client.disconnect,
      approveTerminalCommand: (approval_id: string) => send({ type: "terminal_approve", approval_id }),
      rejectTerminalCommand: (approval_id: string) => send({ type: "terminal_reject", approval_id }),
      approvePlanCommand: (approval_id: string) => send({ type: "plan_approve", approval_id }),
      rejectPlanCommand: (approval_id: string) => send({ type: "plan_reject", approval_id }),
      submitUserInput: (request_id: string, answer: string) => send({ type: "user_input_submit", request_id, answer }),
      cancelUserInput: (request_id: string) => send({ type: "user_input_cancel", request_id }),
    };
  }, [client, isConnected, wsRef]);
}
