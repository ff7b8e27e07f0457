// The cached queries and mutations of team administration.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useSupabase } from "@/lib/api/supabase";
import { check } from "@/lib/records";
import { phoneTeamsKey } from "@/lib/teams";
import {
  addTeamMember,
  addTeamMemberByEmail,
  fetchMemberCallHistory,
  fetchOrgMembers,
  fetchTeamMembers,
  type MemberCall,
  type OrgMember,
  type TeamMemberView,
} from "./members";

export const teamMembersKey = (teamId: string) => ["phone-team-members", teamId] as const;
export const orgMembersKey = (orgUuid: string) => ["org-members", orgUuid] as const;
export const memberCallHistoryKey = (teamId: string, userId: string) => ["member-call-history", teamId, userId, 20] as const;

const NONE: never[] = [];

export function usePhoneTeamMembers(teamId: string | null | undefined) {
  const db = useSupabase();
  const q = useQuery({
    queryKey: teamMembersKey(teamId ?? ""),
    queryFn: () => fetchTeamMembers(db!, teamId!),
    enabled: !!db && !!teamId,
    staleTime: 60_000,
  });
  return { ...q, data: (q.data ?? NONE) as TeamMemberView[] };
}

export function useOrgMembers(orgUuid: string | null | undefined, locale?: string) {
  const db = useSupabase();
  const q = useQuery({
    queryKey: orgMembersKey(orgUuid ?? ""),
    queryFn: () => fetchOrgMembers(db!, orgUuid!, locale),
    enabled: !!db && !!orgUuid,
    staleTime: 60_000,
  });
  return { ...q, data: (q.data ?? NONE) as OrgMember[] };
}

export function useMemberCallHistory(teamId: string, userId: string) {
  const db = useSupabase();
  const q = useQuery({
    queryKey: memberCallHistoryKey(teamId, userId),
    queryFn: () => fetchMemberCallHistory(db!, teamId, userId),
    enabled: !!db && !!teamId && !!userId,
    staleTime: 30_000,
  });
  return { ...q, data: (q.data ?? NONE) as MemberCall[] };
}

const dbMessage = (e: { message?: string } | null | undefined, fallback?: string) => new Error(e?.message || fallback || "Unknown error");

/** Create, rename/recolour and delete teams of the organisation. */
export function useTeamMutations(orgUuid: string, userId: string) {
  const db = useSupabase();
  const queryClient = useQueryClient();
  const onSuccess = () => queryClient.invalidateQueries({ queryKey: phoneTeamsKey(orgUuid, userId) });
  const signedIn = () => {
    if (!db || !orgUuid || !userId) throw new Error("Not signed in");
    return db;
  };
  const create = useMutation({
    mutationFn: async (v: { name: string; color?: string | null; description?: string | null }) => {
      const { data, error } = await signedIn()
        .from("teams")
        .insert({ name: v.name, account_id: orgUuid, color: v.color ?? null, description: v.description ?? null, type: "team" })
        .select("id")
        .single();
      if (error || !data) throw dbMessage(error, "Failed to create team");
      return (data as { id: string }).id;
    },
    onSuccess,
  });
  const update = useMutation({
    mutationFn: async (v: { teamId: string; name?: string; color?: string | null; description?: string | null }) => {
      const d = signedIn();
      const fields: Record<string, unknown> = {};
      for (const k of ["name", "color", "description"] as const) if (v[k] !== undefined) fields[k] = v[k];
      if (!Object.keys(fields).length) return;
      const { error } = await d.from("teams").update(fields).eq("id", v.teamId);
      if (error) throw dbMessage(error);
    },
    onSuccess,
  });
  const remove = useMutation({
    mutationFn: async (teamId: string) => {
      const { error } = await signedIn().from("teams").delete().eq("id", teamId);
      if (error) throw dbMessage(error);
    },
    onSuccess,
  });
  return { create, update, remove };
}

/** Member changes of one team. */
export function useMemberMutations(orgUuid: string, teamId: string) {
  const db = useSupabase();
  const queryClient = useQueryClient();
  const onSuccess = () => queryClient.invalidateQueries({ queryKey: teamMembersKey(teamId) });
  const signedIn = () => {
    if (!db) throw new Error("Not signed in");
    return db;
  };
  const addByEmail = useMutation({
    mutationFn: (v: { email: string; role?: string }) => addTeamMemberByEmail(db, orgUuid, teamId, v.email, v.role ?? "member"),
    onSuccess,
  });
  const addById = useMutation({
    mutationFn: (v: { userId: string; role?: string }) => addTeamMember(db, teamId, v.userId, v.role ?? "member"),
    onSuccess,
  });
  const remove = useMutation({
    mutationFn: async (userId: string) => {
      const { error } = await signedIn().from("team_members").delete().eq("team_id", teamId).eq("account_id", userId);
      if (error) throw dbMessage(error);
    },
    onSuccess,
  });
  const setRole = useMutation({
    mutationFn: async (v: { userId: string; role: string }) => {
      check(await signedIn().rpc("update_team_member_role", { p_team_id: teamId, p_user_id: v.userId, p_new_role: v.role }));
    },
    onSuccess,
  });
  return { addByEmail, addById, remove, setRole };
}
