// The cached-query layer the views share: its defaults and the table of keys.
import { QueryClient } from "@tanstack/react-query";

export const queryKeys = {
  settings: ["settings"] as const,
  health: ["health"] as const,
  tasks: ["tasks"] as const,
  memory: {
    all: ["memory"] as const,
    category: (category: string) => ["memory", category] as const,
  },
  conversations: {
    all: ["conversations"] as const,
    detail: (id: string) => ["conversations", id] as const,
  },
  contacts: ["halvo-contacts"] as const,
  docs: { all: ["halvo-docs"] as const },
  integrations: ["halvo-integrations"] as const,
  organisation: ["halvo-organisation"] as const,
  organisations: ["halvo-organisations"] as const,
  profile: ["halvo-profile"] as const,
  credits: ["halvo-credits"] as const,
  accountMemory: ["account-memory"] as const,
  workerMemory: { all: ["worker-memory"] as const },
  auth: {
    status: ["halvo-auth", "status"] as const,
    mfa: ["halvo-auth", "mfa"] as const,
  },
  supabaseConfig: ["halvo-supabase-config"] as const,
  phoneAgents: {
    list: (orgUuid: string, userId: string) => ["phone-agents", "list", orgUuid, userId] as const,
    detail: (id: string) => ["phone-agents", "detail", id] as const,
    selected: (orgUuid: string, userId: string) => ["phone-agents", "selected", orgUuid, userId] as const,
  },
  learnedSkills: ["learned-skills"] as const,
  contexts: {
    all: ["contexts"] as const,
    detail: (id: string) => ["contexts", id] as const,
    forConversation: (id: string) => ["contexts", "for-conversation", id] as const,
  },
};

/** Answers stay fresh for 10 s, a failed load is retried twice, focus does not refetch. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 10_000, retry: 2, refetchOnWindowFocus: false },
    },
  });
}
