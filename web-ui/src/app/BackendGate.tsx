// The gate before every page: the backend must answer GET / first. While it starts, the
// splash; when it never answers, a failure screen with the shell's start-up error; once it
// answered, a health watch that shows "Reconnecting..." when later checks fail.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { SplashScreen } from "@/components/SplashScreen";
import { Button } from "@/components/ui/button";
import { signOutAndReload } from "@/lib/api/account";
import { getApiUrl } from "@/lib/api/client";
import { isDesktopShell, subscribe } from "@/lib/desktop/bridge";
import { desktopAPI } from "@/lib/desktop/desktop-api";

export const PROBE_ATTEMPTS = 120;
export const PROBE_TIMEOUT_MS = 2_000;
export const PROBE_PAUSE_MS = 500;
export const HEALTH_INTERVAL_MS = 15_000;
export const HEALTH_TIMEOUT_MS = 8_000;
export const HEALTH_RETRY_MS = 1_500;
export const PILL_AFTER = 2;
export const OVERLAY_AFTER = 4;
export { SIGN_OUT_WAIT_MS } from "@/lib/api/account";

const sleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

/** One GET / with a time-out: true for a success status. */
async function answers(timeoutMs: number): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const res = await fetch(`${getApiUrl()}/`, { signal: controller.signal });
    return res.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function Spinner() {
  return <span className="inline-block size-4 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden />;
}

function FailureScreen({ error, onRetry }: { error: string | null; onRetry: () => void }) {
  const queryClient = useQueryClient();
  const [signingOut, setSigningOut] = useState(false);
  const onSignOut = async () => {
    setSigningOut(true);
    await signOutAndReload(queryClient);
  };
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-background p-6">
      <div className="flex max-w-xl flex-col items-center gap-4 text-center">
        <p className="text-base text-foreground">The service failed to start. Please restart the application.</p>
        {error ? (
          <pre data-testid="startup-error" className="max-h-64 w-full overflow-auto rounded-md bg-muted p-3 text-left font-mono text-xs text-red-500">
            {error}
          </pre>
        ) : null}
        <div className="flex gap-2">
          <Button onClick={onRetry}>Retry</Button>
          <Button variant="outline" disabled={signingOut} onClick={() => void onSignOut()}>
            Sign out
          </Button>
        </div>
      </div>
    </div>
  );
}

export function BackendGate({ children }: { children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [failed, setFailed] = useState(false);
  const [startupError, setStartupError] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const failures = useRef(0);
  const [pill, setPill] = useState(false);
  const [overlay, setOverlay] = useState(false);

  // Start-up probing, again after each Retry.
  useEffect(() => {
    if (ready) return;
    let live = true;
    void (async () => {
      for (let attempt = 0; attempt < PROBE_ATTEMPTS && live; attempt++) {
        if (await answers(PROBE_TIMEOUT_MS)) {
          if (live) setReady(true);
          return;
        }
        if (!live) return;
        await sleep(PROBE_PAUSE_MS);
      }
      if (!live) return;
      setFailed(true);
      if (!isDesktopShell()) return;
      try {
        const text = await desktopAPI.readBackendStartupError();
        if (live && text) setStartupError(text);
      } catch {
        /* no text */
      }
    })();
    return () => {
      live = false;
    };
  }, [generation, ready]);

  const check = useCallback(async () => {
    let ok = await answers(HEALTH_TIMEOUT_MS);
    if (!ok) {
      await sleep(HEALTH_RETRY_MS);
      ok = await answers(HEALTH_TIMEOUT_MS);
    }
    if (ok) {
      failures.current = 0;
      setPill(false);
      setOverlay(false);
      return;
    }
    failures.current += 1;
    if (failures.current >= PILL_AFTER) setPill(true);
    if (failures.current >= OVERLAY_AFTER) setOverlay(true);
  }, []);

  // Health watch once ready.
  useEffect(() => {
    if (!ready) return;
    const timer = setInterval(() => void check(), HEALTH_INTERVAL_MS);
    const stop = isDesktopShell() ? subscribe("backend-restarted", () => void check()) : () => {};
    return () => {
      clearInterval(timer);
      stop();
    };
  }, [ready, check]);

  if (!ready) {
    if (failed)
      return (
        <FailureScreen
          error={startupError}
          onRetry={() => {
            setFailed(false);
            setStartupError(null);
            setGeneration((g) => g + 1);
          }}
        />
      );
    return <SplashScreen />;
  }
  return (
    <>
      {children}
      {overlay ? (
        <div data-testid="reconnecting-overlay" className="fixed inset-0 z-[200] flex items-center justify-center gap-2 bg-background/60 text-foreground backdrop-blur-sm">
          <Spinner />
          <span>Reconnecting...</span>
        </div>
      ) : pill ? (
        <div data-testid="reconnecting-pill" className="fixed right-4 top-4 z-[150] flex items-center gap-2 rounded-full border border-border bg-card px-3 py-1 text-xs text-card-foreground shadow">
          <Spinner />
          <span>Reconnecting...</span>
        </div>
      ) : null}
    </>
  );
}
