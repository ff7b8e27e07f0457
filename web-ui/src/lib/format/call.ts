// How a call reads in lists and on the dashboard: failed or not, its length, its time of day.
import { format, type Locale } from "date-fns";
import { fr } from "date-fns/locale";

const FAILED_STATUSES = new Set(["no-answer", "busy", "failed", "canceled"]);
const LIVE_OR_DONE = new Set(["completed", "in-progress"]);

/** A call that did not connect: by its status, or, for an unknown status, by having no length. */
export function isFailedCall(status: string | null | undefined, duration: number | null | undefined): boolean {
  if (status && FAILED_STATUSES.has(status)) return true;
  if (status && LIVE_OR_DONE.has(status)) return false;
  return !duration;
}

/** "0s", "45s", "2m 5s". */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  if (total === 0) return "0s";
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return minutes > 0 ? `${minutes}m ${rest}s` : `${rest}s`;
}

/** The date library's French locale for "fr"; nothing (its US English default) otherwise. */
export function getDateLocale(language: string | null | undefined): Locale | undefined {
  return language === "fr" ? fr : undefined;
}

/** A day of the year, in the form of the dashboard's dates: "Mar 5"; in French "5 mars". */
export function formatShortDate(date: Date, locale: Locale | undefined, isFrench: boolean): string {
  return format(date, isFrench ? "d MMM" : "MMM d", locale ? { locale } : undefined);
}

/** The local time of day of an ISO time: "14:05" in French, "2:05 PM" otherwise. */
export function formatCallTime(iso: string, locale: Locale | undefined, isFrench: boolean): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return "";
  return format(date, isFrench ? "HH:mm" : "h:mm a", locale ? { locale } : undefined);
}
