// Who is signed in, which organisation is active, the cloud database's credentials, the
// backend's settings and health, the theme, and the sign-out: the cached queries every screen
// reads.
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { clearWebviewStorageOrWarn } from "../desktop/session";
import { emitAuthStatusChanged } from "../desktop/desktop-api";
import { ApiError, apiRequest } from "./client";
import { queryKeys } from "./query";
import { useSettings, type Settings } from "./settings";

export interface AuthStatus {
  configured?: boolean;
  authenticated?: boolean;
  has_supabase_token?: boolean;
  user_id?: string | null;
  username?: string | null;
  email?: string | null;
  orbek_chat_url?: string | null;
  halvo_web_url?: string | null;
}

export interface Organisation {
  id: string;
  name?: string | null;
  slug?: string | null;
  picture_url?: string | null;
  role?: string | null;
  primary_owner_user_id?: string | null;
  theme?: { primary?: string; primaryForeground?: string } | null;
}

export interface OrganisationAnswer {
  organisation: Organisation | null;
  connected: boolean;
}

export interface SupabaseConfig {
  supabase_url?: string | null;
  anon_key?: string | null;
  access_token?: string | null;
  account_id?: string | null;
}

export interface Health {
  service?: string;
  version?: string;
  status?: string;
  time?: string;
}

export const STATUS_HIDDEN_LIMIT_MS = 60_000;
export const CONFIG_HIDDEN_LIMIT_MS = 300_000;

/** Invalidates `key` when the page comes back after more than `limitMs` hidden. */
export function useVisibilityRefresh(key: readonly unknown[], limitMs: number) {
  const queryClient = useQueryClient();
  const hiddenAt = useRef<number | undefined>(undefined);
  const keyText = JSON.stringify(key);
  useEffect(() => {
    const onChange = () => {
      if (document.visibilityState === "hidden") {
        hiddenAt.current = Date.now();
        return;
      }
      const since = hiddenAt.current;
      hiddenAt.current = undefined;
      if (since !== undefined && Date.now() - since > limitMs) {
        void queryClient.invalidateQueries({ queryKey: JSON.parse(keyText) as unknown[] });
      }
    };
    document.addEventListener("visibilitychange", onChange);
    return () => document.removeEventListener("visibilitychange", onChange);
  }, [queryClient, keyText, limitMs]);
}

export function useHalvoAuthStatus() {
  useVisibilityRefresh(queryKeys.auth.status, STATUS_HIDDEN_LIMIT_MS);
  return useQuery({
    queryKey: queryKeys.auth.status,
    queryFn: () => apiRequest<AuthStatus>("/api/halvo/status"),
    staleTime: 30_000,
    refetchInterval: 120_000,
  });
}

export function useHalvoOrganisation() {
  return useQuery({
    queryKey: queryKeys.organisation,
    queryFn: () => apiRequest<OrganisationAnswer>("/api/halvo/organisation"),
    staleTime: 30_000,
  });
}

const refusedAuth = (e: unknown) => e instanceof ApiError && (e.status === 401 || e.status === 403);

export function useSupabaseConfig() {
  useVisibilityRefresh(queryKeys.supabaseConfig, CONFIG_HIDDEN_LIMIT_MS);
  return useQuery({
    queryKey: queryKeys.supabaseConfig,
    queryFn: () => apiRequest<SupabaseConfig>("/api/halvo/supabase-config"),
    staleTime: 60_000,
    refetchInterval: 300_000,
    retry: (count, e) => !refusedAuth(e) && count < 2,
  });
}

export function useUpdateSettings() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (patch: Partial<Settings>) =>
      apiRequest<Settings>("/settings", { method: "PATCH", body: JSON.stringify(patch) }),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: queryKeys.settings }),
  });
}

export function useBackendHealth() {
  return useQuery({
    queryKey: queryKeys.health,
    queryFn: () => apiRequest<Health>("/"),
    refetchInterval: 15_000,
    retry: 2,
  });
}

/** POST /api/halvo/disconnect, then the shell's storage clearing; the status is fetched again
 * (when there is a query cache to hold it) and the other windows are told. */
export async function signOut(queryClient?: QueryClient): Promise<void> {
  await apiRequest("/api/halvo/disconnect", { method: "POST" });
  await clearWebviewStorageOrWarn();
  await queryClient?.refetchQueries({ queryKey: queryKeys.auth.status });
  await emitAuthStatusChanged();
}

/** How long a way-out screen's "Sign out" waits for the sign-out before it reloads anyway. */
export const SIGN_OUT_WAIT_MS = 6_000;

/** The sign-out of a screen that offers a way out: it ends or `SIGN_OUT_WAIT_MS` passes, then
 * the page starts again (on the sign-in screen once the session is gone). */
export async function signOutAndReload(queryClient?: QueryClient): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const waited = new Promise<void>((ok) => (timer = setTimeout(ok, SIGN_OUT_WAIT_MS)));
  await Promise.race([signOut(queryClient).catch(() => {}), waited]);
  clearTimeout(timer);
  window.location.reload();
}

export function useHalvoDisconnect() {
  const queryClient = useQueryClient();
  return useMutation({ mutationFn: () => signOut(queryClient) });
}

// ---- theme

export type Theme = "light" | "dark" | "system" | string;

const darkQuery = () =>
  typeof window !== "undefined" && window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : undefined;

/** Draws a theme: "system" follows the desktop's preference, "dark" sets the class dark. */
export function applyTheme(theme: Theme): void {
  const resolved = theme === "system" ? (darkQuery()?.matches ? "dark" : "light") : theme;
  document.documentElement.classList.toggle("dark", resolved === "dark");
}

export function useTheme(): { theme: Theme; setTheme: (t: Theme) => void } {
  const { data } = useSettings();
  const update = useUpdateSettings();
  const theme: Theme = typeof data?.theme === "string" && data.theme ? data.theme : "light";
  useEffect(() => {
    applyTheme(theme);
    if (theme !== "system") return;
    const mq = darkQuery();
    if (!mq) return;
    const onChange = () => applyTheme("system");
    mq.addEventListener("change", onChange);
    return () => mq.removeEventListener("change", onChange);
  }, [theme]);
  return {
    theme,
    setTheme: (t: Theme) => {
      applyTheme(t);
      update.mutate({ theme: t });
    },
  };
}
