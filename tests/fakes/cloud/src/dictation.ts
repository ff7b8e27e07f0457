// The cloud dictation socket (/voice/dictation/<org>/<user>?language=..): takes binary audio and
// text control frames, records them per stream, and answers with scripted transcripts. As the
// service does, it is also a Model Context Protocol client of the page's tools over the same
// socket ({"type":"mcp","data":"<message>"} text frames), on the script steps that ask for it.
import { type Hash, createHash } from "node:crypto";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import { type JSONRPCMessage, JSONRPCMessageSchema } from "@modelcontextprotocol/sdk/types.js";
import { WebSocket, WebSocketServer } from "ws";
import { type Ctx, type Service, type UpgradeCtx, jsonBody, sendJson } from "./http.ts";
import { MarkerScanner } from "./markers.ts";

const PATH_RE = /^(?:\/api\/v1)?\/voice\/dictation\/([^/]+)\/([^/]+)\/?$/;

export interface DictationStep {
  /** Wait until the stream has received this many audio frames (counted from its start). */
  after_frames?: number;
  /** Wait until the stream has received this many audio bytes. */
  after_bytes?: number;
  /** Wait until a text frame equal to this arrives. */
  after_text?: string;
  /** A transcript: the envelope {"type":"application","data":"{\"type\":\"text\",...}"} is built. */
  buffer?: string;
  status?: string;
  /** Sent as it is instead (an object is sent as its JSON text). */
  raw?: unknown;
  /**
   * "close" ends the socket with `code`/`reason` (1005: a close frame without a status); "drop" cuts it without a close frame; "pause"
   * makes the stream go silent: it reads nothing more (pings go unanswered, the client's sends
   * back up) until `resume` or the end of the socket.
   */
  action?: "close" | "drop" | "pause" | "resume";
  code?: number;
  reason?: string;
  /**
   * The tool client: "list_tools" lists the page's tools, "call_tool" calls `tool`
   * ("writeDictation" by default) with `arguments`. The first such step connects the client
   * (the protocol's initialisation); later steps wait until the answer came. Answers and
   * failures are kept in the stream's `mcp` list.
   */
  mcp?: "list_tools" | "call_tool";
  tool?: string;
  arguments?: Record<string, unknown>;
}

/** One tool-client step: the server's answer, or the failure's message. */
interface McpOutcome {
  op: "list_tools" | "call_tool";
  tool?: string;
  result?: unknown;
  error?: string;
  /** The server that answered the initialisation. */
  server?: { name: string; version: string };
}

/** The client's side of the socket: protocol messages wrapped in text frames. */
class SocketTransport implements Transport {
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;
  constructor(private readonly ws: WebSocket) {}
  async start(): Promise<void> {
    this.ws.once("close", () => this.onclose?.());
  }
  /** A frame {"type":"mcp","data":…} from the page. */
  deliver(data: unknown) {
    let message: JSONRPCMessage;
    try {
      message = JSONRPCMessageSchema.parse(typeof data === "string" ? JSON.parse(data) : data);
    } catch (e) {
      this.onerror?.(e as Error);
      return;
    }
    this.onmessage?.(message);
  }
  async send(message: JSONRPCMessage): Promise<void> {
    if (this.ws.readyState !== WebSocket.OPEN) throw new Error("the dictation socket is not open");
    this.ws.send(JSON.stringify({ type: "mcp", data: JSON.stringify(message) }));
  }
  async close(): Promise<void> {
    this.onclose?.();
  }
}

export interface DictationScript {
  /** Only a stream of this user / organisation / language takes the script. */
  user?: string;
  org?: string;
  language?: string;
  steps: DictationStep[];
  /**
   * Answers every audio marker (markers.ts) at once, from the message that completes it, with the
   * final transcript "mark-<id>"; the stream keeps when each message came and when it was answered.
   */
  markers?: boolean;
}

/** A marker answered: epoch milliseconds of the message's arrival and of the answer's send. */
interface Mark {
  id: number;
  received_ms: number;
  answered_ms: number;
}

type Frame = { kind: "binary"; bytes: number; sha256: string } | { kind: "text"; text: string };

interface Stream {
  id: number;
  path: string;
  org: string;
  user: string;
  language: string | null;
  frames: Frame[];
  audio_frames: number;
  audio_bytes: number;
  audio_hash: Hash;
  sent: string[];
  closed: { code: number; reason: string } | null;
  paused: boolean;
  steps: DictationStep[];
  scanner: MarkerScanner | null;
  marks: Mark[];
  ws: WebSocket;
  transport: SocketTransport;
  client: Promise<Client> | null;
  /** A tool-client step is under way: later steps wait. */
  busy: boolean;
  mcp: McpOutcome[];
}

const epochMs = () => performance.timeOrigin + performance.now();

/** A protocol frame of the page's tool server, or nothing. */
function mcpFrame(text: string): { data: unknown } | null {
  try {
    const v = JSON.parse(text) as { type?: unknown; data?: unknown } | null;
    return v && v.type === "mcp" && "data" in v ? { data: v.data } : null;
  } catch {
    return null;
  }
}

export function transcript(buffer: string, status: string): string {
  return JSON.stringify({ type: "application", data: JSON.stringify({ type: "text", buffer, status }) });
}

export class DictationService implements Service {
  readonly name = "dictation";
  private wss = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
  private streams: Stream[] = [];
  private scripts: DictationScript[] = [];
  private nextId = 1;

  owns(path: string): boolean {
    return PATH_RE.test(path);
  }

  reset(): void {
    for (const s of this.streams) if (s.ws.readyState !== WebSocket.CLOSED) s.ws.terminate();
    this.streams = [];
    this.scripts = [];
    this.nextId = 1;
  }

  upgrade(ctx: UpgradeCtx): boolean {
    const m = PATH_RE.exec(ctx.path);
    if (!m) return false;
    const org = decodeURIComponent(m[1]);
    const user = decodeURIComponent(m[2]);
    const language = ctx.url.searchParams.get("language");
    if (ctx.entry) ctx.entry.status = 101;
    this.wss.handleUpgrade(ctx.req, ctx.socket, ctx.head, (ws) => {
      const idx = this.scripts.findIndex(
        (s) => (s.user === undefined || s.user === user) && (s.org === undefined || s.org === org) && (s.language === undefined || s.language === language),
      );
      const script = idx >= 0 ? this.scripts.splice(idx, 1)[0] : undefined;
      const stream: Stream = {
        id: this.nextId++,
        path: ctx.path,
        org,
        user,
        language,
        frames: [],
        audio_frames: 0,
        audio_bytes: 0,
        audio_hash: createHash("sha256"),
        sent: [],
        closed: null,
        paused: false,
        steps: [...(script?.steps ?? [])],
        scanner: script?.markers ? new MarkerScanner() : null,
        marks: [],
        ws,
        transport: new SocketTransport(ws),
        client: null,
        busy: false,
        mcp: [],
      };
      this.streams.push(stream);
      ws.on("message", (data, isBinary) => {
        const received = epochMs();
        const buf = Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data as ArrayBuffer);
        if (isBinary && stream.scanner) {
          for (const id of stream.scanner.feed(buf)) {
            this.perform(stream, { buffer: `mark-${id}` });
            stream.marks.push({ id, received_ms: received, answered_ms: epochMs() });
          }
        }
        if (isBinary) {
          stream.frames.push({ kind: "binary", bytes: buf.length, sha256: createHash("sha256").update(buf).digest("hex") });
          stream.audio_frames++;
          stream.audio_bytes += buf.length;
          stream.audio_hash.update(buf);
          this.advance(stream);
        } else {
          const text = buf.toString("utf8");
          stream.frames.push({ kind: "text", text });
          const mcp = mcpFrame(text);
          if (mcp) stream.transport.deliver(mcp.data);
          else this.advance(stream, text);
        }
      });
      ws.on("close", (code, reason) => {
        stream.closed ??= { code, reason: reason.toString() };
      });
      ws.on("error", () => {});
      this.advance(stream);
    });
    return true;
  }

  /** Runs the stream's pending steps whose condition now holds, in order. */
  private advance(stream: Stream, text?: string): void {
    while (stream.steps.length && stream.ws.readyState === WebSocket.OPEN && !stream.busy) {
      const step = stream.steps[0];
      if (step.after_frames !== undefined && stream.audio_frames < step.after_frames) return;
      if (step.after_bytes !== undefined && stream.audio_bytes < step.after_bytes) return;
      if (step.after_text !== undefined) {
        if (text !== step.after_text) return;
        text = undefined;
      }
      stream.steps.shift();
      this.perform(stream, step);
    }
  }

  private perform(stream: Stream, step: DictationStep): void {
    if (step.mcp) {
      stream.busy = true;
      void this.toolStep(stream, step).finally(() => {
        stream.busy = false;
        this.advance(stream);
      });
      return;
    }
    if (step.action === "close") {
      stream.closed = { code: step.code ?? 1000, reason: step.reason ?? "" };
      // 1005 is what a peer sees of a close frame without a status.
      if (step.code === 1005) stream.ws.close();
      else stream.ws.close(step.code ?? 1000, step.reason ?? "");
      return;
    }
    if (step.action === "drop") {
      stream.closed = { code: 1006, reason: "" };
      stream.ws.terminate();
      return;
    }
    if (step.action === "pause" || step.action === "resume") {
      stream.paused = step.action === "pause";
      if (stream.paused) stream.ws.pause();
      else stream.ws.resume();
      return;
    }
    const msg =
      step.raw !== undefined
        ? typeof step.raw === "string"
          ? step.raw
          : JSON.stringify(step.raw)
        : transcript(step.buffer ?? "", step.status ?? "recognized_user_input");
    stream.sent.push(msg);
    stream.ws.send(msg);
  }

  private async toolStep(stream: Stream, step: DictationStep): Promise<void> {
    const outcome: McpOutcome = { op: step.mcp! };
    try {
      stream.client ??= (async () => {
        const client = new Client({ name: "halvo-dictation-cloud", version: "1.0.0" });
        await client.connect(stream.transport);
        return client;
      })();
      const client = await stream.client;
      const info = client.getServerVersion();
      if (info) outcome.server = { name: info.name, version: info.version };
      if (step.mcp === "list_tools") {
        outcome.result = await client.listTools();
      } else {
        outcome.tool = step.tool ?? "writeDictation";
        outcome.result = await client.callTool({ name: outcome.tool, arguments: step.arguments ?? {} });
      }
    } catch (e) {
      outcome.error = e instanceof Error ? e.message : String(e);
    }
    stream.mcp.push(outcome);
  }

  private view(s: Stream, frames: boolean) {
    return {
      id: s.id,
      path: s.path,
      org: s.org,
      user: s.user,
      language: s.language,
      open: s.ws.readyState === WebSocket.OPEN,
      closed: s.closed,
      paused: s.paused,
      audio_frames: s.audio_frames,
      audio_bytes: s.audio_bytes,
      audio_sha256: s.audio_hash.copy().digest("hex"),
      text_frames: s.frames.filter((f) => f.kind === "text").map((f) => (f as { text: string }).text),
      pending_steps: s.steps.length,
      sent: s.sent,
      marks: s.marks,
      mcp: s.mcp,
      ...(frames ? { frames: s.frames } : {}),
    };
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    if (sub === "script" && ctx.method === "POST") {
      const scripts = Array.isArray(body.scripts) ? (body.scripts as DictationScript[]) : [body as unknown as DictationScript];
      for (const s of scripts) {
        if (!Array.isArray(s.steps)) {
          sendJson(ctx, 400, { error: "a script needs a list of steps" });
          return true;
        }
      }
      this.scripts.push(...scripts);
      sendJson(ctx, 200, { pending: this.scripts.length });
      return true;
    }
    if (sub === "streams" && ctx.method === "GET") {
      sendJson(ctx, 200, { streams: this.streams.map((s) => this.view(s, ctx.url.searchParams.get("frames") === "1")) });
      return true;
    }
    const m = /^streams\/(\d+)(?:\/(send|close|drop|pause|resume))?$/.exec(sub);
    const stream = m ? this.streams.find((s) => s.id === Number(m[1])) : undefined;
    if (m && !stream) {
      sendJson(ctx, 404, { error: `no stream ${m[1]}` });
      return true;
    }
    if (m && stream && !m[2] && ctx.method === "GET") {
      sendJson(ctx, 200, this.view(stream, true));
      return true;
    }
    if (m && stream && m[2] && ctx.method === "POST") {
      if (stream.ws.readyState !== WebSocket.OPEN) {
        sendJson(ctx, 409, { error: "stream is not open" });
        return true;
      }
      const steps = m[2] === "send" ? (Array.isArray(body.messages) ? (body.messages as DictationStep[]) : [body as DictationStep]) : [{ ...(body as DictationStep), action: m[2] as "close" | "drop" | "pause" | "resume" }];
      for (const step of steps) this.perform(stream, { ...step, after_bytes: undefined, after_frames: undefined, after_text: undefined });
      sendJson(ctx, 200, this.view(stream, false));
      return true;
    }
    return false;
  }
}
