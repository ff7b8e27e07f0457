// The sign-in gate: the application only for a signed-in account; otherwise the sign-in
// screen, the session-expired screen or the second-factor screen.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { SplashScreen } from "@/components/SplashScreen";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { useHalvoAuthStatus, useHalvoDisconnect } from "@/lib/api/account";
import { apiRequest, getApiUrl } from "@/lib/api/client";
import { queryKeys } from "@/lib/api/query";
import { subscribe } from "@/lib/desktop/bridge";
import { desktopAPI, emitAuthStatusChanged, WINDOW_EVENTS } from "@/lib/desktop/desktop-api";
import { MfaScreen, type MfaFactor } from "./MfaScreen";
import { useOAuthFlow } from "./useOAuthFlow";

export const RECOVERY_TIMEOUT_MS = 5_000;
export const RECOVERY_FAIL_AFTER_MS = 3_000;

interface MfaStatus {
  needs_mfa?: boolean;
  factors?: MfaFactor[];
}

export function AuthCard({ children }: { children: ReactNode }) {
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-background p-6">
      <div className="flex w-full max-w-sm flex-col items-center gap-5 rounded-lg border border-border bg-card p-8 text-card-foreground shadow-sm">
        <img src="/phone.svg" alt="Halvo" className="h-12 w-auto" />
        {children}
      </div>
    </div>
  );
}

async function forceRefresh(): Promise<{ oauth?: boolean; supabase?: boolean } | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), RECOVERY_TIMEOUT_MS);
  try {
    const res = await fetch(`${getApiUrl()}/api/halvo/force-refresh`, { method: "POST", signal: controller.signal });
    if (!res.ok) return null;
    return (await res.json()) as { oauth?: boolean; supabase?: boolean };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export function AuthGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const status = useHalvoAuthStatus();
  const authenticated = status.data?.authenticated === true;
  const mfa = useQuery({
    queryKey: queryKeys.auth.mfa,
    queryFn: () => apiRequest<MfaStatus>("/api/halvo/mfa-status"),
    enabled: authenticated,
    staleTime: Infinity,
  });
  const [recovery, setRecovery] = useState<"idle" | "recovering" | "failed">("idle");
  const recoveryTried = useRef(false);
  const failTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const disconnect = useHalvoDisconnect();

  const incomplete = authenticated && status.data?.has_supabase_token === false;

  useEffect(() => {
    if (!incomplete || recoveryTried.current) return;
    recoveryTried.current = true;
    setRecovery("recovering");
    void forceRefresh().then((answer) => {
      if (answer && (answer.oauth === true || answer.supabase === true)) {
        void queryClient.invalidateQueries({ queryKey: queryKeys.auth.status });
        void emitAuthStatusChanged();
        failTimer.current = setTimeout(() => setRecovery("failed"), RECOVERY_FAIL_AFTER_MS);
      } else {
        setRecovery("failed");
      }
    });
  }, [incomplete, status.data, queryClient]);
  useEffect(() => () => clearTimeout(failTimer.current), []);

  // Another window signed in or out: every cached answer is checked again.
  useEffect(() => subscribe(WINDOW_EVENTS.authStatusChanged, () => void queryClient.invalidateQueries()), [queryClient]);

  const onComplete = useCallback(() => {
    recoveryTried.current = false;
    clearTimeout(failTimer.current);
    setRecovery("idle");
    void queryClient.invalidateQueries({ queryKey: queryKeys.auth.status });
    void queryClient.invalidateQueries({ queryKey: queryKeys.auth.mfa });
    void emitAuthStatusChanged();
  }, [queryClient]);
  const { open } = useOAuthFlow({
    path: "/api/halvo/authorize",
    name: "halvo_auth",
    messageType: "halvo_auth",
    onComplete,
    extraCompletion: desktopAPI.onHalvoAuthComplete,
  });

  if (status.isPending || (authenticated && mfa.isPending)) return <SplashScreen />;
  if (incomplete) {
    if (recovery !== "failed") return <SplashScreen />;
    return (
      <AuthCard>
        <p className="text-center text-sm">{t("appShell.authExpired")}</p>
        <Button className="w-full" onClick={open}>
          {t("appShell.reconnect")}
        </Button>
        <Button variant="ghost" disabled={disconnect.isPending} onClick={() => disconnect.mutate()}>
          {t("appShell.signOutSwitch")}
        </Button>
      </AuthCard>
    );
  }
  if (authenticated && mfa.data?.needs_mfa) return <MfaScreen factors={mfa.data.factors ?? []} />;
  if (authenticated) return <>{children}</>;
  return (
    <AuthCard>
      <h1 className="text-center text-lg font-semibold">{t("auth.signInTitle")}</h1>
      <Button className="w-full" onClick={open}>
        {t("auth.signInButton")}
      </Button>
    </AuthCard>
  );
}
