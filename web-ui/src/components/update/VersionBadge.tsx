// The running version at the bottom right, with a button that checks the release feed at once.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { desktopAPI } from "@/lib/desktop/desktop-api";
import { isStagingVersion } from "@/lib/desktop/updates";
import { cn } from "@/lib/utils";
import { UP_TO_DATE_MS, checkFeedFor, updatesOffered } from "@/lib/update/schedule";
import { RefreshIcon } from "./icons";

/** "v2.1.5", or "staging·" and the first 7 characters of the build identifier. */
export function versionLabel(version: string): string {
  if (!isStagingVersion(version)) return `v${version}`;
  return `staging·${version.slice(version.indexOf("-staging.") + "-staging.".length).slice(0, 7)}`;
}

/** The badge's distance from the window's bottom edge, in pixels (bottom-2). */
const BADGE_BOTTOM_PX = 8;

/** `onHeight` hears how much of the window's bottom the badge takes (0 while it is hidden). */
export function VersionBadge({ onHeight }: { onHeight?: (px: number) => void } = {}) {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const pending = useRef(false);
  const upToDateTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!updatesOffered()) return;
    let alive = true;
    desktopAPI
      .getAppVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => undefined);
    const answered = () => {
      pending.current = false;
      setChecking(false);
    };
    const stops = [
      desktopAPI.onUpdateNotAvailable(() => {
        if (!pending.current) return;
        answered();
        setUpToDate(true);
        clearTimeout(upToDateTimer.current);
        upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
      }),
      desktopAPI.onUpdateAvailable(() => pending.current && answered()),
      desktopAPI.onStagingUpdateAvailable(() => pending.current && answered()),
    ];
    return () => {
      alive = false;
      clearTimeout(upToDateTimer.current);
      stops.forEach((stop) => stop());
    };
  }, []);

  const box = useRef<HTMLDivElement>(null);
  const shown = version !== null;
  useEffect(() => {
    const el = box.current;
    if (!onHeight) return;
    if (!shown || !el) {
      onHeight(0);
      return;
    }
    const tell = () => onHeight(Math.ceil(el.getBoundingClientRect().height) + BADGE_BOTTOM_PX);
    tell();
    if (typeof ResizeObserver === "undefined") return;
    const watcher = new ResizeObserver(tell);
    watcher.observe(el);
    return () => {
      watcher.disconnect();
      onHeight(0);
    };
  }, [shown, onHeight]);

  if (version === null) return null;
  const staging = isStagingVersion(version);
  const check = async () => {
    if (checking) return;
    pending.current = true;
    setChecking(true);
    setUpToDate(false);
    try {
      await checkFeedFor(version);
    } catch {
      /* nothing is shown for an unreachable feed */
    }
    if (pending.current) {
      pending.current = false;
      setChecking(false);
    }
  };
  return (
    <div ref={box} data-testid="version-badge" className="pointer-events-none fixed bottom-2 right-3 z-40 flex flex-col items-end gap-0.5">
      <button
        type="button"
        onClick={() => void check()}
        aria-disabled={checking}
        className="pointer-events-auto inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-[10px] text-muted-foreground hover:bg-accent hover:text-foreground aria-disabled:opacity-60"
      >
        <RefreshIcon width={10} height={10} className={cn(checking && "animate-spin")} />
        {checking ? t("ui.layout.updateChecking") : upToDate ? t("ui.layout.updateUpToDate") : t("ui.layout.updateCheckButton")}
      </button>
      <span
        title={version}
        className={cn(
          "pointer-events-auto px-1.5 font-mono text-[10px]",
          staging ? "text-yellow-700 dark:text-yellow-400" : "text-muted-foreground",
        )}
      >
        {versionLabel(version)}
      </span>
    </div>
  );
}
