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
import { FLOW_TIMED_OUT, useOAuthFlow, type SignInRefusal } from "./useOAuthFlow";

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

/** The host of the account service's address, as a person reads it. */
function hostOf(url: string | null | undefined): string {
  try {
    return url ? new URL(url).host : "";
  } catch {
    return url ?? "";
  }
}

/** The line a failed sign-in shows, in the interface's language. */
export function signInFailureText(e: unknown, webUrl: string | null | undefined, t: (key: string, values?: Record<string, unknown>) => string): string {
  const refusal = (e && typeof e === "object" ? e : {}) as SignInRefusal;
  if (refusal.error_code === "cloud_unreachable") {
    return t("auth.cloudUnreachable", { host: refusal.host || hostOf(webUrl), reason: refusal.reason ?? "" });
  }
  if (refusal.error_code === FLOW_TIMED_OUT) {
    return t("auth.cloudUnreachable", { host: hostOf(webUrl), reason: t("auth.flowTimedOut") });
  }
  return refusal.error || (typeof e === "string" && e) || t("auth.signInFailed");
}

function Spinner() {
  return <span className="inline-block size-4 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden />;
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
  const [signingIn, setSigningIn] = useState(false);
  const [signInFailure, setSignInFailure] = useState<string | null>(null);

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
    setSigningIn(false);
    setSignInFailure(null);
    recoveryTried.current = false;
    clearTimeout(failTimer.current);
    setRecovery("idle");
    void queryClient.invalidateQueries({ queryKey: queryKeys.auth.status });
    void queryClient.invalidateQueries({ queryKey: queryKeys.auth.mfa });
    void emitAuthStatusChanged();
  }, [queryClient]);
  const webUrl = status.data?.halvo_web_url;
  const onError = useCallback(
    (e?: unknown) => {
      setSigningIn(false);
      setSignInFailure(signInFailureText(e, webUrl, t));
    },
    [webUrl, t],
  );
  const { open: openFlow } = useOAuthFlow({
    path: "/api/halvo/authorize",
    name: "halvo_auth",
    messageType: "halvo_auth",
    onComplete,
    onError,
    extraCompletion: desktopAPI.onHalvoAuthComplete,
  });
  const open = useCallback(() => {
    setSigningIn(true);
    setSignInFailure(null);
    openFlow();
  }, [openFlow]);
  const failureLine = signInFailure ? (
    <p role="alert" data-testid="signin-error" className="text-center text-sm text-destructive">
      {signInFailure}
    </p>
  ) : null;

  if (status.isPending || (authenticated && mfa.isPending)) return <SplashScreen />;
  if (incomplete) {
    if (recovery !== "failed") return <SplashScreen />;
    return (
      <AuthCard>
        <p className="text-center text-sm">{t("appShell.authExpired")}</p>
        <Button className="w-full" onClick={open} aria-busy={signingIn}>
          {signingIn ? <Spinner /> : null}
          {t("appShell.reconnect")}
        </Button>
        {failureLine}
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
      <Button className="w-full" onClick={open} aria-busy={signingIn}>
        {signingIn ? <Spinner /> : null}
        {t("auth.signInButton")}
      </Button>
      {signingIn ? (
        <p role="status" data-testid="signin-working" className="text-center text-sm text-muted-foreground">
          {t("auth.signingIn")}
        </p>
      ) : null}
      {failureLine}
    </AuthCard>
  );
}
