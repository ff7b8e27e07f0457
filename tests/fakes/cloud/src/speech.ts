// The speech service's continuous recognition over its WebSocket protocol, as the backend's
// recogniser speaks it (AZURE_SPEECH_ENDPOINT = ws://<fake>/speech/recognition/conversation/
// cognitiveservices/v1): a key (`Ocp-Apim-Subscription-Key`) or token (`Authorization: Bearer`)
// checked at the upgrade (401); text messages `speech.config` and `speech.context`; binary
// `audio` messages (2-byte big-endian header length, headers, samples), the first of a turn
// holding a 44-byte WAV header, an empty one ending the audio. Audio before `speech.config`, a
// first audio message without a WAV header or of another format than 16 kHz mono 16-bit closes
// the socket with 1007. The service answers `turn.start`, `speech.startDetected`,
// `speech.hypothesis`, `speech.phrase`, `speech.endDetected` and `turn.end`.
// `POST /__admin/speech/config {key}` sets the accepted key (default "azure-test-key"; the edge
// proxy's azure tokens are accepted too). `POST /__admin/speech/script {steps, markers}` scripts
// the next connection: each step waits for `after_bytes` of audio (default 0), then sends a
// `hypothesis` or a `phrase` (its text), or does `action` "close" (`code`, default 1000: the
// service recycling its connection) or "drop"; `markers: {<id>: phrase}` answers each audio
// marker of markers.ts at once with that phrase. `GET /__admin/speech/streams`: each
// connection's messages received (path, request id, audio bytes) and sent, `closed`.
import { WebSocket, WebSocketServer } from "ws";
import { type Ctx, type Service, type UpgradeCtx, jsonBody, refuseUpgrade, sendJson } from "./http.ts";
import { MarkerScanner } from "./markers.ts";

const PATH = "/speech/recognition/conversation/cognitiveservices/v1";
export const DEFAULT_SPEECH_KEY = "azure-test-key";

interface Step {
  after_bytes?: number;
  hypothesis?: string;
  phrase?: string;
  action?: "close" | "drop";
  code?: number;
  reason?: string;
}

interface Script {
  steps?: Step[];
  markers?: Record<string, string>;
}

interface Received {
  path: string;
  request_id: string;
  bytes?: number;
  body?: unknown;
  at_ms: number;
}

interface Stream {
  id: number;
  query: Record<string, string>;
  auth: "key" | "bearer";
  received: Received[];
  sent: { path: string; body: unknown; at_ms: number }[];
  closed: { code: number; reason: string } | null;
  configured: boolean;
  turn: string | null;
  audio_bytes: number;
  steps: Step[];
  markers: Record<string, string>;
  scanner: MarkerScanner;
  ws: WebSocket;
}

function headersOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\r\n")) {
    const c = line.indexOf(":");
    if (c > 0) out[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
  }
  return out;
}

export class SpeechService implements Service {
  readonly name = "speech";
  private wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });
  private key = DEFAULT_SPEECH_KEY;
  private scripts: Script[] = [];
  private streams: Stream[] = [];
  private nextId = 1;

  owns(path: string, upgrade: boolean): boolean {
    return upgrade && path === PATH;
  }

  reset(): void {
    for (const s of this.streams) if (s.ws.readyState !== WebSocket.CLOSED) s.ws.terminate();
    this.streams = [];
    this.scripts = [];
    this.key = DEFAULT_SPEECH_KEY;
    this.nextId = 1;
  }

  private accepted(token: string | undefined): boolean {
    return !!token && (token === this.key || /^fake-azure-token-\d+$/.test(token));
  }

  upgrade(ctx: UpgradeCtx): boolean {
    if (ctx.path !== PATH) return false;
    const key = ctx.req.headers["ocp-apim-subscription-key"];
    const bearer = String(ctx.req.headers.authorization ?? "");
    const auth = typeof key === "string" ? "key" : "bearer";
    const token = typeof key === "string" ? key : bearer.startsWith("Bearer ") ? bearer.slice(7) : undefined;
    if (!this.accepted(token)) {
      refuseUpgrade(ctx, 401, { error: { code: "401", message: "Access denied due to invalid subscription key or wrong API endpoint." } });
      return true;
    }
    if (ctx.entry) ctx.entry.status = 101;
    this.wss.handleUpgrade(ctx.req, ctx.socket, ctx.head, (ws) => {
      const script = this.scripts.shift() ?? {};
      const stream: Stream = {
        id: this.nextId++,
        query: Object.fromEntries(ctx.url.searchParams),
        auth,
        received: [],
        sent: [],
        closed: null,
        configured: false,
        turn: null,
        audio_bytes: 0,
        steps: [...(script.steps ?? [])],
        markers: script.markers ?? {},
        scanner: new MarkerScanner(),
        ws,
      };
      this.streams.push(stream);
      ws.on("message", (data, isBinary) => {
        const buf = Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data as ArrayBuffer);
        if (isBinary) this.onAudio(stream, buf);
        else this.onText(stream, buf.toString("utf8"));
      });
      ws.on("close", (code, reason) => {
        stream.closed ??= { code, reason: reason.toString() };
      });
    });
    return true;
  }

  private send(s: Stream, path: string, body: unknown): void {
    if (s.ws.readyState !== WebSocket.OPEN) return;
    const head = `Path: ${path}\r\nX-RequestId: ${s.turn ?? ""}\r\nX-Timestamp: ${new Date().toISOString()}\r\nContent-Type: application/json; charset=utf-8\r\n\r\n`;
    s.ws.send(head + JSON.stringify(body));
    s.sent.push({ path, body, at_ms: Date.now() });
  }

  private refuse(s: Stream, why: string): void {
    s.closed = { code: 1007, reason: why };
    s.ws.close(1007, why);
  }

  private onText(s: Stream, text: string): void {
    const sep = text.indexOf("\r\n\r\n");
    const h = headersOf(sep >= 0 ? text.slice(0, sep) : text);
    let body: unknown = null;
    try {
      body = JSON.parse(sep >= 0 ? text.slice(sep + 4) : "");
    } catch {
      body = null;
    }
    s.received.push({ path: h.path ?? "", request_id: h["x-requestid"] ?? "", body, at_ms: Date.now() });
    if (h.path === "speech.config") s.configured = true;
  }

  private onAudio(s: Stream, buf: Buffer): void {
    if (buf.length < 2) return this.refuse(s, "malformed audio message");
    const n = buf.readUInt16BE(0);
    const h = headersOf(buf.subarray(2, 2 + n).toString("utf8"));
    let data = buf.subarray(2 + n);
    s.received.push({ path: h.path ?? "", request_id: h["x-requestid"] ?? "", bytes: data.length, at_ms: Date.now() });
    if (h.path !== "audio") return this.refuse(s, `unexpected binary message ${h.path}`);
    if (!s.configured) return this.refuse(s, "audio before speech.config");
    const request = h["x-requestid"] ?? "";
    if (data.length === 0) {
      // The end of the audio: the turn ends.
      this.send(s, "speech.endDetected", { Offset: 0 });
      this.send(s, "turn.end", {});
      s.turn = null;
      return;
    }
    if (s.turn !== request) {
      if (data.length < 44 || data.subarray(0, 4).toString("latin1") !== "RIFF" || data.subarray(8, 12).toString("latin1") !== "WAVE") {
        return this.refuse(s, "the first audio message of a turn has no WAV header");
      }
      const channels = data.readUInt16LE(22);
      const rate = data.readUInt32LE(24);
      const bits = data.readUInt16LE(34);
      if (channels !== 1 || rate !== 16000 || bits !== 16) return this.refuse(s, `unsupported audio format ${rate} Hz, ${channels} ch, ${bits} bit`);
      s.turn = request;
      this.send(s, "turn.start", { context: { serviceTag: `fake-${s.id}` } });
      data = data.subarray(44);
    }
    s.audio_bytes += data.length;
    for (const id of s.scanner.feed(data)) {
      const phrase = s.markers[String(id)];
      if (phrase !== undefined) this.phrase(s, phrase);
    }
    this.runSteps(s);
  }

  private phrase(s: Stream, text: string): void {
    this.send(s, "speech.startDetected", { Offset: 0 });
    this.send(s, "speech.phrase", { RecognitionStatus: "Success", DisplayText: text, Offset: 0, Duration: 10000000 });
  }

  private runSteps(s: Stream): void {
    while (s.steps.length && s.audio_bytes >= (s.steps[0].after_bytes ?? 0)) {
      const step = s.steps.shift() as Step;
      if (step.hypothesis !== undefined) {
        this.send(s, "speech.startDetected", { Offset: 0 });
        this.send(s, "speech.hypothesis", { Text: step.hypothesis, Offset: 0, Duration: 5000000 });
      } else if (step.phrase !== undefined) {
        this.phrase(s, step.phrase);
      } else if (step.action === "close") {
        s.closed = { code: step.code ?? 1000, reason: step.reason ?? "" };
        s.ws.close(step.code ?? 1000, step.reason ?? "");
        return;
      } else if (step.action === "drop") {
        s.closed = { code: 1006, reason: "dropped" };
        s.ws.terminate();
        return;
      }
    }
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    if (sub === "config" && ctx.method === "POST") {
      if (typeof body.key === "string") this.key = body.key;
      sendJson(ctx, 200, { key: this.key });
      return true;
    }
    if (sub === "script" && ctx.method === "POST") {
      this.scripts.push(body as Script);
      sendJson(ctx, 200, { pending: this.scripts.length });
      return true;
    }
    if (sub === "streams" && ctx.method === "GET") {
      sendJson(ctx, 200, {
        streams: this.streams.map(({ ws, scanner, steps, ...rest }) => ({ ...rest, open: ws.readyState === WebSocket.OPEN, steps_left: steps.length })),
      });
      return true;
    }
    return false;
  }
}
