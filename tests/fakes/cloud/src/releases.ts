// The maker's release host: the two update feeds under /releases, static JSON documents that
// tests set with `POST /__admin/releases/feeds {production?, staging?}` (a document, or null for
// a feed that answers 404). Nothing is set after a reset: both feeds answer 404.
import { type Ctx, type Service, jsonBody, sendJson } from "./http.ts";

const FEEDS: Record<string, "production" | "staging"> = {
  "/releases/updater.json": "production",
  "/releases/updater-staging.json": "staging",
};

export class ReleasesService implements Service {
  readonly name = "releases";
  private feeds: Record<"production" | "staging", unknown> = { production: null, staging: null };

  owns(path: string): boolean {
    return path.startsWith("/releases/");
  }

  reset(): void {
    this.feeds = { production: null, staging: null };
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    const feed = FEEDS[ctx.path];
    const doc = feed ? this.feeds[feed] : null;
    if (ctx.method !== "GET" || doc === null || doc === undefined) sendJson(ctx, 404, { message: "Not Found" });
    else sendJson(ctx, 200, doc, { "cache-control": "no-cache" });
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub !== "feeds" || ctx.method !== "POST") return false;
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    for (const k of ["production", "staging"] as const) if (k in body) this.feeds[k] = body[k];
    sendJson(ctx, 200, this.feeds);
    return true;
  }
}
