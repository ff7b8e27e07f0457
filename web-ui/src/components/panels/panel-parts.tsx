// What the panels at the window's right edge share: their width, changed by dragging the handle
// on their left edge (between 300 pixels and a share of the window's width), the handle, and the
// icon buttons of their heads.
import { useCallback, useEffect, useRef, useState, type ComponentProps, type PointerEvent as ReactPointerEvent } from "react";
import { Button } from "@/components/ui/button";

export const PANEL_START_WIDTH = 560;
export const PANEL_MIN_WIDTH = 300;

export function panelWidthAt(pointerX: number, windowWidth: number, maxShare: number): number {
  return Math.max(PANEL_MIN_WIDTH, Math.min(maxShare * windowWidth, windowWidth - pointerX));
}

export function useResizablePanel(maxShare: number) {
  const [width, setWidth] = useState(PANEL_START_WIDTH);
  const [resizing, setResizing] = useState(false);
  const restore = useRef<(() => void) | null>(null);

  const end = useCallback(() => {
    restore.current?.();
    restore.current = null;
    setResizing(false);
  }, []);

  useEffect(() => {
    if (!resizing) return;
    const move = (e: PointerEvent) => setWidth(panelWidthAt(e.clientX, window.innerWidth, maxShare));
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
    };
  }, [resizing, maxShare, end]);
  useEffect(() => () => restore.current?.(), []);

  const onHandleDown = useCallback((e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    // The moves reach the page even over a frame.
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const body = document.body.style;
    const before = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    restore.current = () => {
      body.cursor = before.cursor;
      body.userSelect = before.userSelect;
    };
    setResizing(true);
  }, []);

  return { width, resizing, onHandleDown };
}

export function ResizeHandle({ testId, onPointerDown }: { testId: string; onPointerDown: (e: ReactPointerEvent) => void }) {
  return (
    <div
      data-testid={testId}
      aria-hidden="true"
      onPointerDown={onPointerDown}
      className="absolute inset-y-0 left-0 z-10 w-1.5 -translate-x-1/2 cursor-col-resize hover:bg-primary/30"
    />
  );
}

/** A head button shown as one glyph, named by its label. */
export function HeadButton({ label, glyph, ...props }: { label: string; glyph: string } & ComponentProps<typeof Button>) {
  return (
    <Button variant="ghost" size="icon-sm" aria-label={label} title={label} {...props}>
      <span aria-hidden="true">{glyph}</span>
    </Button>
  );
}
