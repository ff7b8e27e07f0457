// The user's phone teams in the current organisation, as a cached query.
import { useQuery } from "@tanstack/react-query";
import { useSupabase } from "@/lib/api/supabase";
import { fetchPhoneTeams, type PhoneTeam } from "@/lib/records";
import type { AppProps } from "./identity";

export const phoneTeamsKey = (orgUuid: string, userId: string) => ["phone-teams", orgUuid, userId] as const;

const NO_TEAMS: PhoneTeam[] = [];

export function usePhoneTeams(appProps: AppProps | undefined) {
  const db = useSupabase();
  const orgUuid = appProps?.orgUuid ?? "";
  const userId = appProps?.userId ?? "";
  const query = useQuery({
    queryKey: phoneTeamsKey(orgUuid, userId),
    queryFn: async () => {
      try {
        return await fetchPhoneTeams(db!, userId, orgUuid);
      } catch (e) {
        console.error("[usePhoneTeams]", e);
        return NO_TEAMS;
      }
    },
    enabled: !!db && !!orgUuid && !!userId,
    staleTime: 60_000,
  });
  return { ...query, data: query.data ?? NO_TEAMS };
}
