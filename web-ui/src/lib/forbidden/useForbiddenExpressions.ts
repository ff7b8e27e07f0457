// A team's forbidden expressions, from its phone settings row, and the write of the whole list.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useSupabase } from "@/lib/api/supabase";

export const FORBIDDEN_STALE_MS = 30_000;

export const forbiddenExpressionsKey = (teamId: string | null | undefined) => ["forbidden-expressions", teamId] as const;

export async function readForbiddenExpressions(client: SupabaseClient, teamId: string): Promise<string[]> {
  const { data, error } = await client
    .from("app_phone_team_settings")
    .select("forbidden_expressions")
    .eq("team_id", teamId)
    .maybeSingle();
  if (error) {
    console.error("[useForbiddenExpressions]", error);
    return [];
  }
  const list = (data as { forbidden_expressions?: unknown } | null)?.forbidden_expressions;
  return Array.isArray(list) ? list.filter((e): e is string => typeof e === "string") : [];
}

export function useForbiddenExpressions(teamId: string | null | undefined) {
  const client = useSupabase();
  return useQuery({
    queryKey: forbiddenExpressionsKey(teamId),
    enabled: !!client && !!teamId,
    staleTime: FORBIDDEN_STALE_MS,
    queryFn: () => readForbiddenExpressions(client!, teamId!),
  });
}

export function useUpdateForbiddenExpressions(teamId: string | null | undefined, orgUuid: string | null | undefined) {
  const client = useSupabase();
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (list: string[]) => {
      if (!client || !teamId) throw new Error("Missing team");
      const { error } = await client
        .from("app_phone_team_settings")
        .upsert({ team_id: teamId, org_uuid: orgUuid, forbidden_expressions: list }, { onConflict: "team_id" });
      if (error) throw error;
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: forbiddenExpressionsKey(teamId) }),
  });
}
