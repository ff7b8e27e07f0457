// A stand-in for the desktop shell's command bridge, for pages outside the shell (Chromium in the
// browser tests, jsdom in the unit tests). It answers the shell's commands the interface uses,
// applies the shell's permission rule to framework commands (the browser tests hand it the
// program's grant), records every call, and its capture commands stream PCM to the backend's
// real meeting-stream sockets.
//
// `installBridgeDouble` must stay self-contained: the browser tests send its source text to the
// page as an init script.

import type {} from "../src/lib/desktop/bridge";

export interface BridgeDoubleOptions {
  label?: string;
  backendUrl?: string;
  token?: string;
  appVersion?: string;
  /** Fixed answers by command: a value, or {"__error": text} for a refusal. */
  responses?: Record<string, unknown>;
  /** Keep event subscriptions unconfirmed until `confirmListens()` is called. */
  holdListens?: boolean;
  /** Pause between two PCM frames of a capture stream. */
  frameIntervalMs?: number;
  /** The framework commands the main window may call (the program's grant); without it, all. */
  granted?: string[];
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  ok?: boolean;
  result?: unknown;
  error?: string;
}

export interface BridgeDoubleControl {
  calls: RecordedCall[];
  emit(event: string, payload?: unknown): void;
  setResponse(command: string, value: unknown): void;
  confirmListens(): void;
  listenerCount(event?: string): number;
  /** Frames sent on each capture channel since the start. */
  framesSent: Record<string, number>;
  socketsOpen(): string[];
}

declare global {
  interface Window {
    __HALVO_BRIDGE_DOUBLE__?: BridgeDoubleControl;
  }
}

export function installBridgeDouble(options: BridgeDoubleOptions = {}): void {
  const w = window as any;
  const label = options.label ?? "main";
  const backendUrl = (options.backendUrl ?? "http://127.0.0.1:18741").replace(/\/+$/, "");
  const responses: Record<string, unknown> = { ...(options.responses ?? {}) };
  const frameIntervalMs = options.frameIntervalMs ?? 20;
  const calls: RecordedCall[] = [];
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
  const held: Array<() => void> = [];
  let nextId = 1;

  const granted = options.granted ? new Set(options.granted) : null;
  const OPENABLE = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

  const idle = { recording: false, paused: false, meeting_id: null, duration_ms: 0, file_path: null };
  let capture: {
    meetingId: string; startedAt: number; pausedAt: number | null; pausedMs: number;
    sockets: WebSocket[]; timer: ReturnType<typeof setInterval> | undefined;
  } | null = null;
  const framesSent: Record<string, number> = { mic: 0, system: 0 };

  function dispatch(event: string, payload: unknown) {
    for (const { event: name, handler } of Array.from(listeners.values())) {
      if (name !== event) continue;
      try {
        handler({ event, payload: payload ?? null });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function captureState() {
    if (!capture) return { ...idle };
    const now = Date.now();
    const paused = capture.pausedAt !== null;
    const pausedMs = capture.pausedMs + (paused ? now - (capture.pausedAt as number) : 0);
    return {
      recording: true, paused, meeting_id: capture.meetingId,
      duration_ms: Math.max(0, now - capture.startedAt - pausedMs),
      file_path: `/tmp/recordings/${capture.meetingId}.wav`,
    };
  }

  // One 60 ms frame of a 48 kHz mono tone, 16-bit little endian (2880 samples).
  function frame(hz: number, offset: number): ArrayBuffer {
    const samples = new Int16Array(2880);
    for (let i = 0; i < samples.length; i++) {
      samples[i] = Math.round(8191 * Math.sin((2 * Math.PI * hz * (offset + i)) / 48000));
    }
    return samples.buffer;
  }

  function startCapture(args: Record<string, unknown>) {
    if (capture) throw "recording already in progress";
    const meetingId = String(args.meetingId ?? "");
    const q = new URLSearchParams({ recap_id: meetingId });
    if (typeof args.language === "string" && args.language) q.set("language", args.language);
    if (options.token) q.set("token", options.token);
    const base = backendUrl.replace(/^http/, "ws");
    capture = { meetingId, startedAt: Date.now(), pausedAt: null, pausedMs: 0, sockets: [], timer: undefined };
    framesSent.mic = 0;
    framesSent.system = 0;
    let offset = 0;
    for (const channel of ["mic", "system"]) {
      const ws = new WebSocket(`${base}/ws/recap/${channel}?${q.toString()}`);
      ws.binaryType = "arraybuffer";
      dispatch("recap-stream-health", { channel, state: "connecting", attempt: 0, detail: null });
      ws.onopen = () => dispatch("recap-stream-health", { channel, state: "ok", attempt: 0, detail: null });
      ws.onclose = () => {
        if (capture && capture.sockets.includes(ws)) {
          dispatch("recap-stream-health", { channel, state: "reconnecting", attempt: 1, detail: "closed" });
        }
      };
      capture.sockets.push(ws);
    }
    capture.timer = setInterval(() => {
      if (!capture || capture.pausedAt !== null) return;
      capture.sockets.forEach((ws, i) => {
        if (ws.readyState !== WebSocket.OPEN) return;
        ws.send(frame(i === 0 ? 1500 : 440, offset));
        framesSent[i === 0 ? "mic" : "system"] += 1;
      });
      offset += 2880;
    }, frameIntervalMs);
    return captureState();
  }

  function stopCapture() {
    if (!capture) throw "no recording in progress";
    const final = captureState();
    clearInterval(capture.timer);
    const sockets = capture.sockets;
    capture = null;
    sockets.forEach((ws) => ws.close(1000));
    return { ...final, recording: false, paused: false };
  }

  function run(command: string, args: Record<string, unknown>): unknown {
    if (Object.prototype.hasOwnProperty.call(responses, command)) {
      const r = responses[command] as any;
      if (r && typeof r === "object" && "__error" in r) throw String(r.__error);
      return r;
    }
    if (command.startsWith("plugin:")) {
      if (label !== "main" || (granted && !granted.has(command))) throw `Command ${command} not allowed by ACL`;
      switch (command) {
        case "plugin:event|listen":
          return nextId++;
        case "plugin:event|unlisten":
          listeners.delete(Number(args.eventId));
          return null;
        case "plugin:event|emit":
        case "plugin:event|emit_to":
          queueMicrotask(() => dispatch(String(args.event), args.payload));
          return null;
        case "plugin:shell|open": {
          const target = String(args.path ?? "");
          if (!OPENABLE.test(target)) throw `Not allowed to open path ${target}`;
          return null;
        }
        case "plugin:dialog|open":
          return null;
        default:
          return null;
      }
    }
    switch (command) {
      case "get_backend_url": return backendUrl;
      case "get_backend_token": return options.token ?? "";
      case "get_app_version": return options.appVersion ?? "2.1.5";
      case "get_platform": return "linux";
      case "read_backend_startup_error": return null;
      case "clear_webview_storage": return null;
      case "start_meeting_capture": return startCapture(args);
      case "stop_meeting_capture": return stopCapture();
      case "capture_status": return captureState();
      case "call_ended": return null;
      case "recorded_call_seconds":
        if (!Array.isArray(args.meetingIds)) throw "meetingIds: expected an array of meeting ids";
        return {};
      case "pause_meeting_capture":
        if (!capture) throw "no recording in progress";
        if (capture.pausedAt !== null) throw "recording is already paused";
        capture.pausedAt = Date.now();
        return captureState();
      case "resume_meeting_capture":
        if (!capture) throw "no recording in progress";
        if (capture.pausedAt === null) throw "recording is not paused";
        capture.pausedMs += Date.now() - capture.pausedAt;
        capture.pausedAt = null;
        return captureState();
      case "retry_recap_capture":
        if (!capture) throw "no recording in progress";
        if (args.channel !== "mic" && args.channel !== "system") throw `unknown channel: ${String(args.channel)}`;
        return null;
      case "generate_file_thumbnail": throw "thumbnails only supported on macOS";
      case "capture_screen": throw "screen capture is only supported on macOS";
      case "report_interface_mark":
      case "show_chat_cards":
      case "show_meeting_card":
      case "hide_meeting_card":
      case "restart_app":
      case "reveal_path_in_finder":
      case "open_path":
        return null;
      default:
        throw `command ${command} not found`;
    }
  }

  function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    const record: RecordedCall = { command: String(command), args: JSON.parse(JSON.stringify(args ?? {})) };
    calls.push(record);
    // Answered asynchronously, as the shell does, but on no timer: fake clocks do not hold it.
    return new Promise((resolve, reject) => {
      queueMicrotask(() => {
        try {
          record.result = run(record.command, record.args);
          record.ok = true;
          resolve(record.result);
        } catch (e) {
          record.ok = false;
          record.error = String(e);
          reject(record.error);
        }
      });
    });
  }

  function listen(event: string, handler: (e: unknown) => void): Promise<() => void> {
    return invoke("plugin:event|listen", { event, target: { kind: "Any" } }).then(
      (id) =>
        new Promise<() => void>((resolve) => {
          const confirm = () => {
            listeners.set(Number(id), { event: String(event), handler });
            resolve(() => {
              if (!listeners.has(Number(id))) return;
              listeners.delete(Number(id));
              void invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
            });
          };
          if (options.holdListens) held.push(confirm);
          else confirm();
        }),
    );
  }

  Object.defineProperty(w, "__HALVO_PHONE__", {
    value: Object.freeze({ invoke, listen, label }),
    configurable: true,
  });
  const control: BridgeDoubleControl = {
    calls,
    emit: (event, payload) => dispatch(event, payload),
    setResponse: (command, value) => {
      responses[command] = value;
    },
    confirmListens: () => held.splice(0).forEach((c) => c()),
    listenerCount: (event) =>
      Array.from(listeners.values()).filter((l) => event === undefined || l.event === event).length,
    framesSent,
    socketsOpen: () =>
      capture ? capture.sockets.filter((s) => s.readyState === WebSocket.OPEN).map((s) => s.url) : [],
  };
  Object.defineProperty(w, "__HALVO_BRIDGE_DOUBLE__", { value: control, configurable: true });
}

/** The init-script text that installs the double in a page's top frame, as the shell does. */
export function bridgeDoubleScript(options: BridgeDoubleOptions = {}): string {
  return `if (window === window.top) (${installBridgeDouble.toString()})(${JSON.stringify(options)});`;
}
