// The console's duplicate check for incoming-call signals: a call id (or, without one, the
// 5-second slot it arrived in) counts once within 10 seconds.
export const SIGNAL_KEY_TTL_MS = 10_000;

/** Remembers the signal's key at `now`; false when the key was already seen within the window. */
export function admitSignal(keys: Map<string, number>, callId: string | null, now: number): boolean {
  for (const [key, at] of keys) if (now - at > SIGNAL_KEY_TTL_MS) keys.delete(key);
  const key = callId ?? `anon:${Math.floor(now / 5000)}`;
  if (keys.has(key)) return false;
  keys.set(key, now);
  return true;
}
