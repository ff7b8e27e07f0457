// The history's day groups: one per local calendar day, in the order the calls came.
import { startOfDay } from "date-fns";
import type { CallHistoryEntry } from "./queries";

export interface CallDayGroup {
  /** The start of the local day, as an ISO text. */
  key: string;
  day: Date;
  calls: CallHistoryEntry[];
}

export function groupCallsByDay(calls: readonly CallHistoryEntry[]): CallDayGroup[] {
  const groups = new Map<string, CallDayGroup>();
  for (const call of calls) {
    if (!call.created_at) continue;
    const at = new Date(call.created_at);
    if (Number.isNaN(at.getTime())) continue;
    const day = startOfDay(at);
    const key = day.toISOString();
    let group = groups.get(key);
    if (!group) {
      group = { key, day, calls: [] };
      groups.set(key, group);
    }
    group.calls.push(call);
  }
  return [...groups.values()];
}
