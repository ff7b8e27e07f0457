// The canvas beside the page: its state, and the HTML document the canvas panel shows for it
// (the page itself, a slide of the deck, or a placeholder).
import type { CanvasSlide } from "@/lib/events/dispatch";

export interface CanvasState {
  isOpen: boolean;
  type: "html" | "slides" | string;
  title: string;
  content: string;
  slides: CanvasSlide[];
  currentSlide: number;
}

export const CLOSED_CANVAS: CanvasState = { isOpen: false, type: "html", title: "", content: "", slides: [], currentSlide: 0 };

const HTML_ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]!);

export const EMPTY_CANVAS_DOCUMENT =
  '<!DOCTYPE html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;}' +
  "body{background:#0f1117;color:#6b7280;display:flex;align-items:center;justify-content:center;" +
  "font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;}</style></head>" +
  "<body><p>No content yet.</p></body></html>";

const LAYOUTS: Record<string, string> = {
  default: "text-align:left;",
  centered: "display:flex;flex-direction:column;justify-content:center;align-items:center;text-align:center;",
  split: "display:grid;grid-template-columns:1fr 1fr;gap:2rem;",
};

const SLIDE_STYLE = [
  "*{margin:0;padding:0;box-sizing:border-box;}",
  "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;padding:3rem;min-height:100vh;",
  "background:#0f1117;color:#e4e4e7;%LAYOUT%}",
  "h1{font-size:2.5rem;margin-bottom:1.5rem;color:#a78bfa;}",
  "h2{font-size:1.8rem;margin-bottom:1rem;color:#c4b5fd;}",
  "p{font-size:1.1rem;line-height:1.7;margin-bottom:1rem;}",
  "ul,ol{padding-left:1.5rem;margin-bottom:1rem;}",
  "li{margin-bottom:0.5rem;}",
  "code{background:#1e1e2e;padding:0.2em 0.4em;border-radius:4px;font-size:0.9em;}",
  "pre{background:#1e1e2e;padding:1rem;border-radius:8px;overflow-x:auto;margin-bottom:1rem;}",
  "pre code{padding:0;background:none;}",
  "table{width:100%;border-collapse:collapse;margin-bottom:1rem;}",
  "th,td{border:1px solid #374151;padding:0.75rem;text-align:left;}",
  "th{background:#1e1e2e;}",
  "img{max-width:100%;border-radius:8px;}",
].join("");

/** One slide as a page: its title escaped, its content as written. */
export function slideDocument(slide: CanvasSlide | undefined): string {
  if (!slide) {
    return '<!DOCTYPE html><html><head><meta charset="utf-8"><style>' + SLIDE_STYLE.replace("%LAYOUT%", LAYOUTS.default!) +
      "</style></head><body><p>No slides yet.</p></body></html>";
  }
  const layout = LAYOUTS[slide.layout] ?? LAYOUTS.default!;
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8"><style>' +
    SLIDE_STYLE.replace("%LAYOUT%", layout) +
    `</style></head><body><h1>${escapeHtml(slide.title)}</h1>${slide.content}</body></html>`
  );
}

/** The document the panel shows for a canvas. */
export function canvasDocument(state: CanvasState): string {
  if (state.type === "slides") return slideDocument(state.slides[state.currentSlide] ?? state.slides[0]);
  if (state.content === "") return EMPTY_CANVAS_DOCUMENT;
  return state.content;
}
