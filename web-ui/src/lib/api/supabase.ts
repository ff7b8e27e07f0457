// The hosted-database client of the signed-in user: built from the backend's cloud
// credentials, it sends the backend's current database token as its bearer on every request
// and for real-time, keeps no session of its own and refreshes nothing. A new token gives a new
// client. The library is loaded on first use, so pages that never reach the cloud database do
// not pay for it.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useEffect, useState } from "react";
import { useSupabaseConfig, type SupabaseConfig } from "./account";

export interface CloudCredentials {
  url: string;
  anonKey: string;
  accessToken: string;
}

/** The three values a client needs, or null while one of them is missing. */
export function credentialsOf(config: SupabaseConfig | undefined): CloudCredentials | null {
  const url = config?.supabase_url ?? "";
  const anonKey = config?.anon_key ?? "";
  const accessToken = config?.access_token ?? "";
  if (!url || !anonKey || !accessToken) return null;
  return { url, anonKey, accessToken };
}

export async function createCloudClient(c: CloudCredentials): Promise<SupabaseClient> {
  const { createClient } = await import("@supabase/supabase-js");
  // The token comes from the client's own callback, so that the realtime channels, which ask it
  // again after joining and at every heartbeat, keep the user's token instead of falling back to
  // the anonymous key (under which the user's rows never reach them).
  const client = createClient(c.url, c.anonKey, {
    accessToken: async () => c.accessToken,
    global: { headers: { Authorization: `Bearer ${c.accessToken}` } },
  });
  client.realtime.setAuth(c.accessToken);
  return client;
}

/** The client for the current credentials; null until they are complete (and while it loads). */
export function useSupabase(): SupabaseClient | null {
  const { data } = useSupabaseConfig();
  const creds = credentialsOf(data);
  const url = creds?.url;
  const anonKey = creds?.anonKey;
  const accessToken = creds?.accessToken;
  const [client, setClient] = useState<{ key: string; client: SupabaseClient } | null>(null);
  const key = url && anonKey && accessToken ? `${url}\n${anonKey}\n${accessToken}` : "";
  useEffect(() => {
    if (!key) return;
    let live = true;
    void createCloudClient({ url: url!, anonKey: anonKey!, accessToken: accessToken! }).then((c) => {
      if (live) setClient({ key, client: c });
    });
    return () => {
      live = false;
    };
  }, [key, url, anonKey, accessToken]);
  return client && client.key === key ? client.client : null;
}
