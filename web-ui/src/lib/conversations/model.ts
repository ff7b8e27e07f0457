// The conversation list's data: server rows mapped to local conversations, the merge of local
// and server lists, the pruning of stale local ones, derived titles and new ids.

export const DEFAULT_TITLE = "New conversation";
export const TITLE_MAX = 40;
export const LOCAL_GRACE_MS = 30_000;

export interface ServerConversation {
  id: string;
  title?: string | null;
  message_count?: number | null;
  created_at?: string | null;
  updated_at?: string | null;
  summary?: string | null;
  project_id?: string | null;
}

export interface MessagePart {
  type: string;
  text?: string;
  [key: string]: unknown;
}

export interface DisplayMessage {
  id: string;
  role: "user" | "assistant" | "system";
  parts: MessagePart[];
  metadata?: { source?: string; images?: unknown[]; [key: string]: unknown };
}

export interface Conversation {
  id: string;
  title: string;
  messages: DisplayMessage[];
  createdAt: Date;
  updatedAt: Date;
  projectId?: string | null;
  vexoActivated?: boolean;
}

const base36 = (n: number) =>
  Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join("");

export const newConversationId = () => `conv_${Date.now()}_${base36(7)}`;
export const newMessageId = () => `msg_${Date.now()}_${base36(5)}`;

function timeOf(v: unknown): Date {
  if (typeof v === "string") {
    const t = Date.parse(v);
    if (!Number.isNaN(t)) return new Date(t);
  }
  return new Date();
}

/** The rows of GET /conversations; throws when the answer has no list of objects with ids. */
export function mapServerList(answer: unknown): Conversation[] {
  const rows = (answer as { conversations?: unknown } | null)?.conversations;
  if (!Array.isArray(rows)) throw new Error("no conversations list");
  return rows.map((r) => {
    if (!r || typeof r !== "object" || typeof (r as ServerConversation).id !== "string") throw new Error("bad row");
    const row = r as ServerConversation;
    return {
      id: row.id,
      title: row.title ? row.title : DEFAULT_TITLE,
      messages: [],
      createdAt: timeOf(row.created_at),
      updatedAt: timeOf(row.updated_at),
      projectId: row.project_id ?? null,
    };
  });
}

const textOf = (m: DisplayMessage) =>
  m.parts
    .filter((p) => p.type === "text" && typeof p.text === "string")
    .map((p) => p.text as string)
    .join(" ")
    .trim();

const cut = (s: string, max: number) => (s.length > max ? `${s.slice(0, max)}...` : s);

/** The title a list of messages suggests. */
export function deriveTitle(messages: DisplayMessage[]): string {
  const user = messages.find((m) => m.role === "user");
  if (user) {
    const text = textOf(user);
    const images = Array.isArray(user.metadata?.images) ? user.metadata!.images!.length : 0;
    if (images > 0) {
      if (!text) return `📷 ${images === 1 ? "Image" : "Images"}`;
      const prefix = "📷 ";
      return prefix + cut(text, TITLE_MAX - prefix.length);
    }
    return cut(text, TITLE_MAX) || DEFAULT_TITLE;
  }
  const assistant = messages.find((m) => m.role === "assistant");
  if (assistant) {
    const text = textOf(assistant).replace(/[#*_\r\n]/g, " ").trim();
    if (text) return cut(text, TITLE_MAX);
  }
  return DEFAULT_TITLE;
}

/** Local-only conversations first, then the server's, newest first; local messages shown. */
export function mergeConversations(
  server: Conversation[],
  local: Conversation[],
  localMessages: Record<string, DisplayMessage[]>,
): Conversation[] {
  const onServer = new Set(server.map((c) => c.id));
  const shown = [...local.filter((c) => !onServer.has(c.id)), ...server].map((c) => {
    const messages = localMessages[c.id];
    if (!messages || messages.length === 0) return c;
    const title = c.title === DEFAULT_TITLE ? deriveTitle(messages) : c.title;
    return { ...c, messages, title };
  });
  return shown.sort((a, b) => b.updatedAt.getTime() - a.updatedAt.getTime());
}

/** The local conversations worth keeping once the server list has loaded. */
export function pruneLocal(
  server: Conversation[],
  local: Conversation[],
  localMessages: Record<string, DisplayMessage[]>,
  now = Date.now(),
): Conversation[] {
  if (server.length === 0 || local.length === 0) return local;
  const onServer = new Set(server.map((c) => c.id));
  return local.filter(
    (c) => onServer.has(c.id) || now - c.createdAt.getTime() < LOCAL_GRACE_MS || (localMessages[c.id]?.length ?? 0) > 0,
  );
}

/** The text of a voice command as the chat shows it. */
export function formatTranscription(transcription: string): string {
  const lines = transcription.split("\n").filter((l) => l.trim() !== "");
  if (lines.length === 0) return "🎙️ *(parole detectee)*";
  const quoted = lines.map((line) => {
    const m = /^\[(\d{2}:\d{2}(?::\d{2})?)\]\s*(.+)$/.exec(line.trim());
    if (m) return `> 🕐 \`${m[1]}\` — *${m[2]}*`;
    return `> *${line.trim()}*`;
  });
  return ["🎙️ **Parole detectee**", "", ...quoted].join("\n");
}

const ROLES: readonly string[] = ["user", "assistant", "system"];

/**
 * A conversation's stored messages as display messages: parts are kept, a text content becomes
 * one text part, tool results and empty messages are left out; any other shape throws.
 */
export function toDisplayMessages(stored: unknown): DisplayMessage[] {
  if (!Array.isArray(stored)) throw new Error("messages is not a list");
  const out: DisplayMessage[] = [];
  for (const item of stored) {
    if (!item || typeof item !== "object") throw new Error("a message is not an object");
    const m = item as { id?: unknown; role?: unknown; parts?: unknown; content?: unknown; metadata?: unknown };
    if (m.role === "tool") continue;
    if (typeof m.role !== "string" || !ROLES.includes(m.role)) throw new Error(`unknown role ${String(m.role)}`);
    const id = typeof m.id === "string" && m.id !== "" ? m.id : newMessageId();
    const role = m.role as DisplayMessage["role"];
    let parts: MessagePart[];
    if (Array.isArray(m.parts)) {
      if (!m.parts.every((p) => p && typeof p === "object" && typeof (p as MessagePart).type === "string")) {
        throw new Error("a part has no type");
      }
      parts = m.parts as MessagePart[];
    } else if (typeof m.content === "string") {
      parts = m.content === "" ? [] : [{ type: "text", text: m.content }];
    } else if (m.content === null || m.content === undefined) {
      parts = [];
    } else {
      throw new Error("a message has neither parts nor text");
    }
    if (parts.length === 0) continue;
    const metadata = m.metadata && typeof m.metadata === "object" ? (m.metadata as DisplayMessage["metadata"]) : undefined;
    out.push(metadata ? { id, role, parts, metadata } : { id, role, parts });
  }
  return out;
}
