// The selection tool of the PDF viewer, over one rendered page: dragging draws a dashed
// rectangle kept inside the page; a large enough one shows its size in page pixels and a
// "Send to chat" button that hands that part of the page, as a PNG picture, to the receiver.
import { useEffect, useRef, useState, type PointerEvent } from "react";

interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

const MIN_W = 60;
const MIN_H = 25;
const MARK = 7;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function normalized(a: { x: number; y: number }, b: { x: number; y: number }): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
}

function draw(ctx: CanvasRenderingContext2D, r: Rect | null, label: string | null) {
  const { width, height } = ctx.canvas;
  ctx.clearRect(0, 0, width, height);
  if (!r) return;
  ctx.save();
  ctx.fillStyle = "rgba(52, 152, 219, 0.15)";
  ctx.fillRect(r.x, r.y, r.w, r.h);
  ctx.setLineDash([8, 4]);
  ctx.lineWidth = 2;
  ctx.strokeStyle = "#3498DB";
  ctx.strokeRect(r.x, r.y, r.w, r.h);
  ctx.setLineDash([]);
  ctx.fillStyle = "#3498DB";
  for (const [cx, cy] of [
    [r.x, r.y],
    [r.x + r.w, r.y],
    [r.x, r.y + r.h],
    [r.x + r.w, r.y + r.h],
  ]) {
    ctx.fillRect(cx - MARK / 2, cy - MARK / 2, MARK, MARK);
  }
  if (label) {
    const mx = r.x + r.w / 2;
    const my = r.y + r.h / 2;
    ctx.fillStyle = "rgba(17, 24, 39, 0.85)";
    ctx.beginPath();
    ctx.roundRect(mx - 50, my - 10, 100, 20, 4);
    ctx.fill();
    ctx.fillStyle = "#ffffff";
    ctx.font = "bold 12px sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(label, mx, my);
  }
  ctx.restore();
}

export function GrabLayer({
  width,
  height,
  pageCanvas,
  onCapture,
}: {
  /** The page's size on screen (CSS pixels). */
  width: number;
  height: number;
  /** The rendered page, whose pixels are captured. */
  pageCanvas: () => HTMLCanvasElement | null;
  onCapture: (dataUrl: string) => void;
}) {
  const overlay = useRef<HTMLCanvasElement>(null);
  const start = useRef<{ x: number; y: number } | null>(null);
  const [rect, setRect] = useState<Rect | null>(null);
  const [dragging, setDragging] = useState(false);

  // Page pixels per screen pixel: the rendered canvas is drawn at the screen's density.
  const ratio = () => {
    const c = pageCanvas();
    return c && width > 0 ? c.width / width : 1;
  };
  const big = !!rect && rect.w > MIN_W && rect.h > MIN_H;

  useEffect(() => {
    const ctx = overlay.current?.getContext("2d");
    if (!ctx) return;
    const k = ratio();
    draw(ctx, rect, big && rect ? `${Math.round(rect.w * k)} × ${Math.round(rect.h * k)} px` : null);
  }, [rect, big, width, height]);

  const at = (e: PointerEvent<HTMLCanvasElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    return { x: clamp(e.clientX - box.left, 0, width), y: clamp(e.clientY - box.top, 0, height) };
  };

  const capture = () => {
    const source = pageCanvas();
    if (!rect || !source) return;
    const k = ratio();
    const out = document.createElement("canvas");
    out.width = Math.max(1, Math.round(rect.w * k));
    out.height = Math.max(1, Math.round(rect.h * k));
    out.getContext("2d")?.drawImage(source, rect.x * k, rect.y * k, rect.w * k, rect.h * k, 0, 0, out.width, out.height);
    onCapture(out.toDataURL("image/png"));
  };

  return (
    <>
      <canvas
        ref={overlay}
        data-testid="pdf-grab-layer"
        width={width}
        height={height}
        className="absolute inset-0 cursor-crosshair touch-none"
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          start.current = at(e);
          setDragging(true);
          setRect(null);
        }}
        onPointerMove={(e) => {
          if (dragging && start.current) setRect(normalized(start.current, at(e)));
        }}
        onPointerUp={() => {
          setDragging(false);
          start.current = null;
        }}
      />
      {big && !dragging && rect ? (
        <button
          type="button"
          onClick={capture}
          style={{ left: rect.x + 4, top: rect.y + 4 }}
          className="absolute z-10 rounded bg-[#3498DB] px-2 py-1 text-xs font-medium text-white shadow"
        >
          Send to chat
        </button>
      ) : null}
    </>
  );
}
