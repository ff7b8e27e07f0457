// The cloud API's model gateway (/openai-proxy/<org>): OpenAI-compatible chat completions,
// streamed as server-sent events or whole, and embeddings; plus the document upload route.
import { TranscriptionsService } from "./transcriptions.ts";
import { createHash, randomUUID } from "node:crypto";
import { imageSize } from "image-size";
import type { Holds } from "./admin.ts";
import type { AuthService } from "./auth.ts";
import { type Ctx, type Service, UUID_RE, bearer, jsonBody, sendJson, setStatus } from "./http.ts";

export interface ToolCallSpec {
  id?: string;
  name: string;
  /** JSON text, or a value sent as its JSON text. */
  arguments: string | unknown;
  /** The name split across chunks (defaults to the whole name in the first fragment). */
  name_fragments?: string[];
  /** The arguments split across chunks (defaults to pieces of `split` characters). */
  argument_fragments?: string[];
  /** Stream index of the call (defaults to its position). */
  index?: number;
}

export interface ChatReply {
  content?: string;
  /** The content split across chunks (defaults to pieces of `split` characters). */
  chunks?: string[];
  tool_calls?: ToolCallSpec[];
  finish_reason?: string | null;
  usage?: Record<string, number>;
  /** Piece size when splitting content and arguments; default 4. */
  split?: number;
  /** An error answer: this status with `body` (default an OpenAI-style error object). */
  status?: number;
  body?: unknown;
  /** Raw stream items replacing the generated ones: objects are sent as JSON, strings as they are. */
  events?: unknown[];
  /** Send the closing "data: [DONE]" (default true). */
  done?: boolean;
  /** Hold the stream open after this many data items. */
  stall_after?: number;
  /** Close the connection abruptly after this many data items. */
  drop_after?: number;
  /** Milliseconds to wait before each data item (a number for all, or one per item). */
  delay_ms?: number | number[];
  /** Answer only a request whose last user message contains this text. A request takes the first
   * reply that names a text it contains, else the first reply that names none, so that test files
   * sharing the fake do not take each other's answers. */
  match?: string;
}

export interface EmbeddingReply {
  data?: number[][];
  status?: number;
  body?: unknown;
}

interface GatewayConfig {
  embedding_dims: number;
  /** "text": one unrelated vector per distinct text; "words": texts that share words get near
   * vectors (each lower-cased word hashed into the vector, then normalised). */
  embedding_mode: "text" | "words";
  /** The text of every audio transcription. */
  transcription: string;
}

const API_PREFIX = /^(?:\/api\/v1)?/;

function pieces(text: string, size: number): string[] {
  if (text.length === 0) return [];
  const out: string[] = [];
  const chars = [...text];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(""));
  return out;
}

function lastUserText(messages: unknown): string {
  if (!Array.isArray(messages)) return "";
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i] as { role?: string; content?: unknown };
    if (m?.role !== "user") continue;
    if (typeof m.content === "string") return m.content;
    if (Array.isArray(m.content)) {
      return m.content
        .filter((p: any) => p?.type === "text")
        .map((p: any) => p.text)
        .join(" ");
    }
  }
  return "";
}

/** A deterministic unit vector for a text. */
export function fakeEmbedding(text: string, model: string, dims: number): number[] {
  const out: number[] = [];
  let block: Buffer<ArrayBufferLike> = Buffer.alloc(0);
  for (let i = 0; out.length < dims; i++) {
    if (block.length < 4) block = createHash("sha256").update(`${model}\0${i}\0${text}`).digest();
    out.push(block.readUInt32BE(0) / 0xffffffff - 0.5);
    block = block.subarray(4);
  }
  const norm = Math.sqrt(out.reduce((a, b) => a + b * b, 0)) || 1;
  return out.map((v) => v / norm);
}

/** Each lower-cased word adds 1 to the component its hash picks, so texts sharing words are near. */
export function wordEmbedding(text: string, model: string, dims: number): number[] {
  const out = new Array<number>(dims).fill(0);
  for (const word of text.toLowerCase().match(/[\p{L}\p{N}_]+/gu) ?? []) {
    out[createHash("sha256").update(`${model}\0${word}`).digest().readUInt32BE(0) % dims] += 1;
  }
  const norm = Math.sqrt(out.reduce((a, b) => a + b * b, 0));
  return norm ? out.map((v) => v / norm) : out;
}

/** The stream items of a reply, in the shape an OpenAI-compatible service streams them. */
export function chatChunks(reply: ChatReply, model: string, includeUsage: boolean): unknown[] {
  if (reply.events) return reply.events;
  const id = `chatcmpl-${randomUUID().replace(/-/g, "").slice(0, 24)}`;
  const created = Math.floor(Date.now() / 1000);
  const split = Math.max(1, reply.split ?? 4);
  const chunk = (delta: object, finish: string | null = null) => ({
    id,
    object: "chat.completion.chunk",
    created,
    model,
    system_fingerprint: "fp_fake",
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
    ...(includeUsage ? { usage: null } : {}),
  });
  const calls = reply.tool_calls ?? [];
  const content = reply.content ?? (calls.length ? undefined : "");
  const out: unknown[] = [chunk({ role: "assistant", content: content === undefined ? null : "", refusal: null })];
  for (const piece of reply.chunks ?? pieces(content ?? "", split)) out.push(chunk({ content: piece }));
  calls.forEach((call, pos) => {
    const index = call.index ?? pos;
    const args = typeof call.arguments === "string" ? call.arguments : JSON.stringify(call.arguments);
    const names = call.name_fragments ?? [call.name];
    const callId = call.id ?? `call_${randomUUID().replace(/-/g, "").slice(0, 24)}`;
    names.forEach((n, i) => {
      out.push(
        chunk({
          tool_calls: [i === 0 ? { index, id: callId, type: "function", function: { name: n, arguments: "" } } : { index, function: { name: n } }],
        }),
      );
    });
    for (const a of call.argument_fragments ?? pieces(args, split)) out.push(chunk({ tool_calls: [{ index, function: { arguments: a } }] }));
  });
  const finish = reply.finish_reason === undefined ? (calls.length ? "tool_calls" : "stop") : reply.finish_reason;
  out.push(chunk({}, finish));
  if (includeUsage || reply.usage) {
    out.push({
      id,
      object: "chat.completion.chunk",
      created,
      model,
      system_fingerprint: "fp_fake",
      choices: [],
      usage: reply.usage ?? { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
    });
  }
  return out;
}

/** The whole answer of a reply, as a non-streamed chat completion. */
export function chatCompletion(reply: ChatReply, model: string): object {
  const calls = reply.tool_calls ?? [];
  const content = reply.content ?? (reply.chunks ? reply.chunks.join("") : calls.length ? null : "");
  const message: Record<string, unknown> = { role: "assistant", content, refusal: null };
  if (calls.length) {
    message.tool_calls = calls.map((c) => ({
      id: c.id ?? `call_${randomUUID().replace(/-/g, "").slice(0, 24)}`,
      type: "function",
      function: { name: c.name, arguments: typeof c.arguments === "string" ? c.arguments : JSON.stringify(c.arguments) },
    }));
  }
  return {
    id: `chatcmpl-${randomUUID().replace(/-/g, "").slice(0, 24)}`,
    object: "chat.completion",
    created: Math.floor(Date.now() / 1000),
    model,
    system_fingerprint: "fp_fake",
    choices: [{ index: 0, message, logprobs: null, finish_reason: reply.finish_reason === undefined ? (calls.length ? "tool_calls" : "stop") : reply.finish_reason }],
    usage: reply.usage ?? { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  };
}

export interface Upload {
  fields: Record<string, string>;
  file?: { field: string; filename: string; content_type: string; bytes: number; sha256: string; data?: Buffer };
}

/** Splits a multipart/form-data body into its fields and file parts. */
export function parseMultipart(body: Buffer, contentType: string): Upload | undefined {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType);
  if (!m) return undefined;
  const delim = Buffer.from(`--${m[1] ?? m[2]}`);
  const out: Upload = { fields: {} };
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    const start = pos + delim.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(delim, start);
    if (next < 0) break;
    const part = body.subarray(start + 2, next - 2);
    const sep = part.indexOf("\r\n\r\n");
    if (sep >= 0) {
      const head = part.subarray(0, sep).toString("utf8");
      const data = part.subarray(sep + 4);
      const name = /name="([^"]*)"/i.exec(head)?.[1] ?? "";
      const filename = /filename="([^"]*)"/i.exec(head)?.[1];
      if (filename !== undefined) {
        out.file = {
          field: name,
          filename,
          content_type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? "",
          bytes: data.length,
          sha256: createHash("sha256").update(data).digest("hex"),
        };
        // The content itself, left out of the JSON of the state routes.
        Object.defineProperty(out.file, "data", { value: data, enumerable: false });
      } else out.fields[name] = data.toString("utf8");
    }
    pos = next;
  }
  return out;
}

// The image parts of a chat request, checked as the service checks them: a data: URL whose bytes
// are PNG, JPEG, GIF or WebP. Each accepted image is described; a refused one gives the error.
export interface SeenImage {
  type: string;
  width: number;
  height: number;
  detail: string | null;
}
const IMAGE_TYPES = new Set(["png", "jpg", "gif", "webp"]);
function chatImages(messages: unknown[]): { images: SeenImage[] } | { error: string } {
  const images: SeenImage[] = [];
  for (const m of messages) {
    const content = (m as { content?: unknown })?.content;
    if (!Array.isArray(content)) continue;
    for (const part of content) {
      const p = part as { type?: string; image_url?: { url?: unknown; detail?: unknown } };
      if (p?.type !== "image_url") continue;
      const url = typeof p.image_url?.url === "string" ? p.image_url.url : "";
      const match = /^data:([^;,]+);base64,(.*)$/s.exec(url);
      if (!match) return { error: "Invalid image URL: expected a base64 data URL." };
      let size;
      try {
        size = imageSize(Buffer.from(match[2], "base64"));
      } catch {
        return { error: "You uploaded an unsupported image. Please make sure your image is valid." };
      }
      if (!size.type || !IMAGE_TYPES.has(size.type)) {
        return { error: "You uploaded an unsupported image. Please make sure your image is valid." };
      }
      images.push({
        type: size.type,
        width: size.width,
        height: size.height,
        detail: typeof p.image_url?.detail === "string" ? p.image_url.detail : null,
      });
    }
  }
  return { images };
}

export class GatewayService implements Service {
  readonly name = "gateway";
  private chat: ChatReply[] = [];
  private embeddings: EmbeddingReply[] = [];
  private images: SeenImage[] = [];
  // When each streamed chat answer began and wrote its last data item (epoch milliseconds,
  // fractional), for benchmarks that time what follows a model's last chunk.
  private streams: { match?: string; started: number; last_item: number }[] = [];
  private config: GatewayConfig = { embedding_dims: 8, embedding_mode: "text", transcription: "fake transcription" };

  constructor(
    private auth: AuthService,
    private holds: Holds,
    private transcriptions: TranscriptionsService = new TranscriptionsService(),
  ) {}

  owns(path: string): boolean {
    const p = path.replace(API_PREFIX, "");
    return p.startsWith("/openai-proxy/");
  }

  reset(): void {
    this.chat = [];
    this.embeddings = [];
    this.images = [];
    this.streams = [];
    this.config = { embedding_dims: 8, embedding_mode: "text", transcription: "fake transcription" };
  }

  private refuse(ctx: Ctx): boolean {
    const check = this.auth.checkUser(bearer(ctx.req));
    if (check.ok) return false;
    sendJson(ctx, 401, { error: { message: check.message, type: "invalid_request_error", param: null, code: "invalid_api_key" } });
    return true;
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    const p = ctx.path.replace(API_PREFIX, "");
    const m = /^\/openai-proxy\/([^/]+)(\/.*)$/.exec(p);
    if (!m || ctx.method !== "POST") {
      sendJson(ctx, 404, { error: { message: "Not found", type: "invalid_request_error" } });
      return true;
    }
    if (!UUID_RE.test(decodeURIComponent(m[1]))) {
      sendJson(ctx, 404, { error: { message: "Unknown organisation", type: "invalid_request_error" } });
      return true;
    }
    if (this.refuse(ctx)) return true;
    if (m[2] === "/audio/transcriptions") {
      this.transcriptions.answer(ctx, "gateway", this.config.transcription);
      return true;
    }
    const body = jsonBody(ctx) as Record<string, unknown> | undefined;
    if (!body || typeof body !== "object") {
      sendJson(ctx, 400, { error: { message: "We could not parse the JSON body of your request.", type: "invalid_request_error" } });
      return true;
    }
    if (m[2] === "/chat/completions") this.completions(ctx, body);
    else if (m[2] === "/embeddings") this.embed(ctx, body);
    else sendJson(ctx, 404, { error: { message: `Unknown path ${m[2]}`, type: "invalid_request_error" } });
    return true;
  }

  private completions(ctx: Ctx, body: Record<string, unknown>) {
    const model = typeof body.model === "string" ? body.model : "";
    if (!model || !Array.isArray(body.messages)) {
      sendJson(ctx, 400, { error: { message: "model and messages are required", type: "invalid_request_error" } });
      return;
    }
    const seen = chatImages(body.messages);
    if ("error" in seen) {
      sendJson(ctx, 400, {
        error: { message: seen.error, type: "invalid_request_error", param: null, code: "invalid_image_format" },
      });
      return;
    }
    this.images.push(...seen.images);
    const reply = this.takeChatReply(lastUserText(body.messages)) ?? { content: `echo: ${lastUserText(body.messages)}` };
    if (reply.status !== undefined && reply.status >= 400) {
      sendJson(ctx, reply.status, reply.body ?? { error: { message: "scripted failure", type: "server_error", code: null } });
      return;
    }
    if (body.stream !== true) {
      sendJson(ctx, 200, chatCompletion(reply, model));
      return;
    }
    const includeUsage = (body.stream_options as { include_usage?: boolean } | undefined)?.include_usage === true;
    const items = chatChunks(reply, model, includeUsage);
    setStatus(ctx, 200);
    ctx.res.writeHead(200, {
      "content-type": "text/event-stream; charset=utf-8",
      "cache-control": "no-cache",
      connection: "keep-alive",
    });
    ctx.res.flushHeaders();
    void this.stream(ctx, reply, items);
  }

  private takeChatReply(userText: string): ChatReply | undefined {
    let at = this.chat.findIndex((r) => r.match !== undefined && userText.includes(r.match));
    if (at < 0) at = this.chat.findIndex((r) => r.match === undefined);
    return at < 0 ? undefined : this.chat.splice(at, 1)[0];
  }

  private async stream(ctx: Ctx, reply: ChatReply, items: unknown[]) {
    const write = (text: string) => new Promise<void>((resolve) => ctx.res.write(text, () => resolve()));
    const cut = (sent: number): boolean => {
      if (reply.stall_after !== undefined && sent >= reply.stall_after) {
        this.holds.add(ctx.res);
        return true;
      }
      if (reply.drop_after !== undefined && sent >= reply.drop_after) {
        ctx.req.socket.destroy();
        return true;
      }
      return false;
    };
    const pause = (i: number) => {
      const d = Array.isArray(reply.delay_ms) ? reply.delay_ms[i] : reply.delay_ms;
      return d && d > 0 ? new Promise<void>((r) => setTimeout(r, d)) : undefined;
    };
    const now = () => performance.timeOrigin + performance.now();
    const timing = { match: reply.match, started: now(), last_item: 0 };
    this.streams.push(timing);
    let sent = 0;
    for (const item of items) {
      if (cut(sent)) return;
      await pause(sent);
      if (ctx.res.destroyed) return;
      await write(`data: ${typeof item === "string" ? item : JSON.stringify(item)}\n\n`);
      timing.last_item = now();
      sent++;
    }
    if (cut(sent)) return;
    if (reply.done !== false) await write("data: [DONE]\n\n");
    ctx.res.end();
  }

  private embed(ctx: Ctx, body: Record<string, unknown>) {
    const model = typeof body.model === "string" ? body.model : "";
    const input = typeof body.input === "string" ? [body.input] : body.input;
    if (!model || !Array.isArray(input) || input.length === 0) {
      sendJson(ctx, 400, { error: { message: "model and a non-empty input are required", type: "invalid_request_error" } });
      return;
    }
    const reply = this.embeddings.shift();
    if (reply?.status !== undefined && reply.status >= 400) {
      sendJson(ctx, reply.status, reply.body ?? { error: { message: "scripted failure", type: "server_error" } });
      return;
    }
    const dims = typeof body.dimensions === "number" ? body.dimensions : this.config.embedding_dims;
    const embed = this.config.embedding_mode === "words" ? wordEmbedding : fakeEmbedding;
    const vectors = reply?.data ?? input.map((t) => embed(typeof t === "string" ? t : JSON.stringify(t), model, dims));
    const tokens = input.reduce((n: number, t) => n + Math.ceil(String(t).length / 4), 0);
    sendJson(ctx, 200, {
      object: "list",
      data: vectors.map((embedding, index) => ({ object: "embedding", index, embedding })),
      model,
      usage: { prompt_tokens: tokens, total_tokens: tokens },
    });
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = jsonBody(ctx) as Record<string, unknown> | undefined;
    const list = <T>(b: unknown, key: string): T[] => {
      const v = (b as Record<string, unknown> | undefined)?.[key];
      return Array.isArray(v) ? (v as T[]) : [b as T];
    };
    if (sub === "chat" && ctx.method === "POST") {
      this.chat.push(...list<ChatReply>(body, "replies"));
      sendJson(ctx, 200, { pending: this.chat.length });
      return true;
    }
    if (sub === "embeddings" && ctx.method === "POST") {
      this.embeddings.push(...list<EmbeddingReply>(body, "replies"));
      sendJson(ctx, 200, { pending: this.embeddings.length });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      if (typeof body?.embedding_dims === "number") this.config.embedding_dims = body.embedding_dims;
      if (typeof body?.transcription === "string") this.config.transcription = body.transcription;
      if (body?.embedding_mode === "text" || body?.embedding_mode === "words") this.config.embedding_mode = body.embedding_mode;
      sendJson(ctx, 200, this.config);
      return true;
    }
    if (sub === "streams" && ctx.method === "GET") {
      sendJson(ctx, 200, this.streams);
      return true;
    }
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, {
        pending_chat: this.chat.length,
        pending_embeddings: this.embeddings.length,
        config: this.config,
        images: this.images,
      });
      return true;
    }
    return false;
  }
}
