// Dates of the dashboard: the call's start as a medium date and a short time of the interface
// language, and the time of day a warning was raised.
import { format } from "date-fns";
import { getDateLocale } from "@/lib/format/call";

/** "Mar 5, 2026, 2:05 PM"; in French "5 mars 2026, 14:05". An unreadable time reads as now. */
export function formatCallDate(iso: string | null | undefined, language: string, now: Date = new Date()): string {
  const parsed = iso ? new Date(iso) : now;
  const date = Number.isNaN(parsed.getTime()) ? now : parsed;
  const french = language === "fr";
  const locale = getDateLocale(language);
  return format(date, french ? "d MMM y, HH:mm" : "MMM d, y, h:mm a", locale ? { locale } : undefined);
}

/** The local time of day to the second, in the form of formatCallDate's: "2:05:09 PM"; in French
 * "14:05:09". Empty when unreadable. */
export function formatClockTime(iso: string | null | undefined, language: string): string {
  const date = new Date(iso ?? "");
  if (Number.isNaN(date.getTime())) return "";
  return format(date, language === "fr" ? "HH:mm:ss" : "h:mm:ss a");
}
