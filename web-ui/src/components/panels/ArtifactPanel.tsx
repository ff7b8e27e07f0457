// A web address beside the page: a development server the assistant runs, or a document it
// wrote. Documents of the backend carry the token in their address, so they get no referrer and
// no way out to the system browser, whose history would keep the token.
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { withBackendToken } from "@/lib/api/client";
import { cn } from "@/lib/utils";
import { HeadButton, ResizeHandle, useResizablePanel } from "./panel-parts";

const PREVIEW_PATH = "/api/documents/preview/";
const DOWNLOAD_PATH = "/api/documents/download/";
export const ARTIFACT_MAX_SHARE = 0.8;

/** What the panel frames for an address, and the download of a document. */
export function artifactAddresses(url: string): { frame: string; download: string | null } {
  if (!url.includes(PREVIEW_PATH)) return { frame: url, download: null };
  return { frame: withBackendToken(url), download: withBackendToken(url.replace(PREVIEW_PATH, DOWNLOAD_PATH)) };
}

export function ArtifactPanel({ url, onClose }: { url: string; onClose: () => void }) {
  const { t } = useTranslation();
  const { width, resizing, onHandleDown } = useResizablePanel(ARTIFACT_MAX_SHARE);
  const [reloads, setReloads] = useState(0);
  const { frame, download } = artifactAddresses(url);
  return (
    <aside data-testid="artifact-panel" className="relative flex h-full shrink-0 flex-col border-l border-border bg-card text-card-foreground" style={{ width }}>
      <ResizeHandle testId="artifact-resize" onPointerDown={onHandleDown} />
      <div className="flex h-11 shrink-0 items-center gap-1 border-b border-border px-2">
        <span data-testid="artifact-url" className="min-w-0 flex-1 truncate text-xs text-muted-foreground" title={url}>
          {url}
        </span>
        <HeadButton label={t("common.refresh")} glyph="↻" onClick={() => setReloads((n) => n + 1)} />
        {download ? (
          <Button variant="ghost" size="icon-sm" asChild>
            <a href={download} download referrerPolicy="no-referrer" aria-label={t("ui.panels.artifactDownload")} title={t("ui.panels.artifactDownload")}>
              <span aria-hidden="true">⤓</span>
            </a>
          </Button>
        ) : (
          <HeadButton label={t("ui.panels.artifactOpenInBrowser")} glyph="↗" onClick={() => void window.open(frame, "_blank", "noopener,noreferrer")} />
        )}
        <HeadButton label={t("ui.panels.artifactClose")} glyph="✕" onClick={onClose} />
      </div>
      <iframe
        key={reloads}
        src={frame}
        title={t("ui.panels.artifactWebsitePreview")}
        referrerPolicy="no-referrer"
        className={cn("min-h-0 w-full flex-1 border-0 bg-white", resizing && "pointer-events-none")}
      />
    </aside>
  );
}
