// The user's past calls in the organisation, newest first, read from the cloud database seven at
// a time.
import { useInfiniteQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { useSupabase } from "@/lib/api/supabase";
import { SESSIONS, UNFINISHED_STATUSES, type Db, type PhoneSession } from "@/lib/records";
import type { AppProps } from "@/lib/teams";

export const ITEMS_PER_PAGE = 7;

export const HISTORY_COLUMNS =
  "id, call_sid, from_number, to_number, direction, duration, status, created_at, transcription, summary, speech_analytics, ai_conversation, price, price_unit, recording_sid, recording_storage_path, recording_status, agent_id, analysis, user_id, team_id, forbidden_triggers";

export type CallHistoryEntry = Pick<
  PhoneSession,
  | "id"
  | "call_sid"
  | "from_number"
  | "to_number"
  | "direction"
  | "duration"
  | "status"
  | "created_at"
  | "transcription"
  | "summary"
  | "speech_analytics"
  | "ai_conversation"
  | "price"
  | "price_unit"
  | "recording_sid"
  | "recording_storage_path"
  | "recording_status"
  | "agent_id"
  | "analysis"
  | "user_id"
  | "team_id"
  | "forbidden_triggers"
>;

export interface CallHistoryPage {
  calls: CallHistoryEntry[];
  /** The next page's number; absent after the last page. */
  nextPage?: number;
  /** The matching rows as the database counted them, when it did. */
  totalCount?: number;
}

/** Calls being recorded stay out of the history. */
const UNFINISHED_FILTER = `(${UNFINISHED_STATUSES.map((s) => `"${s}"`).join(",")})`;

/**
 * Whether a page follows page `page` that brought `rows` rows: by the count when the database
 * gave one, else when the page came back full.
 */
export function nextPageOf(page: number, rows: number, count: number | null | undefined): number | undefined {
  const more = typeof count === "number" ? (page + 1) * ITEMS_PER_PAGE < count : rows === ITEMS_PER_PAGE;
  return more ? page + 1 : undefined;
}

export async function fetchCallHistoryPage(db: Db, appProps: Pick<AppProps, "orgUuid" | "userId">, page: number): Promise<CallHistoryPage> {
  const first = page * ITEMS_PER_PAGE;
  const { data, error, count } = await db
    .from(SESSIONS)
    .select(HISTORY_COLUMNS, { count: "exact" })
    .eq("user_id", appProps.userId)
    .eq("org_uuid", appProps.orgUuid)
    .not("status", "in", UNFINISHED_FILTER)
    .order("created_at", { ascending: false })
    .range(first, first + ITEMS_PER_PAGE - 1);
  if (error) throw new Error(`Failed to fetch call history: ${error.message}`);
  const calls = (data ?? []) as unknown as CallHistoryEntry[];
  return { calls, nextPage: nextPageOf(page, calls.length, count), totalCount: count ?? undefined };
}

export const callHistoryKey = (appProps: AppProps) =>
  [...appProps.queryKey, "phone-sessions", "default", appProps.orgUuid, appProps.userId] as const;

const NONE: CallHistoryEntry[] = [];

export function useCallHistory(appProps: AppProps) {
  const db = useSupabase();
  const q = useInfiniteQuery({
    queryKey: callHistoryKey(appProps),
    queryFn: ({ pageParam }) => fetchCallHistoryPage(db!, appProps, pageParam),
    initialPageParam: 0,
    getNextPageParam: (last: CallHistoryPage) => last.nextPage,
    enabled: !!db && !!appProps.orgUuid,
    staleTime: 60_000,
    gcTime: 300_000,
    refetchOnWindowFocus: false,
    refetchOnReconnect: true,
  });
  const calls = useMemo(() => q.data?.pages.flatMap((p) => p.calls) ?? NONE, [q.data]);
  return {
    calls,
    fetchNextPage: q.fetchNextPage,
    hasNextPage: q.hasNextPage,
    isFetchingNextPage: q.isFetchingNextPage,
    // The first page is on its way also while the database client is still being made.
    isLoading: q.isLoading || (q.isPending && !db && !!appProps.orgUuid),
    isFetching: q.isFetching,
    error: q.error,
  };
}
