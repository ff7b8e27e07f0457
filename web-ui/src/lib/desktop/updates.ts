// The release feed check behind the desktop API's update members.
import type { UpdateInfo } from "./types";

/** The maker's release host; the content-security policy allows it in connect-src. */
export const RELEASE_HOST = "https://storage.halvo-files.example";
export const PRODUCTION_FEED = `${RELEASE_HOST}/releases/updater.json`;
export const STAGING_FEED = `${RELEASE_HOST}/releases/updater-staging.json`;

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
