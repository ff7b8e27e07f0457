// The maker's release host: the two update feeds under /releases, static JSON documents that
// tests set with `POST /__admin/releases/feeds {host?, production?, staging?}` (a document, or
// null for a feed that answers 404). A test that offers an update gives its backend a host of
// its own, `<base>/hosts/<host>`, whose feeds sit under `/hosts/<host>/releases/`, so that the
// dialog never opens on another test's page; without `host` the feeds at the root are set.
// Nothing is set after a reset: every feed answers 404.
import { type Ctx, type Service, jsonBody, sendJson } from "./http.ts";

type Feeds = Record<"production" | "staging", unknown>;

const FEEDS: Record<string, keyof Feeds> = {
  "/releases/updater.json": "production",
  "/releases/updater-staging.json": "staging",
};
const HOSTED = /^\/hosts\/([A-Za-z0-9_-]+)(\/releases\/.*)$/;

/** The host and the feed path a request names, or null when it is not a release-host path. */
function split(path: string): { host: string; rest: string } | null {
  if (path.startsWith("/releases/")) return { host: "", rest: path };
  const m = HOSTED.exec(path);
  return m ? { host: m[1], rest: m[2] } : null;
}

export class ReleasesService implements Service {
  readonly name = "releases";
  private hosts = new Map<string, Feeds>();

  owns(path: string): boolean {
    return split(path) !== null;
  }

  reset(): void {
    this.hosts.clear();
  }

  handle(ctx: Ctx): boolean {
    const at = split(ctx.path);
    if (!at) return false;
    const feed = FEEDS[at.rest];
    const doc = feed ? this.hosts.get(at.host)?.[feed] : null;
    if (ctx.method !== "GET" || doc === null || doc === undefined) sendJson(ctx, 404, { message: "Not Found" });
    else sendJson(ctx, 200, doc, { "cache-control": "no-cache" });
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub !== "feeds" || ctx.method !== "POST") return false;
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    const host = body.host ?? "";
    if (typeof host !== "string" || (host !== "" && !/^[A-Za-z0-9_-]+$/.test(host))) {
      sendJson(ctx, 400, { message: "host must be letters, digits, '-' or '_'" });
      return true;
    }
    const feeds = this.hosts.get(host) ?? { production: null, staging: null };
    for (const k of ["production", "staging"] as const) if (k in body) feeds[k] = body[k];
    this.hosts.set(host, feeds);
    sendJson(ctx, 200, feeds);
    return true;
  }
}
