// OpenAI's image generation as the backend calls it directly (OPENAI_BASE_URL = <fake>/v1):
// `POST /v1/images/generations` checks the bearer key and the body as the service does and
// answers one image address with a revised prompt; `GET /v1/images/files/<name>.png` serves the
// picture. `POST /__admin/images/config {key}` sets the accepted key (default "sk-test-images").
// Other answers (no data, no address, a revoked key) are scripted with the core rules.
import { type Ctx, type Service, sendJson } from "./http.ts";

export const DEFAULT_IMAGE_KEY = "sk-test-images";
// A 1×1 PNG, the bytes every generated picture has.
export const IMAGE_PNG = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c631068f8f01f0004a40280f61b7ac20000000049454e44ae426082",
  "hex",
);

const SIZES = ["1024x1024", "1792x1024", "1024x1792"];
const QUALITIES = ["standard", "hd"];

function invalid(ctx: Ctx, status: number, message: string, code: string | null, param: string | null = null) {
  sendJson(ctx, status, { error: { message, type: "invalid_request_error", param, code } });
}

export class ImagesService implements Service {
  readonly name = "images";
  private key = DEFAULT_IMAGE_KEY;
  private served = 0;

  constructor(private readonly baseUrl: () => string) {}

  owns(path: string): boolean {
    return path.startsWith("/v1/images/");
  }

  reset(): void {
    this.key = DEFAULT_IMAGE_KEY;
    this.served = 0;
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    if (ctx.method === "GET" && /^\/v1\/images\/files\/[a-z0-9_-]+\.png$/.test(ctx.path)) {
      ctx.res.writeHead(200, { "content-type": "image/png", "content-length": String(IMAGE_PNG.length) });
      ctx.res.end(IMAGE_PNG);
      return true;
    }
    if (ctx.path !== "/v1/images/generations" || ctx.method !== "POST") {
      invalid(ctx, 404, `Invalid URL (${ctx.method} ${ctx.path})`, null);
      return true;
    }
    const auth = ctx.req.headers.authorization ?? "";
    if (!auth.startsWith("Bearer ")) {
      invalid(ctx, 401, "You didn't provide an API key.", null);
      return true;
    }
    if (auth.slice(7) !== this.key) {
      invalid(ctx, 401, "Incorrect API key provided.", "invalid_api_key");
      return true;
    }
    let body: Record<string, unknown>;
    try {
      body = JSON.parse(ctx.body.toString("utf8"));
    } catch {
      invalid(ctx, 400, "We could not parse the JSON body of your request.", null);
      return true;
    }
    if (typeof body !== "object" || body === null || Array.isArray(body)) {
      invalid(ctx, 400, "The request body must be a JSON object.", null);
      return true;
    }
    if (body.model !== "dall-e-3") return (invalid(ctx, 400, "Invalid model.", "invalid_value", "model"), true);
    if (typeof body.prompt !== "string" || body.prompt.length === 0 || [...body.prompt].length > 4000) {
      return (invalid(ctx, 400, "Invalid prompt.", "invalid_value", "prompt"), true);
    }
    if (body.n !== undefined && body.n !== 1) return (invalid(ctx, 400, "n must be 1 for dall-e-3.", "invalid_value", "n"), true);
    if (body.size !== undefined && !SIZES.includes(body.size as string)) {
      return (invalid(ctx, 400, "Invalid size.", "invalid_value", "size"), true);
    }
    if (body.quality !== undefined && !QUALITIES.includes(body.quality as string)) {
      return (invalid(ctx, 400, "Invalid quality.", "invalid_value", "quality"), true);
    }
    const name = `img_${++this.served}`;
    sendJson(ctx, 200, {
      created: Math.floor(Date.now() / 1000),
      data: [{ url: `${this.baseUrl()}/v1/images/files/${name}.png`, revised_prompt: `Revised: ${body.prompt}` }],
    });
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub !== "config" || ctx.method !== "POST") return false;
    const body = JSON.parse(ctx.body.toString("utf8") || "{}") as { key?: string };
    if (typeof body.key === "string") this.key = body.key;
    sendJson(ctx, 200, { key: this.key });
    return true;
  }
}
