// When the interface looks at the release feed, and which feed it reads: a staging build only the
// staging feed, every other build only the production feed.
import { isDesktopShell } from "@/lib/desktop/bridge";
import { desktopAPI } from "@/lib/desktop/desktop-api";
import { isStagingVersion } from "@/lib/desktop/updates";

export const CHECK_INTERVAL_MS = 30 * 60_000;
export const REFOCUS_MIN_GAP_MS = 5 * 60_000;
export const UP_TO_DATE_MS = 3_000;

/** Checks the feed of the build that runs `runningVersion`. */
export function checkFeedFor(runningVersion: string): Promise<void> {
  return isStagingVersion(runningVersion)
    ? desktopAPI.checkForStagingUpdates(runningVersion)
    : desktopAPI.checkForUpdates();
}

/** Only https addresses are handed to the desktop's browser. */
export function isSafeDownloadUrl(url: string): boolean {
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}

/**
 * The update views run only inside the desktop shell, where the running version can be asked.
 */
export const updatesOffered = () => isDesktopShell();

/**
 * Runs a check once the running version is known, then every 30 minutes, and again when the
 * window regains focus or becomes visible if the last check is more than 5 minutes old. Returns
 * the function that stops it all.
 */
export function startUpdateSchedule(now: () => number = Date.now): () => void {
  let stopped = false;
  let running: string | null = null;
  let lastCheck = 0;
  let timer: ReturnType<typeof setInterval> | undefined;
  const check = () => {
    if (running === null) return;
    lastCheck = now();
    void checkFeedFor(running).catch(() => undefined);
  };
  const maybeCheck = () => {
    if (running !== null && now() - lastCheck > REFOCUS_MIN_GAP_MS) check();
  };
  const onVisible = () => {
    if (document.visibilityState === "visible") maybeCheck();
  };
  window.addEventListener("focus", maybeCheck);
  document.addEventListener("visibilitychange", onVisible);
  desktopAPI
    .getAppVersion()
    .then((version) => {
      if (stopped) return;
      running = version;
      check();
      timer = setInterval(check, CHECK_INTERVAL_MS);
    })
    .catch(() => undefined);
  return () => {
    stopped = true;
    if (timer !== undefined) clearInterval(timer);
    window.removeEventListener("focus", maybeCheck);
    document.removeEventListener("visibilitychange", onVisible);
  };
}
