// The window's one connection to the backend's event hub: connection and reconnection with a
// growing delay, keep-alive pings with a pong deadline, a reconnect when the page comes back,
// and the dispatch of every message received.
import { getEventSocketUrl, withBackendToken } from "../api/client";
import { dispatchEvent, type EventCallbacks } from "./dispatch";

export const KEEPALIVE_MS = 30_000;
export const PONG_DEADLINE_MS = 45_000;
export const RECONNECT_BASE_MS = 3_000;
export const RECONNECT_MAX_MS = 30_000;
export const RECONNECT_JITTER_MS = 1_000;

/** The wait before reconnect attempt n (0-based): min(3 s × 2^n, 30 s) plus up to 1 s. */
export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  return Math.min(RECONNECT_BASE_MS * 2 ** attempt, RECONNECT_MAX_MS) + random() * RECONNECT_JITTER_MS;
}

const withoutToken = (url: string) => url.replace(/([?&])token=[^&]*(&?)/, (_m, lead: string, tail: string) => (tail ? lead : "")).replace(/[?&]$/, "");

export class EventSocket {
  ws: WebSocket | null = null;
  isConnected = false;
  lastMessage: unknown = null;
  private attempts = 0;
  private keepalive: ReturnType<typeof setInterval> | undefined;
  private pongDeadline: ReturnType<typeof setTimeout> | undefined;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;

  constructor(
    private readonly callbacks: () => EventCallbacks,
    private readonly onState: (connected: boolean) => void = () => {},
  ) {}

  connect = (): void => {
    this.stopped = false;
    const current = this.ws;
    if (current && (current.readyState === WebSocket.OPEN || current.readyState === WebSocket.CONNECTING)) return;
    this.stopKeepalive();
    if (current) this.forget(current);
    const url = withBackendToken(getEventSocketUrl());
    console.log("[ws] connecting to", withoutToken(url));
    const ws = new WebSocket(url);
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      console.log("[ws] OPEN");
      this.setConnected(true);
      this.attempts = 0;
      this.callbacks().onConnect?.();
      this.keepalive = setInterval(() => this.ping(), KEEPALIVE_MS);
    };
    ws.onclose = (e) => {
      if (this.ws !== ws && this.ws !== null) return;
      console.log("[ws] CLOSE", { code: e.code, reason: e.reason, wasClean: e.wasClean });
      this.stopKeepalive();
      this.ws = null;
      this.setConnected(false);
      this.callbacks().onDisconnect?.();
      if (this.stopped) return;
      const delay = reconnectDelay(this.attempts);
      this.attempts += 1;
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = setTimeout(() => {
        this.reconnectTimer = undefined;
        this.connect();
      }, delay);
    };
    ws.onerror = () => {};
    ws.onmessage = (e) => this.receive(e.data);
  };

  disconnect = (): void => {
    this.stopped = true;
    this.stopKeepalive();
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    const ws = this.ws;
    this.ws = null;
    if (ws) this.forget(ws);
    this.setConnected(false);
  };

  /** Sends when open; otherwise the message is dropped. */
  send = (message: Record<string, unknown>): void => {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  };

  /** The page became visible: reconnect at once when closed, ping when open. */
  onVisible = (): void => {
    if (this.stopped) return;
    const ws = this.ws;
    if (!ws || ws.readyState === WebSocket.CLOSING || ws.readyState === WebSocket.CLOSED) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = undefined;
      if (ws) this.forget(ws);
      this.ws = null;
      this.connect();
    } else if (ws.readyState === WebSocket.OPEN) {
      this.ping();
    }
  };

  private ping(): void {
    if (this.ws?.readyState !== WebSocket.OPEN) return;
    this.send({ type: "ping" });
    // The deadline runs from the first ping left unanswered: a later ping does not move it, or a
    // silent peer would never be noticed (a ping comes every 30 s, within each 45 s deadline).
    if (this.pongDeadline !== undefined) return;
    this.pongDeadline = setTimeout(() => {
      this.pongDeadline = undefined;
      const ws = this.ws;
      // The close event of this socket schedules the reconnect.
      ws?.close();
    }, PONG_DEADLINE_MS);
  }

  private receive(data: unknown): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(String(data));
    } catch (e) {
      console.error("[WS] Failed to parse message:", e);
      return;
    }
    this.lastMessage = parsed;
    if (!parsed || typeof parsed !== "object") return;
    const cb = this.callbacks();
    if ((parsed as { type?: unknown }).type === "pong") {
      clearTimeout(this.pongDeadline);
      this.pongDeadline = undefined;
    }
    dispatchEvent(parsed as Record<string, unknown>, cb);
  }

  private stopKeepalive(): void {
    clearInterval(this.keepalive);
    this.keepalive = undefined;
    clearTimeout(this.pongDeadline);
    this.pongDeadline = undefined;
  }

  /** Closes a socket whose events no longer matter. */
  private forget(ws: WebSocket): void {
    ws.onopen = null;
    ws.onclose = null;
    ws.onmessage = null;
    ws.onerror = null;
    try {
      ws.close();
    } catch {
      /* already closed */
    }
  }

  private setConnected(v: boolean): void {
    if (this.isConnected === v) return;
    this.isConnected = v;
    this.onState(v);
  }
}
