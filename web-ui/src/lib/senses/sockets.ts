// The sense sockets of the backend and how a start waits for one to open.
import { getEventSocketUrl, withBackendToken } from "@/lib/api/client";

/** /ws/camera or /ws/audio with the per-launch token, beside the event socket. */
export function senseSocketUrl(path: "/ws/camera" | "/ws/audio"): string {
  return withBackendToken(getEventSocketUrl().replace(/\/ws$/, path));
}

export const CONNECT_LIMIT_MS = 5_000;
export const RECONNECT_DELAY_MS = 2_000;

/** How the first opening of a sense socket ended. */
export type OpenResult = "open" | "timeout" | "error" | "closed";

/** Waits for `ws` to open, at most CONNECT_LIMIT_MS; a time-out closes it. */
export function waitOpen(ws: WebSocket, onError?: (e: Event) => void): Promise<OpenResult> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (r: OpenResult) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      ws.removeEventListener("open", onOpen);
      ws.removeEventListener("error", onErr);
      ws.removeEventListener("close", onClose);
      resolve(r);
    };
    const onOpen = () => finish("open");
    const onErr = (e: Event) => {
      onError?.(e);
      finish("error");
    };
    const onClose = () => finish("closed");
    const timer = setTimeout(() => {
      finish("timeout");
      ws.close();
    }, CONNECT_LIMIT_MS);
    ws.addEventListener("open", onOpen);
    ws.addEventListener("error", onErr);
    ws.addEventListener("close", onClose);
  });
}
