// Notices at the top right: a small store of toasts and the area that draws them.
import { useEffect, useState } from "react";
import { cn } from "@/lib/utils";

export type ToastKind = "info" | "success" | "warning" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  title: string;
  description?: string;
}

export const TOAST_DURATION_MS = 4_000;

let nextId = 1;
let toasts: Toast[] = [];
const listeners = new Set<(t: Toast[]) => void>();

function publish() {
  for (const l of Array.from(listeners)) l(toasts);
}

function show(kind: ToastKind, title: string, description?: string): number {
  const id = nextId++;
  toasts = [...toasts, { id, kind, title, description }];
  publish();
  setTimeout(() => dismiss(id), TOAST_DURATION_MS);
  return id;
}

export function dismiss(id: number) {
  const before = toasts.length;
  toasts = toasts.filter((t) => t.id !== id);
  if (toasts.length !== before) publish();
}

export const toast = Object.assign((title: string, description?: string) => show("info", title, description), {
  info: (title: string, description?: string) => show("info", title, description),
  success: (title: string, description?: string) => show("success", title, description),
  warning: (title: string, description?: string) => show("warning", title, description),
  error: (title: string, description?: string) => show("error", title, description),
});

const accent: Record<ToastKind, string> = {
  info: "",
  success: "border-l-4 border-l-green-500",
  warning: "border-l-4 border-l-yellow-500",
  error: "border-l-4 border-l-red-500",
};

export function Toaster() {
  const [items, setItems] = useState<Toast[]>(toasts);
  useEffect(() => {
    listeners.add(setItems);
    return () => {
      listeners.delete(setItems);
    };
  }, []);
  return (
    <ol className="pointer-events-none fixed right-4 top-4 z-[100] flex w-80 flex-col gap-2" aria-live="polite">
      {items.map((t) => (
        <li
          key={t.id}
          role="status"
          data-kind={t.kind}
          className={cn(
            "pointer-events-auto rounded-md border border-border bg-card px-4 py-3 text-sm text-card-foreground shadow-lg",
            accent[t.kind],
          )}
        >
          <div className="font-medium">{t.title}</div>
          {t.description ? <div className="mt-1 text-muted-foreground">{t.description}</div> : null}
        </li>
      ))}
    </ol>
  );
}
