// The cloud dictation socket, client side: the address, the connection with its time-out, the
// recognised texts it brings, the microphone's audio sent as 48 kHz mono 16-bit blocks, and the
// tool server that lets the cloud write a cleaned-up text (its code is loaded on first use).

export const DICTATION_SAMPLE_RATE = 48_000;
export const DICTATION_WORKLET_URL = "/dictation-processor.js";
export const DICTATION_OPEN_TIMEOUT_MS = 10_000;

/** The socket's address: the cloud's base with ws(s), the organisation and the user in the path. */
export function dictationUrl(base: string, org: string, user: string, language?: string | null): string {
  const ws = base.replace(/\/$/, "").replace(/^http/, "ws");
  const url = new URL(ws);
  if (url.hostname === "localhost") url.hostname = "127.0.0.1";
  url.pathname = `${url.pathname}/voice/dictation/${encodeURIComponent(org)}/${encodeURIComponent(user)}`.replace(/\/{2,}/g, "/").replace(/(.)\/$/, "$1");
  if (language) url.searchParams.set("language", language);
  return url.toString();
}

/** What a dictation session hears from its socket. */
export interface DictationEvents {
  /** A recognised text, partial or final. */
  onText(text: string, isFinal: boolean): void;
  /** The cloud ended the session. */
  onStop(): void;
  /** The cloud wrote a text through the tool; throws when it could not be delivered. */
  onWritten(text: string): void;
  /** The session is to end (after the tool's answer went out). */
  onEnd(): void;
  onError(message: string): void;
  onClose(code: number, reason: string): void;
}

export interface DictationConnection {
  socket: WebSocket;
  /** Dismantles the audio pipeline and closes the socket; safe to call more than once. */
  close(): void;
}

export interface ConnectOptions {
  base: string;
  org: string;
  user: string;
  language?: string | null;
  /** The opened microphone; its tracks are stopped by the clean-up. */
  media: MediaStream;
  events: DictationEvents;
}

/** The text of one recognised-text message, or nothing when the message is not one. */
export function parseDictationMessage(raw: unknown): { status: string; buffer: string } | null {
  if (typeof raw !== "string") return null;
  let outer: unknown;
  try {
    outer = JSON.parse(raw);
  } catch {
    return null;
  }
  const o = outer as { type?: unknown; data?: unknown } | null;
  if (!o || o.type !== "application" || typeof o.data !== "string") return null;
  let inner: unknown;
  try {
    inner = JSON.parse(o.data);
  } catch {
    return null;
  }
  const i = inner as { type?: unknown; buffer?: unknown; status?: unknown } | null;
  if (!i || i.type !== "text") return null;
  return { status: typeof i.status === "string" ? i.status : "", buffer: typeof i.buffer === "string" ? i.buffer : "" };
}

const describe = (e: unknown) => (e instanceof Error ? e.message : String(e));

function openSocket(url: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    const done = () => {
      clearTimeout(timer);
      ws.onopen = ws.onerror = ws.onclose = null;
    };
    const timer = setTimeout(() => {
      done();
      ws.close();
      reject(new Error(`WebSocket connection timeout: ${url}`));
    }, DICTATION_OPEN_TIMEOUT_MS);
    ws.onopen = () => {
      done();
      resolve(ws);
    };
    ws.onerror = (e) => {
      done();
      reject(new Error(`WebSocket connection failed for ${url}: ${(e as ErrorEvent).message || e.type}`));
    };
    ws.onclose = (e) => {
      done();
      reject(new Error(`WebSocket closed before open for ${url} (code=${e.code}, reason=${e.reason || "no reason"})`));
    };
  });
}

/** Opens the dictation socket, starts its tool server and the microphone's audio pipeline. */
export async function connectDictation(options: ConnectOptions): Promise<DictationConnection> {
  const { media, events } = options;
  const url = dictationUrl(options.base, options.org, options.user, options.language);
  console.log("[dictation] connecting", url);
  // The tool server's code is fetched before the socket opens, so that nothing the cloud sends
  // after the opening can arrive before the server listens.
  const tools = await import("./dictationTools");
  const ws = await openSocket(url);
  console.log("[dictation] WebSocket open");

  let closed = false;
  let context: AudioContext | null = null;
  let source: MediaStreamAudioSourceNode | null = null;
  let node: AudioWorkletNode | null = null;
  let transport: { close(): Promise<void> } | null = null;
  const close = () => {
    if (closed) return;
    closed = true;
    ws.onmessage = ws.onclose = ws.onerror = null;
    void transport?.close().catch(() => {});
    try {
      if (node) {
        node.port.onmessage = null;
        node.disconnect();
      }
      source?.disconnect();
    } catch {
      // already gone
    }
    void context?.close().catch(() => {});
    media.getTracks().forEach((t) => t.stop());
    if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close(1000);
  };

  ws.onclose = (e) => events.onClose(e.code, e.reason);
  ws.onerror = (e) => events.onError((e as ErrorEvent).message || "Dictation stream error");
  ws.onmessage = (e: MessageEvent) => {
    const msg = parseDictationMessage(e.data);
    if (!msg) return;
    if (msg.status === "interim_user_input") events.onText(msg.buffer, false);
    else if (msg.status === "recognized_user_input") events.onText(msg.buffer, true);
    else if (msg.status === "stop") events.onStop();
  };

  try {
    transport = tools.startToolServer(ws, { write: events.onWritten, end: events.onEnd });

    context = new AudioContext({ sampleRate: DICTATION_SAMPLE_RATE });
    void context.resume().catch(() => {});
    await context.audioWorklet.addModule(DICTATION_WORKLET_URL);
    if (closed) return { socket: ws, close };
    source = context.createMediaStreamSource(media);
    node = new AudioWorkletNode(context, "dictation-processor", {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      channelCount: 1,
      channelCountMode: "explicit",
      outputChannelCount: [1],
    });
    node.port.onmessage = (e: MessageEvent<ArrayBuffer>) => {
      if (ws.readyState !== WebSocket.OPEN) return;
      try {
        ws.send(e.data);
      } catch (err) {
        events.onError(describe(err));
      }
    };
    source.connect(node);
    node.connect(context.destination);
  } catch (e) {
    close();
    throw e;
  }
  return { socket: ws, close };
}
