// The call steps of a phone agent, read from its library row.
import { useQuery } from "@tanstack/react-query";
import { useSupabase } from "@/lib/api/supabase";
import { stepsOf, type CallStep } from "./prompt";

export const AGENT_STEPS_STALE_MS = 300_000;

export const agentStepsKey = (agentId: string | null | undefined) => ["agent-steps", agentId] as const;

export function useAgentSteps(agentId: string | null | undefined) {
  const client = useSupabase();
  return useQuery({
    queryKey: agentStepsKey(agentId),
    enabled: !!agentId && !!client,
    staleTime: AGENT_STEPS_STALE_MS,
    queryFn: async (): Promise<CallStep[]> => {
      const { data, error } = await client!.from("library").select("prompt").eq("id", agentId!).maybeSingle();
      if (error || !data) return [];
      return stepsOf((data as { prompt?: unknown }).prompt);
    },
  });
}
