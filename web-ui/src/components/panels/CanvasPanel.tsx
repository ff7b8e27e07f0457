// The canvas beside the page: an HTML page or a slide deck that the assistant's canvas tools
// build. The document runs in our host page (canvas-frame.html), sandboxed without our origin
// and under a policy of its own: it reaches neither the interface, its storage, the bridge nor
// this machine's services. The host takes each document from this panel by message and answers
// "shown" once it is painted.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "@/i18n";
import { canvasDocument, type CanvasState } from "@/lib/canvas/document";
import { cn } from "@/lib/utils";
import { HeadButton, ResizeHandle, useResizablePanel } from "./panel-parts";

export const CANVAS_MAX_SHARE = 0.9;
export const CANVAS_HOST_PATH = "/canvas-frame.html";

/** Messages between the panel and its host page. */
export const CANVAS_MESSAGES = { document: "halvo-canvas", ready: "halvo-canvas-ready", shown: "halvo-canvas-shown" } as const;

export interface CanvasPanelProps {
  canvas: CanvasState;
  onClose: () => void;
  onNavigate: (index: number) => void;
}

export function CanvasPanel({ canvas, onClose, onNavigate }: CanvasPanelProps) {
  const { t } = useTranslation();
  const { width, resizing, onHandleDown } = useResizablePanel(CANVAS_MAX_SHARE);
  const [fullWindow, setFullWindow] = useState(false);
  const frame = useRef<HTMLIFrameElement>(null);
  const hostReady = useRef(false);
  const sent = useRef(0);
  const [shown, setShown] = useState(0);
  const slides = canvas.type === "slides" ? canvas.slides : [];
  const html = canvasDocument(canvas);
  const htmlRef = useRef(html);
  htmlRef.current = html;

  const send = useCallback(() => {
    const target = frame.current?.contentWindow;
    if (!target || !hostReady.current) return;
    sent.current += 1;
    // The host has no origin of its own (it is sandboxed): "*" is the only target it matches.
    target.postMessage({ type: CANVAS_MESSAGES.document, seq: sent.current, html: htmlRef.current }, "*");
  }, []);

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const m = e.data as { type?: unknown; seq?: unknown } | null;
      if (m?.type === CANVAS_MESSAGES.ready) {
        hostReady.current = true;
        send();
      } else if (m?.type === CANVAS_MESSAGES.shown && typeof m.seq === "number" && m.seq === sent.current) {
        setShown(m.seq);
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [send]);
  useEffect(() => send(), [html, send]);

  const last = slides.length - 1;
  const current = canvas.currentSlide;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && fullWindow) {
        setFullWindow(false);
      } else if (slides.length > 0 && e.key === "ArrowLeft") {
        onNavigate(Math.max(0, current - 1));
      } else if (slides.length > 0 && e.key === "ArrowRight") {
        onNavigate(Math.min(last, current + 1));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [fullWindow, slides.length, last, current, onNavigate]);

  const label = canvas.type === "slides" ? t("ui.panels.canvasSlides") : t("ui.panels.canvas");
  const fullLabel = fullWindow ? t("ui.panels.canvasExitFullscreen") : t("ui.panels.canvasFullscreen");
  return (
    <aside
      data-testid="canvas-panel"
      data-shown={shown}
      data-full-window={fullWindow || undefined}
      aria-label={label}
      className={cn(
        "flex flex-col border-l border-border bg-card text-card-foreground",
        fullWindow ? "fixed inset-0 z-[100]" : "relative h-full shrink-0",
      )}
      style={fullWindow ? undefined : { width }}
    >
      {fullWindow ? null : <ResizeHandle testId="canvas-resize" onPointerDown={onHandleDown} />}
      <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-3">
        <span className="shrink-0 text-xs font-medium uppercase text-muted-foreground">{label}</span>
        <span data-testid="canvas-title" className="min-w-0 flex-1 truncate text-sm font-medium">
          {canvas.title}
        </span>
        {slides.length > 0 ? (
          <div className="flex shrink-0 items-center gap-1">
            <HeadButton label={t("ui.panels.canvasPrevious")} glyph="‹" disabled={current <= 0} onClick={() => onNavigate(Math.max(0, current - 1))} />
            <span data-testid="canvas-counter" className="text-xs tabular-nums">
              {current + 1}/{slides.length}
            </span>
            <HeadButton label={t("ui.panels.canvasNext")} glyph="›" disabled={current >= last} onClick={() => onNavigate(Math.min(last, current + 1))} />
          </div>
        ) : null}
        <HeadButton label={fullLabel} glyph={fullWindow ? "⤡" : "⤢"} aria-pressed={fullWindow} onClick={() => setFullWindow((v) => !v)} />
        <HeadButton label={t("ui.panels.canvasClose")} glyph="✕" onClick={onClose} />
      </div>
      <iframe
        ref={frame}
        src={CANVAS_HOST_PATH}
        sandbox="allow-scripts"
        referrerPolicy="no-referrer"
        title={t("ui.panels.canvas")}
        className={cn("min-h-0 w-full flex-1 border-0 bg-[#0f1117]", resizing && "pointer-events-none")}
      />
    </aside>
  );
}
