// The release feed check behind the desktop API's update members.
import { apiRequest } from "@/lib/api/client";
import type { Settings } from "@/lib/api/settings";
import type { UpdateInfo } from "./types";

export const PRODUCTION_FEED_PATH = "/releases/updater.json";
export const STAGING_FEED_PATH = "/releases/updater-staging.json";

/**
 * A feed's address on the release host that the backend's settings name (`releases_url`; the
 * shell's page policy allows the same host). Nothing when the settings cannot be read or name
 * no http(s) host: no feed is read then.
 */
export async function releaseFeed(path: string): Promise<string | null> {
  let host: unknown;
  try {
    host = (await apiRequest<Settings>("/settings")).releases_url;
  } catch {
    return null;
  }
  if (typeof host !== "string") return null;
  try {
    if (!["https:", "http:"].includes(new URL(host).protocol)) return null;
  } catch {
    return null;
  }
  return host.replace(/\/+$/, "") + path;
}

export const isStagingVersion = (version: string) => version.includes("-staging.");

type Listener<T> = (info: T) => void;

export class ListenerSet<T> {
  private readonly set = new Set<Listener<T>>();
  add(l: Listener<T>): () => void {
    this.set.add(l);
    return () => {
      this.set.delete(l);
    };
  }
  notify(info: T): void {
    for (const l of Array.from(this.set)) {
      try {
        l(info);
      } catch (e) {
        console.error("[updates] listener failed:", e);
      }
    }
  }
}

/**
 * Reads a feed without the browser cache. Another version than the running one goes to
 * `available`, the same version to `none`; a refused or unreadable feed tells nobody.
 */
export async function checkReleaseFeed(
  feedUrl: string,
  runningVersion: string,
  available: ListenerSet<UpdateInfo>,
  none: ListenerSet<{ version: string }>,
): Promise<void> {
  let doc: unknown;
  try {
    const res = await fetch(feedUrl, { cache: "no-store" });
    if (!res.ok) return;
    doc = await res.json();
  } catch {
    return;
  }
  const d = (doc ?? {}) as { version?: unknown; downloadUrl?: unknown };
  const version = typeof d.version === "string" ? d.version : "";
  if (version !== "" && version !== runningVersion) {
    available.notify({ version, downloadUrl: typeof d.downloadUrl === "string" ? d.downloadUrl : "" });
  } else {
    none.notify({ version: runningVersion });
  }
}
