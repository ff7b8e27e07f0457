// The read side of phone agents and team phone settings that the console and the dashboard use:
// one agent, its documents, the agent a new recording uses, a team's admin settings.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { queryKeys } from "@/lib/api/query";
import { useSupabase } from "@/lib/api/supabase";

export const AGENT_STALE_MS = 30_000;
export const AGENT_DOCS_STALE_MS = 300_000;
export const AGENT_DOCS_POLL_MS = 3_000;

/** Every read of `library` selects this one list. */
export const LIBRARY_SELECT =
  "id, title, description, prompt, app, user_id, org_uuid, team_id, shared, editable, icon, color, doc_id, created_at, updated_at";

export interface PhoneAgent {
  id: string;
  title: string | null;
  description: string | null;
  prompt: unknown;
  app: string;
  user_id: string;
  org_uuid: string;
  team_id: string | null;
  shared: boolean | null;
  editable: boolean | null;
  icon: string | null;
  color: string | null;
  doc_id: string | null;
  created_at: string;
  updated_at: string;
}

export function usePhoneAgent(agentId: string | null | undefined) {
  const client = useSupabase();
  return useQuery({
    queryKey: queryKeys.phoneAgents.detail(agentId ?? ""),
    enabled: !!client && !!agentId,
    staleTime: AGENT_STALE_MS,
    queryFn: async (): Promise<PhoneAgent | null> => {
      const { data, error } = await client!.from("library").select(LIBRARY_SELECT).eq("id", agentId!).maybeSingle();
      if (error) return null;
      return (data as PhoneAgent | null) ?? null;
    },
  });
}

// ---- documents of an agent

export interface DocStatus {
  step: string;
  status: string;
  progress: number;
  message: string;
}

export interface AgentDoc {
  id: string;
  title: string | null;
  file_type: string;
  filename: string | null;
  size: number | null;
  num_pages: number | null;
  position: number;
  status: DocStatus | null;
  isProcessing: boolean;
  isFailed: boolean;
}

/** A stored processing status; anything but an object with a text `status` is none. */
export function parseDocStatus(v: unknown): DocStatus | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.status !== "string") return null;
  return {
    step: typeof o.step === "string" ? o.step : "",
    status: o.status,
    progress: typeof o.progress === "number" ? o.progress : 0,
    message: typeof o.message === "string" ? o.message : "",
  };
}

export function docState(status: DocStatus | null): { isProcessing: boolean; isFailed: boolean } {
  if (!status) return { isProcessing: false, isFailed: false };
  if (status.status === "failed") return { isProcessing: false, isFailed: true };
  const ready = status.step === "version_check" && status.status === "completed";
  return { isProcessing: !ready, isFailed: false };
}

interface DocLinkRow {
  doc_id: string;
  position: number | null;
  doc: {
    id: string;
    title: string | null;
    file_type: string | null;
    filename: string | null;
    size: number | null;
    num_pages: number | null;
    status: unknown;
  } | null;
}

export function agentDocsOf(rows: readonly DocLinkRow[]): AgentDoc[] {
  const out: AgentDoc[] = [];
  rows.forEach((r, i) => {
    const d = r.doc;
    if (!d) return;
    const status = parseDocStatus(d.status);
    out.push({
      id: d.id,
      title: d.title,
      file_type: d.file_type || "pdf",
      filename: d.filename,
      size: d.size,
      num_pages: d.num_pages,
      position: typeof r.position === "number" ? r.position : i,
      status,
      ...docState(status),
    });
  });
  return out.sort((a, b) => a.position - b.position);
}

export const agentDocsKey = (agentId: string | null | undefined) => ["agent-docs", agentId] as const;

export function useAgentDocs(agentId: string | null | undefined) {
  const client = useSupabase();
  return useQuery({
    queryKey: agentDocsKey(agentId),
    enabled: !!client && !!agentId,
    staleTime: AGENT_DOCS_STALE_MS,
    queryFn: async (): Promise<AgentDoc[]> => {
      const { data, error } = await client!
        .from("library_phone_docs")
        .select("doc_id, position, doc:app_docs2_files!doc_id(id, title, file_type, filename, size, num_pages, status)")
        .eq("library_id", agentId!)
        .order("position", { ascending: true });
      if (error) return [];
      return agentDocsOf((data ?? []) as unknown as DocLinkRow[]);
    },
    refetchInterval: (q) => {
      const docs = q.state.data;
      return docs && docs.length > 0 && docs.some((d) => d.isProcessing || d.isFailed) ? AGENT_DOCS_POLL_MS : false;
    },
  });
}

// ---- the agent a new recording uses

interface TeamSettingsRow {
  team_id: string;
  default_agent_id: string | null;
  updated_at: string | null;
}

/** The selected team's default agent, else the first (newest) team row that has one. */
export function pickRecordingAgent(rows: readonly TeamSettingsRow[], selectedTeamId: string | null | undefined): string | null {
  const selected = selectedTeamId ? rows.find((r) => r.team_id === selectedTeamId) : undefined;
  if (selected?.default_agent_id) return selected.default_agent_id;
  return rows.find((r) => r.default_agent_id)?.default_agent_id ?? null;
}

export async function readRecordingAgentId(
  client: SupabaseClient,
  userId: string,
  orgUuid: string,
  selectedTeamId: string | null | undefined,
): Promise<string | null> {
  const members = await client.from("team_members").select("team_id, team:teams!team_id(id, account_id)").eq("account_id", userId);
  if (members.error) return null;
  const teamIds = ((members.data ?? []) as unknown as Array<{ team: { id: string; account_id: string } | null }>)
    .filter((m) => m.team && m.team.account_id === orgUuid)
    .map((m) => m.team!.id);
  if (teamIds.length === 0) return null;
  const settings = await client
    .from("app_phone_team_settings")
    .select("team_id, default_agent_id, updated_at")
    .in("team_id", teamIds)
    .order("updated_at", { ascending: false });
  if (settings.error) return null;
  return pickRecordingAgent((settings.data ?? []) as TeamSettingsRow[], selectedTeamId);
}

function recordingAgentQuery(
  client: SupabaseClient | null,
  userId: string | null | undefined,
  orgUuid: string | null | undefined,
  selectedTeamId: string | null | undefined,
) {
  return {
    queryKey: ["user-recording-agent", userId, orgUuid, selectedTeamId ?? null],
    enabled: !!client && !!userId && !!orgUuid,
    staleTime: AGENT_STALE_MS,
    queryFn: () => readRecordingAgentId(client!, userId!, orgUuid!, selectedTeamId),
  };
}

/**
 * The recording agent, read as soon as the screen shows, and a function that answers it once
 * its read has settled: a call started while the read is still on its way waits for it (shares
 * it) instead of starting without its script. Null when it cannot be read.
 */
export function useSettledRecordingAgentId(
  userId: string | null | undefined,
  orgUuid: string | null | undefined,
  selectedTeamId: string | null | undefined,
) {
  const client = useSupabase();
  const queryClient = useQueryClient();
  useQuery(recordingAgentQuery(client, userId, orgUuid, selectedTeamId));
  return useCallback(async (): Promise<string | null> => {
    const query = recordingAgentQuery(client, userId, orgUuid, selectedTeamId);
    if (!query.enabled) return null;
    try {
      return await queryClient.fetchQuery(query);
    } catch {
      return null;
    }
  }, [client, queryClient, userId, orgUuid, selectedTeamId]);
}

// ---- a team's admin settings

export interface TeamAdminSettings {
  transcript_operator_only: boolean;
}

export const DEFAULT_TEAM_ADMIN_SETTINGS: TeamAdminSettings = Object.freeze({ transcript_operator_only: false });

export function usePhoneTeamAdminSettings(teamId: string | null | undefined) {
  const client = useSupabase();
  const query = useQuery({
    queryKey: ["phone-team-admin-settings", teamId],
    enabled: !!client && !!teamId,
    staleTime: AGENT_STALE_MS,
    queryFn: async (): Promise<TeamAdminSettings> => {
      const { data, error } = await client!
        .from("app_phone_team_settings")
        .select("transcript_operator_only")
        .eq("team_id", teamId!)
        .maybeSingle();
      if (error) {
        console.error("[usePhoneTeamAdminSettings]", error);
        return DEFAULT_TEAM_ADMIN_SETTINGS;
      }
      return { transcript_operator_only: (data as { transcript_operator_only?: unknown } | null)?.transcript_operator_only === true };
    },
  });
  return { ...query, data: query.data ?? DEFAULT_TEAM_ADMIN_SETTINGS };
}
