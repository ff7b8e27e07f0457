// What the newest messages of a conversation say beside the chat: the address of a preview
// (the tools write "🌐PREVIEW:<address>🌐") and the canvas to bring back ("🎨CANVAS:{…}🎨").
import type { DisplayMessage } from "@/lib/conversations/model";
import type { CanvasState } from "./document";

const PREVIEW = /🌐PREVIEW:(https?:\/\/[^\s🌐]+)🌐/u;
const CANVAS_OPEN = "🎨CANVAS:";
const CANVAS_CLOSE = "🎨";
/** How many of the newest messages are read. */
export const DERIVE_WINDOW = 10;

/** A canvas as its marker writes it. */
export interface CanvasMarker {
  is_open?: unknown;
  type?: unknown;
  title?: unknown;
  content?: unknown;
  slides?: unknown;
  current_slide?: unknown;
}

export interface Derived {
  artifactUrl: string | null;
  canvas: CanvasMarker | null;
}

/** The newest canvas marker of a text that is neither "closed" nor broken JSON. */
function canvasIn(text: string): CanvasMarker | null | undefined {
  let found: CanvasMarker | null | undefined;
  for (let at = text.indexOf(CANVAS_OPEN); at >= 0; at = text.indexOf(CANVAS_OPEN, at + 1)) {
    const start = at + CANVAS_OPEN.length;
    const end = text.indexOf(CANVAS_CLOSE, start);
    if (end < 0) break;
    const body = text.slice(start, end);
    if (body === "closed") {
      found = null;
      continue;
    }
    try {
      const value: unknown = JSON.parse(body);
      if (value && typeof value === "object" && !Array.isArray(value)) found = value as CanvasMarker;
    } catch {
      /* a broken marker is skipped */
    }
  }
  return found;
}

/** Reads the last messages, newest first; in each, its text parts in order. */
export function deriveFromMessages(messages: readonly DisplayMessage[]): Derived {
  let artifactUrl: string | null = null;
  let canvas: CanvasMarker | null = null;
  for (let i = messages.length - 1; i >= Math.max(0, messages.length - DERIVE_WINDOW); i--) {
    for (const part of messages[i]!.parts) {
      if (part.type !== "text" || typeof part.text !== "string") continue;
      if (artifactUrl === null) {
        const m = PREVIEW.exec(part.text);
        if (m) artifactUrl = m[1]!;
      }
      if (canvas === null) canvas = canvasIn(part.text) ?? null;
      if (artifactUrl !== null && canvas !== null) return { artifactUrl, canvas };
    }
  }
  return { artifactUrl, canvas };
}

const textOr = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);

/** The open canvas state a marker brings back. */
export function restoredCanvas(marker: CanvasMarker): CanvasState {
  const slides = Array.isArray(marker.slides)
    ? marker.slides
        .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
        .map((s) => ({ title: textOr(s.title, ""), content: textOr(s.content, ""), layout: textOr(s.layout, "default") }))
    : [];
  const current = marker.current_slide;
  return {
    isOpen: true,
    type: textOr(marker.type, "html") || "html",
    title: textOr(marker.title, ""),
    content: textOr(marker.content, ""),
    slides,
    currentSlide: typeof current === "number" && Number.isInteger(current) && current >= 0 ? current : 0,
  };
}
