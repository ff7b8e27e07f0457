// The text of a failed start, whatever the failure carries.

export function startErrorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e && typeof e === "object") {
    const r = e as Record<string, unknown>;
    const parts: string[] = [];
    if (present(r.message)) parts.push(String(r.message));
    if (present(r.details)) parts.push(String(r.details));
    if (present(r.hint)) parts.push(`hint: ${String(r.hint)}`);
    if (present(r.code)) parts.push(`code: ${String(r.code)}`);
    if (parts.length) return parts.join(" — ");
    try {
      return JSON.stringify(e);
    } catch {
      return String(e);
    }
  }
  return String(e);
}

const present = (v: unknown) => v !== undefined && v !== null && v !== "";
