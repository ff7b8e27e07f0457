// One stored call, as the past-call view shows it, read in the scope it was listed in.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useQuery } from "@tanstack/react-query";
import { useSupabase } from "@/lib/api/supabase";
import { isDefaultPhoneTeam, type AppProps } from "@/lib/teams";
import { CALL_DETAILS_SELECT, type CallDetails } from "./call";

export const CALL_DETAILS_STALE_MS = 300_000;

/** The keys of one call's detail in every scope begin with this. */
export function callDetailsPrefix(appProps: AppProps, callId: string | null | undefined) {
  return [...appProps.queryKey, appProps.orgUuid, "phone-call-details", callId ?? null] as const;
}

export function callDetailsKey(appProps: AppProps, callId: string | null | undefined, teamId?: string | null) {
  return [...callDetailsPrefix(appProps, callId), teamId || "default"] as const;
}

/** The call, or null when no row matches in that scope: a personal call (no team, or the personal
 * default team) is looked for among the organisation's calls outside any team. */
export async function readCallDetails(db: SupabaseClient, orgUuid: string, callId: string, teamId?: string | null): Promise<CallDetails | null> {
  let q = db.from("app_phone_sessions").select(CALL_DETAILS_SELECT).eq("id", callId);
  q = !teamId || isDefaultPhoneTeam(teamId) ? q.is("team_id", null).eq("org_uuid", orgUuid) : q.eq("team_id", teamId);
  const { data, error } = await q.maybeSingle();
  if (error) throw new Error(`Failed to fetch call details: ${error.message}`);
  return (data as CallDetails | null) ?? null;
}

export function useCallDetails(callId: string | null | undefined, teamId: string | null | undefined, appProps: AppProps) {
  const db = useSupabase();
  return useQuery({
    queryKey: callDetailsKey(appProps, callId, teamId),
    enabled: !!callId && !!db,
    staleTime: CALL_DETAILS_STALE_MS,
    queryFn: () => readCallDetails(db!, appProps.orgUuid, callId!, teamId),
  });
}
