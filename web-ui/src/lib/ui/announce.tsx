// Polite announcements for screen readers: a visually hidden live region that says the last
// text given to `announce` (the same text twice is said twice).
import { useEffect, useState } from "react";

type Said = { id: number; text: string };
let nextId = 1;
const listeners = new Set<(s: Said) => void>();

export function announce(text: string) {
  const said = { id: nextId++, text: text.trim() };
  if (!said.text) return;
  for (const l of Array.from(listeners)) l(said);
}

export function Announcer() {
  const [said, setSaid] = useState<Said | null>(null);
  useEffect(() => {
    listeners.add(setSaid);
    return () => {
      listeners.delete(setSaid);
    };
  }, []);
  return (
    <div data-testid="announcer" aria-live="polite" aria-atomic="true" className="sr-only">
      {said ? <span key={said.id}>{said.text}</span> : null}
    </div>
  );
}
