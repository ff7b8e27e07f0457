// Phone agents of a team: the list, the team's active agent, creation, changes and deletion, and
// the documents of an agent's knowledge base (uploaded through the backend, attached here).
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "@/i18n";
import { queryKeys } from "@/lib/api/query";
import { apiRequest, apiUpload } from "@/lib/api/client";
import { readableError } from "@/lib/api/network";
import { useSupabase } from "@/lib/api/supabase";
import { agentDocsKey, LIBRARY_SELECT, type PhoneAgent } from "@/lib/agents/queries";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM, type PhoneAgentForm } from "@/lib/callscript/prompt";
import type { Db } from "@/lib/records";
import { toast } from "@/lib/ui/toast";

export const UPLOAD_DOC_TIMEOUT_MS = 600_000;
export const REPROCESS_TIMEOUT_MS = 30_000;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
/** Ids that go into a filter text are UUIDs; nothing else may shape the filter. */
export const isUuid = (v: string | null | undefined): v is string => !!v && UUID.test(v);

export interface AgentSummary {
  id: string;
  title: string;
  description: string | null;
  icon: string | null;
  color: string | null;
  isShared: boolean;
  isOwned: boolean;
  isEditable: boolean;
  updatedAt: string;
}

export function agentSummaryOf(row: PhoneAgent, userId: string): AgentSummary {
  return {
    id: row.id,
    title: row.title ?? "",
    description: row.description,
    icon: row.icon,
    color: row.color,
    isShared: !!row.shared,
    isOwned: row.user_id === userId,
    isEditable: row.editable !== false,
    updatedAt: row.updated_at,
  };
}

export async function fetchPhoneAgents(db: Db, orgUuid: string, userId: string, teamId: string | null): Promise<AgentSummary[]> {
  let q = db.from("library").select(LIBRARY_SELECT).eq("app", "phone").eq("org_uuid", orgUuid);
  if (teamId) q = q.eq("team_id", teamId);
  else {
    if (!isUuid(userId)) return [];
    q = q.or(`shared.eq.true,user_id.eq.${userId}`);
  }
  const { data, error } = await q.order("updated_at", { ascending: false });
  if (error) {
    console.error("[usePhoneAgents]", error);
    return [];
  }
  return ((data ?? []) as PhoneAgent[]).filter((r) => (r.title ?? "").trim() !== "").map((r) => agentSummaryOf(r, userId));
}

const NONE: AgentSummary[] = [];

export function usePhoneAgents(orgUuid: string, userId: string, teamId: string | null) {
  const db = useSupabase();
  const q = useQuery({
    queryKey: [...queryKeys.phoneAgents.list(orgUuid, userId), teamId ?? "any"],
    queryFn: () => fetchPhoneAgents(db!, orgUuid, userId, teamId),
    enabled: !!db && !!orgUuid && !!userId,
    staleTime: 30_000,
  });
  return { ...q, data: q.data ?? NONE };
}

export const teamDefaultAgentKey = (teamId: string) => ["team-default-agent", teamId] as const;

export function useTeamDefaultAgent(teamId: string) {
  const db = useSupabase();
  return useQuery({
    queryKey: teamDefaultAgentKey(teamId),
    enabled: !!db && !!teamId,
    staleTime: 30_000,
    queryFn: async (): Promise<string | null> => {
      const { data, error } = await db!.from("app_phone_team_settings").select("default_agent_id").eq("team_id", teamId).maybeSingle();
      if (error) return null;
      return (data as { default_agent_id?: string | null } | null)?.default_agent_id ?? null;
    },
  });
}

const failure = (e: { message?: string } | null | undefined, fallback: string) => new Error(e?.message || fallback);

export function useSetTeamDefaultAgent(teamId: string | null, orgUuid: string) {
  const db = useSupabase();
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (agentId: string) => {
      if (!db || !teamId) throw new Error("Missing team");
      const { error } = await db.from("app_phone_team_settings").upsert({ team_id: teamId, org_uuid: orgUuid, default_agent_id: agentId }, { onConflict: "team_id" });
      if (error) throw failure(error, "Missing team");
    },
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: teamDefaultAgentKey(teamId ?? "") });
      void queryClient.invalidateQueries({ queryKey: ["user-recording-agent"] });
    },
  });
}

export function useAgentMutations(orgUuid: string, userId: string) {
  const db = useSupabase();
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const invalidateLists = () => queryClient.invalidateQueries({ queryKey: queryKeys.phoneAgents.list(orgUuid, userId) });
  const signedIn = () => {
    if (!db || !orgUuid || !userId) throw new Error(t("logic.hooks.phone.notSignedIn"));
    return db;
  };
  const create = useMutation({
    mutationFn: async (v: { title: string; description?: string | null; form?: PhoneAgentForm; teamId?: string | null }) => {
      const { data, error } = await signedIn()
        .from("library")
        .insert({
          title: v.title,
          description: v.description ?? null,
          app: "phone",
          user_id: userId,
          org_uuid: orgUuid,
          team_id: v.teamId ?? null,
          prompt: buildPhonePrompt(v.form ?? EMPTY_PHONE_AGENT_FORM),
          shared: false,
          editable: true,
          type: "prompt",
        })
        .select(LIBRARY_SELECT)
        .single();
      if (error || !data) throw failure(error, t("logic.hooks.phone.failedCreateAgent"));
      return data as PhoneAgent;
    },
    onSuccess: (row) => {
      void invalidateLists();
      queryClient.setQueryData(queryKeys.phoneAgents.detail(row.id), row);
    },
  });
  const update = useMutation({
    mutationFn: async (v: { agentId: string; title?: string; description?: string | null; form?: PhoneAgentForm }) => {
      const fields: Record<string, unknown> = {};
      if (v.title !== undefined) fields.title = v.title;
      if (v.description !== undefined) fields.description = v.description;
      if (v.form !== undefined) fields.prompt = buildPhonePrompt(v.form);
      const { data, error } = await signedIn().from("library").update(fields).eq("id", v.agentId).select(LIBRARY_SELECT).single();
      if (error || !data) throw failure(error, t("logic.hooks.phone.failedUpdateAgent"));
      return data as PhoneAgent;
    },
    onSuccess: (row) => {
      queryClient.setQueryData(queryKeys.phoneAgents.detail(row.id), row);
      void invalidateLists();
    },
  });
  const remove = useMutation({
    mutationFn: async (agentId: string) => {
      const { error } = await signedIn().from("library").delete().eq("id", agentId);
      if (error) throw failure(error, "Failed to delete agent");
      return agentId;
    },
    onSuccess: (agentId) => {
      queryClient.removeQueries({ queryKey: queryKeys.phoneAgents.detail(agentId) });
      void invalidateLists();
    },
  });
  return { create, update, remove };
}

/** Shares a document with the team of its agent; failures are ignored. */
export async function linkDocToAgentTeam(db: Db, docId: string, agentId: string): Promise<void> {
  try {
    const agent = await db.from("library").select("team_id").eq("id", agentId).maybeSingle();
    const teamId = (agent.data as { team_id?: string | null } | null)?.team_id;
    if (agent.error || !teamId) return;
    const doc = await db.from("app_docs2_files").select("team_ids").eq("id", docId).maybeSingle();
    if (doc.error) return;
    const current = (doc.data as { team_ids?: unknown } | null)?.team_ids;
    const list = Array.isArray(current) ? current.filter((x): x is string => typeof x === "string") : [];
    if (list.includes(teamId)) return;
    await db.from("app_docs2_files").update({ team_ids: [...list, teamId] }).eq("id", docId);
  } catch {
    /* sharing is best effort */
  }
}

export function useAgentDocMutations(agentId: string | null) {
  const db = useSupabase();
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const invalidate = () => queryClient.invalidateQueries({ queryKey: agentDocsKey(agentId) });
  const upload = useMutation({
    mutationFn: async (file: File): Promise<{ docId: string }> => {
      if (!db) throw new Error(t("logic.hooks.phone.notSignedIn"));
      if (!agentId) throw new Error(t("logic.hooks.phone.saveAgentBeforeUpload"));
      const form = new FormData();
      form.append("file", file);
      form.append("origin", "docs");
      const answer = await apiUpload<{ file_id?: string; detail?: unknown }>("/api/halvo/docs/upload", form, UPLOAD_DOC_TIMEOUT_MS);
      const docId = answer?.file_id;
      if (!docId) {
        if (answer?.detail) throw new Error(typeof answer.detail === "string" ? answer.detail : JSON.stringify(answer.detail));
        throw new Error(t("logic.hooks.phone.uploadNoFileId"));
      }
      const last = await db.from("library_phone_docs").select("position").eq("library_id", agentId).order("position", { ascending: false }).limit(1).maybeSingle();
      const top = (last.data as { position?: number } | null)?.position;
      const position = typeof top === "number" ? top + 1 : 0;
      const { error } = await db.from("library_phone_docs").upsert({ library_id: agentId, doc_id: docId, position }, { onConflict: "library_id,doc_id" });
      if (error) throw new Error(t("logic.hooks.phone.attachDocFailed", { error: error.message }));
      await linkDocToAgentTeam(db, docId, agentId);
      return { docId };
    },
    onSuccess: () => void invalidate(),
    onError: (e) => toast.error(readableError(e, t)),
  });
  const detach = useMutation({
    mutationFn: async (docId: string) => {
      if (!db || !agentId) throw new Error(t("logic.hooks.phone.notSignedIn"));
      const { error } = await db.from("library_phone_docs").delete().eq("library_id", agentId).eq("doc_id", docId);
      if (error) throw new Error(error.message);
    },
    onSuccess: () => void invalidate(),
  });
  const reprocess = useMutation({
    mutationFn: (ids: string[]) =>
      Promise.all(ids.map((id) => apiRequest(`/api/halvo/docs/${encodeURIComponent(id)}/reprocess`, { method: "POST", signal: AbortSignal.timeout(REPROCESS_TIMEOUT_MS) }))),
    onError: (e) => toast.error(readableError(e, t)),
    onSettled: () => void queryClient.invalidateQueries({ queryKey: ["agent-docs"] }),
  });
  return { upload, detach, reprocess };
}
