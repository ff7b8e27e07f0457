// ElevenLabs' text-to-speech service as the backend calls it (ELEVENLABS_BASE_URL = <fake>/v1,
// or through the edge proxy, which adds the key itself):
// - `POST /v1/text-to-speech/{voice_id}` answers a real 128 kbit/s MP3 of the text, spoken by
//   espeak-ng and encoded by lame for each request; `…/stream` sends the same MP3 in pieces;
// - `GET /v1/voices` lists the configured voices.
// `xi-api-key` is checked (401), an unknown voice is 404, no `text` or voice settings outside 0
// to 1 are 422, each with a JSON `detail` as the service gives.
// `POST /__admin/elevenlabs/config {key, voices, stream_pieces, drop_after, keep}` sets the
// accepted key (default "xi-test-key"), the voices, how many pieces a stream has (default 4),
// after how many pieces the next streams drop their connection (0: never) and whether each
// text's MP3 is kept and answered again at once (benchmarks; default false). `GET /__admin/elevenlabs/state`
// gives the parsed bodies received.
import { spawn } from "node:child_process";
import { type Ctx, type Service, jsonBody, sendJson } from "./http.ts";

export const DEFAULT_XI_KEY = "xi-test-key";

export interface FakeVoice {
  voice_id: string;
  name: string;
  description?: string | null;
  preview_url?: string | null;
}

const DEFAULT_VOICES: FakeVoice[] = [
  { voice_id: "XZYCMCKs0kk1lmAYcYpH", name: "Léa", description: "warm, French", preview_url: "https://example.test/lea.mp3" },
  { voice_id: "voice-two", name: "Marc", description: null, preview_url: "https://example.test/marc.mp3" },
];

interface Config {
  key: string;
  voices: FakeVoice[];
  stream_pieces: number;
  drop_after: number;
  keep: boolean;
}

const defaults = (): Config => ({ key: DEFAULT_XI_KEY, voices: [...DEFAULT_VOICES], stream_pieces: 4, drop_after: 0, keep: false });

/** The MP3 of `text` spoken by espeak-ng (French), encoded at 128 kbit/s by lame. */
export function speak(text: string): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const espeak = spawn("espeak-ng", ["-v", "fr", "--stdout", "--", text], { stdio: ["ignore", "pipe", "ignore"] });
    const lame = spawn("lame", ["--quiet", "-r", "-s", "22.05", "--bitwidth", "16", "--signed", "--little-endian", "-m", "m", "-b", "128", "--cbr", "-", "-"], {
      stdio: ["pipe", "pipe", "ignore"],
    });
    // espeak-ng's stdout is a WAV file: skip its 44-byte header and hand lame the samples.
    let skipped = 0;
    espeak.stdout.on("data", (c: Buffer) => {
      if (skipped < 44) {
        const cut = Math.min(44 - skipped, c.length);
        skipped += cut;
        c = c.subarray(cut);
      }
      if (c.length) lame.stdin.write(c);
    });
    espeak.stdout.on("end", () => lame.stdin.end());
    espeak.on("error", reject);
    lame.on("error", reject);
    const out: Buffer[] = [];
    lame.stdout.on("data", (c: Buffer) => out.push(c));
    lame.on("close", (code) => (code === 0 ? resolve(Buffer.concat(out)) : reject(new Error(`lame exited with ${code}`))));
  });
}

export class ElevenLabsService implements Service {
  readonly name = "elevenlabs";
  private config = defaults();
  private bodies: unknown[] = [];
  private kept = new Map<string, Promise<Buffer>>();

  owns(path: string): boolean {
    return path.startsWith("/v1/text-to-speech/") || path === "/v1/voices";
  }

  reset(): void {
    this.config = defaults();
    this.bodies = [];
    this.kept.clear();
  }

  /** A call relayed by the edge proxy: answered under `path` with the proxy's own key. */
  relayed(ctx: Ctx, path: string): Promise<boolean> {
    if (!this.owns(path)) return Promise.resolve(false);
    return this.answer(ctx, path, this.config.key);
  }

  handle(ctx: Ctx): Promise<boolean> {
    if (!this.owns(ctx.path)) return Promise.resolve(false);
    const key = ctx.req.headers["xi-api-key"];
    return this.answer(ctx, ctx.path, typeof key === "string" ? key : undefined);
  }

  private async answer(ctx: Ctx, path: string, key: string | undefined): Promise<boolean> {
    if (key !== this.config.key) {
      sendJson(ctx, 401, { detail: { status: "invalid_api_key", message: "Invalid API key" } });
      return true;
    }
    if (path === "/v1/voices") {
      if (ctx.method !== "GET") return (sendJson(ctx, 405, { detail: "Method Not Allowed" }), true);
      sendJson(ctx, 200, { voices: this.config.voices });
      return true;
    }
    const m = /^\/v1\/text-to-speech\/([^/]+)(\/stream)?$/.exec(path);
    if (!m || ctx.method !== "POST") {
      sendJson(ctx, 404, { detail: "Not Found" });
      return true;
    }
    const voice = decodeURIComponent(m[1]);
    if (!this.config.voices.some((v) => v.voice_id === voice)) {
      sendJson(ctx, 404, { detail: { status: "voice_not_found", message: `A voice with the voice_id ${voice} was not found.` } });
      return true;
    }
    const body = jsonBody(ctx) as Record<string, unknown> | undefined;
    this.bodies.push(body ?? null);
    const problems: { loc: string[]; msg: string; type: string }[] = [];
    if (!body || typeof body.text !== "string" || body.text.length === 0) {
      problems.push({ loc: ["body", "text"], msg: "Field required", type: "missing" });
    }
    const vs = body?.voice_settings as Record<string, unknown> | undefined;
    if (vs !== undefined && vs !== null) {
      for (const f of ["stability", "similarity_boost", "style"]) {
        const v = vs[f];
        if (v !== undefined && (typeof v !== "number" || v < 0 || v > 1)) {
          problems.push({ loc: ["body", "voice_settings", f], msg: "Input should be between 0 and 1", type: "value_error" });
        }
      }
    }
    if (problems.length) {
      sendJson(ctx, 422, { detail: problems });
      return true;
    }
    const text = body?.text as string;
    let mp3: Buffer;
    if (this.config.keep) {
      if (!this.kept.has(text)) {
        const made = speak(text);
        made.catch(() => this.kept.delete(text));
        this.kept.set(text, made);
      }
      mp3 = await this.kept.get(text)!;
    } else {
      mp3 = await speak(text);
    }
    if (!m[2]) {
      ctx.res.writeHead(200, { "content-type": "audio/mpeg", "content-length": String(mp3.length) });
      ctx.res.end(mp3);
      if (ctx.entry) ctx.entry.status = 200;
      return true;
    }
    if (ctx.entry) ctx.entry.status = 200;
    ctx.res.writeHead(200, { "content-type": "audio/mpeg", "transfer-encoding": "chunked" });
    const n = Math.max(1, this.config.stream_pieces);
    const size = Math.ceil(mp3.length / n);
    for (let i = 0; i < n; i++) {
      if (this.config.drop_after > 0 && i === this.config.drop_after) {
        ctx.res.socket?.destroy();
        return true;
      }
      await new Promise<void>((done) => ctx.res.write(mp3.subarray(i * size, (i + 1) * size), () => done()));
      await new Promise((r) => setTimeout(r, 5));
    }
    ctx.res.end();
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub === "config" && ctx.method === "POST") {
      const b = (jsonBody(ctx) ?? {}) as Partial<Config>;
      if (typeof b.key === "string") this.config.key = b.key;
      if (Array.isArray(b.voices)) this.config.voices = b.voices;
      if (typeof b.stream_pieces === "number") this.config.stream_pieces = b.stream_pieces;
      if (typeof b.drop_after === "number") this.config.drop_after = b.drop_after;
      if (typeof b.keep === "boolean") this.config.keep = b.keep;
      if (!this.config.keep) this.kept.clear();
      sendJson(ctx, 200, this.config);
      return true;
    }
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { config: this.config, bodies: this.bodies });
      return true;
    }
    return false;
  }
}
