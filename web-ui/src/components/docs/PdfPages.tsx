// The pages of one PDF, one under the other, scaled to the width of the area (times the zoom).
// Each page is drawn when it comes near the visible part; the page at the top of the view is
// reported as the current one, and a jump scrolls a page to the top.
import type { PDFDocumentProxy, PageViewport } from "pdfjs-dist";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { SearchMatch } from "@/lib/docs/pdfSearch";
import { GrabLayer } from "./GrabLayer";

/** A request to show a 0-based page; `seq` tells repeated requests for the same page apart. */
export interface Jump {
  page: number;
  seq: number;
}

const GAP = 12;
const PAD = 16;

function PdfPage({
  doc,
  number,
  base,
  width,
  root,
  matches,
  currentMatch,
  selecting,
  onCapture,
}: {
  doc: PDFDocumentProxy;
  number: number;
  base: PageViewport;
  width: number;
  root: HTMLElement | null;
  matches: Array<{ match: SearchMatch; index: number }>;
  currentMatch: number;
  selecting: boolean;
  onCapture: (dataUrl: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [near, setNear] = useState(false);
  const scale = width / base.width;
  const height = Math.round(base.height * scale);

  useEffect(() => {
    const el = box.current;
    if (!el || !root) return;
    const seen = new IntersectionObserver((items) => items.some((i) => i.isIntersecting) && setNear(true), { root, rootMargin: "100% 0px" });
    seen.observe(el);
    return () => seen.disconnect();
  }, [root]);

  useEffect(() => {
    const c = canvas.current;
    if (!near || !c) return;
    let task: { cancel: () => void; promise: Promise<void> } | null = null;
    let live = true;
    void doc.getPage(number).then((page) => {
      if (!live) return;
      const viewport = page.getViewport({ scale: scale * (window.devicePixelRatio || 1) });
      c.width = Math.floor(viewport.width);
      c.height = Math.floor(viewport.height);
      task = page.render({ canvas: c, viewport });
      task.promise.then(
        () => live && c.setAttribute("data-rendered", "true"),
        () => {},
      );
    });
    return () => {
      live = false;
      task?.cancel();
    };
  }, [doc, number, near, scale]);

  return (
    <div
      ref={box}
      data-testid="pdf-page"
      data-page-number={number}
      className="relative mx-auto bg-white shadow"
      style={{ width, height, marginBottom: GAP }}
    >
      <canvas ref={canvas} className="absolute inset-0 h-full w-full" />
      {matches.map(({ match, index }) => {
        const [x0, y0, x1, y1] = base.convertToViewportRectangle(match.rect);
        return (
          <span
            key={index}
            data-testid="pdf-match"
            data-current={index === currentMatch || undefined}
            className={index === currentMatch ? "absolute bg-orange-400/50" : "absolute bg-yellow-300/40"}
            style={{
              left: Math.min(x0, x1) * scale,
              top: Math.min(y0, y1) * scale,
              width: Math.abs(x1 - x0) * scale,
              height: Math.abs(y1 - y0) * scale,
            }}
          />
        );
      })}
      {selecting ? <GrabLayer width={width} height={height} pageCanvas={() => canvas.current} onCapture={onCapture} /> : null}
    </div>
  );
}

export function PdfPages({
  doc,
  zoom,
  jump,
  onPageChange,
  matches,
  currentMatch,
  selecting,
  onCapture,
}: {
  doc: PDFDocumentProxy;
  zoom: number;
  jump: Jump;
  onPageChange: (page: number) => void;
  matches: SearchMatch[];
  currentMatch: number;
  selecting: boolean;
  onCapture: (dataUrl: string) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const [bases, setBases] = useState<PageViewport[] | null>(null);
  const [areaWidth, setAreaWidth] = useState(0);
  const shown = useRef(-1);
  const jumpTarget = useRef<number | null>(null);

  useEffect(() => {
    let live = true;
    void Promise.all(Array.from({ length: doc.numPages }, (_, i) => doc.getPage(i + 1).then((p) => p.getViewport({ scale: 1 })))).then(
      (all) => live && setBases(all),
    );
    return () => {
      live = false;
    };
  }, [doc]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setAreaWidth(Math.max(0, el.clientWidth - 2 * PAD));
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  const width = Math.max(100, Math.round(areaWidth * zoom));
  const ready = !!bases && areaWidth > 0;

  // The jump: the page's top at the top of the view.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!ready || !el) return;
    const target = el.querySelector<HTMLElement>(`[data-page-number="${jump.page + 1}"]`);
    if (!target) return;
    const top = Math.min(target.offsetTop - PAD, el.scrollHeight - el.clientHeight);
    jumpTarget.current = Math.max(0, top);
    el.scrollTop = jumpTarget.current;
    shown.current = jump.page;
    onPageChange(jump.page);
    // Zoom and resizes keep the reader where the scroll is; only a jump moves the view.
  }, [ready, jump.seq, jump.page]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    // The scroll a jump caused keeps the page the jump asked for (the last pages cannot all
    // reach the top of the view).
    if (jumpTarget.current !== null && Math.abs(el.scrollTop - jumpTarget.current) < 2) return;
    jumpTarget.current = null;
    const line = el.scrollTop + el.clientHeight / 3;
    let page = 0;
    el.querySelectorAll<HTMLElement>("[data-page-number]").forEach((p, i) => {
      if (p.offsetTop <= line) page = i;
    });
    if (page !== shown.current) {
      shown.current = page;
      onPageChange(page);
    }
  };

  const byPage = new Map<number, Array<{ match: SearchMatch; index: number }>>();
  matches.forEach((match, index) => byPage.set(match.page, [...(byPage.get(match.page) ?? []), { match, index }]));

  return (
    <div
      ref={(el) => {
        scroller.current = el;
        setRoot(el);
      }}
      data-testid="pdf-pages"
      className="relative h-full overflow-auto bg-muted/50"
      style={{ padding: PAD }}
      onScroll={onScroll}
    >
      {ready
        ? bases.map((base, i) => (
            <PdfPage
              key={i}
              doc={doc}
              number={i + 1}
              base={base}
              width={width}
              root={root}
              matches={byPage.get(i) ?? []}
              currentMatch={currentMatch}
              selecting={selecting}
              onCapture={onCapture}
            />
          ))
        : null}
    </div>
  );
}
