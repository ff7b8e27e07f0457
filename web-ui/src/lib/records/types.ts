// The rows of the hosted database that the phone screens read and write, as the database keeps
// them. Ids are texts; times are ISO 8601 texts in UTC.

export type SessionStatus =
  | "initializing"
  | "in-progress"
  | "completed"
  | "no-answer"
  | "busy"
  | "failed"
  | "canceled";

/** Statuses of a call that has not finished; such rows never show in a history. */
export const UNFINISHED_STATUSES = ["initializing", "in-progress"] as const;

/** "outbound" is always the operator, "inbound" the other party. */
export type Track = "outbound" | "inbound";

/** One utterance as a session row stores it and as the call analysis receives it. */
export interface TranscriptItem {
  text: string;
  track: Track;
  timestamp: string;
}

export interface ForbiddenTrigger {
  expression: string;
  detected_at: string;
}

export interface AiMessage {
  role: "user" | "assistant";
  content: string;
  timestamp: string;
}

/** `app_phone_sessions`: one row per call. */
export interface PhoneSession {
  id: string;
  call_sid: string;
  user_id: string;
  org_uuid: string;
  team_id: string | null;
  agent_id: string | null;
  status: SessionStatus | string;
  direction: "inbound" | "outbound" | string;
  from_number: string | null;
  to_number: string | null;
  started_at: string | null;
  created_at: string;
  duration: number | null;
  transcription: TranscriptItem[] | null;
  speech_analytics: Record<string, unknown> | null;
  summary: string | null;
  ai_conversation: AiMessage[] | null;
  forbidden_triggers: ForbiddenTrigger[] | null;
  current_step_index: number | null;
  analysis: unknown;
  price: number | string | null;
  price_unit: string | null;
  recording_sid: string | null;
  recording_storage_path: string | null;
  recording_status: string | null;
}

/** The row a recording made here inserts when its capture has started. */
export type NewPhoneSession = Pick<PhoneSession, "id" | "call_sid" | "user_id" | "org_uuid" | "team_id" | "agent_id"> & {
  status: "in-progress";
  direction: "outbound";
  from_number: "";
  to_number: "";
  started_at: string;
  transcription: TranscriptItem[];
};

/** `app_phone_team_settings`: at most one row per team. */
export interface PhoneTeamSettings {
  team_id: string;
  org_uuid: string;
  default_agent_id: string | null;
  forbidden_expressions: string[] | null;
  transcript_operator_only: boolean | null;
  phone_number: string | null;
  phone_number_friendly_name: string | null;
  updated_at: string;
}

export type TeamRole = "owner" | "admin" | "member" | string;

/** `teams`. */
export interface Team {
  id: string;
  name: string;
  color: string | null;
  description: string | null;
  account_id: string;
  type: string;
}

/** `team_members`. */
export interface TeamMember {
  team_id: string;
  account_id: string;
  role: TeamRole | null;
  created_at: string;
}

/** `accounts`, the columns the phone screens read. */
export interface Account {
  id: string;
  name: string | null;
  email: string | null;
  is_personal_account: boolean;
}

/** `accounts_memberships`, the columns the phone screens read. */
export interface AccountMembership {
  account_id: string;
  user_id: string;
  account_role: string | null;
}

/** One of the user's phone teams in the current organisation. */
export interface PhoneTeam {
  id: string;
  name: string;
  color: string | null;
  phone_number: string | null;
  phone_number_friendly_name: string | null;
  role: TeamRole;
}
