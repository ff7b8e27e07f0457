// OpenAI's audio transcription (`POST …/audio/transcriptions`, multipart) as three entry points
// reach it: the model gateway (`/openai-proxy/<org>/audio/transcriptions`, its own bearer check),
// the edge proxy's `openai` relay (`/proxy/openai/v1/audio/transcriptions`, the proxy adds the
// key) and direct (`OPENAI_BASE_URL` = <fake>/v1: `POST /v1/audio/transcriptions`, the bearer key
// checked). Checked as the service checks: a known model, a `file` part, bytes that are WAV,
// WebM, Ogg or MP3, at most 25 MB (413), each refusal with the service's error object.
// `POST /__admin/transcriptions/script {answers: [{text} | {status, body}]}` queues answers
// (FIFO, shared by the three); with none queued the gateway answers its configured text and the
// others "fake transcription". `POST /__admin/transcriptions/config {key}` sets the direct key
// (default "sk-test-transcribe"). `GET /__admin/transcriptions/state`: each request's `via`,
// `model`, `language`, the other fields, the file's name, type, size, format, SHA-256 and, for
// WAV, its channels and sample rate.
import { createHash } from "node:crypto";
import { parseMultipart } from "./gateway.ts";
import { type Ctx, type Service, jsonBody, sendJson } from "./http.ts";

export const DEFAULT_TRANSCRIBE_KEY = "sk-test-transcribe";
const MODELS = ["whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe"];
const MAX_BYTES = 25 * 1024 * 1024;

interface Answer {
  text?: string;
  status?: number;
  body?: unknown;
}

export interface SeenTranscription {
  via: string;
  model: string;
  language: string | null;
  fields: Record<string, string>;
  filename: string;
  content_type: string;
  bytes: number;
  format: string;
  sha256: string;
  wav?: { channels: number; sample_rate: number; bits: number };
}

function formatOf(d: Buffer): string | null {
  if (d.length >= 12 && d.subarray(0, 4).toString("latin1") === "RIFF" && d.subarray(8, 12).toString("latin1") === "WAVE") return "wav";
  if (d.length >= 4 && d.readUInt32BE(0) === 0x1a45dfa3) return "webm";
  if (d.length >= 4 && d.subarray(0, 4).toString("latin1") === "OggS") return "ogg";
  if (d.length >= 3 && d.subarray(0, 3).toString("latin1") === "ID3") return "mp3";
  if (d.length >= 2 && d[0] === 0xff && (d[1] & 0xe0) === 0xe0) return "mp3";
  return null;
}

function invalid(ctx: Ctx, status: number, message: string, param: string | null = null, code: string | null = null) {
  sendJson(ctx, status, { error: { message, type: "invalid_request_error", param, code } });
}

export class TranscriptionsService implements Service {
  readonly name = "transcriptions";
  private key = DEFAULT_TRANSCRIBE_KEY;
  private answers: Answer[] = [];
  private seen: SeenTranscription[] = [];

  owns(path: string): boolean {
    return path === "/v1/audio/transcriptions";
  }

  reset(): void {
    this.key = DEFAULT_TRANSCRIBE_KEY;
    this.answers = [];
    this.seen = [];
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    const auth = String(ctx.req.headers.authorization ?? "");
    if (!auth.startsWith("Bearer ")) return (invalid(ctx, 401, "You didn't provide an API key."), true);
    if (auth.slice(7) !== this.key) return (invalid(ctx, 401, "Incorrect API key provided.", null, "invalid_api_key"), true);
    this.answer(ctx, "direct");
    return true;
  }

  /** A call relayed by the edge proxy (which puts in the key itself). */
  relayed(ctx: Ctx, path: string): boolean {
    if (!this.owns(path)) return false;
    this.answer(ctx, "proxy");
    return true;
  }

  answer(ctx: Ctx, via: string, fallback = "fake transcription"): void {
    if (ctx.method !== "POST") return invalid(ctx, 405, "Method not allowed");
    if (ctx.body.length > MAX_BYTES + 64 * 1024) {
      return invalid(ctx, 413, `Maximum content size limit (${MAX_BYTES}) exceeded.`);
    }
    const up = parseMultipart(ctx.body, String(ctx.req.headers["content-type"] ?? ""));
    if (!up) return invalid(ctx, 400, "Could not parse multipart form");
    const model = up.fields.model ?? "";
    if (!model) return invalid(ctx, 400, "you must provide a model parameter", "model");
    if (!MODELS.includes(model)) return invalid(ctx, 400, `Invalid model ${model}.`, "model", "invalid_value");
    const file = up.file;
    if (!file || file.field !== "file") return invalid(ctx, 400, "you must provide a file parameter", "file");
    const data = file.data ?? Buffer.alloc(0);
    if (data.length > MAX_BYTES) return invalid(ctx, 413, `Maximum content size limit (${MAX_BYTES}) exceeded.`, "file");
    const format = formatOf(data);
    if (!format) {
      return invalid(ctx, 400, "Invalid file format. Supported formats: ['flac', 'm4a', 'mp3', 'mp4', 'mpeg', 'mpga', 'oga', 'ogg', 'wav', 'webm']", "file", "invalid_value");
    }
    const seen: SeenTranscription = {
      via,
      model,
      language: up.fields.language ?? null,
      fields: up.fields,
      filename: file.filename,
      content_type: file.content_type,
      bytes: data.length,
      format,
      sha256: createHash("sha256").update(data).digest("hex"),
    };
    if (format === "wav" && data.length >= 44) {
      seen.wav = { channels: data.readUInt16LE(22), sample_rate: data.readUInt32LE(24), bits: data.readUInt16LE(34) };
    }
    this.seen.push(seen);
    const next = this.answers.shift();
    if (next?.status && next.status >= 400) return sendJson(ctx, next.status, next.body ?? { error: { message: "scripted failure" } });
    sendJson(ctx, 200, { text: next?.text ?? fallback });
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    if (sub === "script" && ctx.method === "POST") {
      if (Array.isArray(body.answers)) this.answers.push(...(body.answers as Answer[]));
      sendJson(ctx, 200, { pending: this.answers.length });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      if (typeof body.key === "string") this.key = body.key;
      sendJson(ctx, 200, { key: this.key });
      return true;
    }
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { seen: this.seen, pending: this.answers.length });
      return true;
    }
    return false;
  }
}
