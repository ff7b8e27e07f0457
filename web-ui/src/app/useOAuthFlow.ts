// The sign-in with the account service: inside the shell, the desktop's browser opens the
// authorisation address and the backend gets the result through the `halvo-phone://` deep link
// (or its own callback page, which the status poll notices); in a plain browser, a popup.
import { useCallback, useEffect, useRef } from "react";
import { apiRequest, getApiUrl } from "@/lib/api/client";
import type { AuthStatus } from "@/lib/api/account";
import { isDesktopShell, openUrl, subscribe, type Unlisten } from "@/lib/desktop/bridge";
import { FLOW_LIMIT_MS, FLOW_TIMED_OUT, POLL_MS, POPUP_CHECK_MS, POPUP_CLOSE_GRACE_MS } from "./oauthLimits";

export { FLOW_LIMIT_MS, FLOW_TIMED_OUT, POLL_MS, POPUP_CHECK_MS, POPUP_CLOSE_GRACE_MS } from "./oauthLimits";

/** Why a sign-in did not start or did not finish: the backend's refusal, or the flow's time-out. */
export interface SignInRefusal {
  error?: string;
  error_code?: string;
  host?: string;
  reason?: string;
}

export interface OAuthFlowOptions {
  path: string;
  name: string;
  messageType: string;
  onComplete: () => void;
  onError?: (e?: unknown) => void;
  /** Another way the flow may be told it is done (never called back inside the shell). */
  extraCompletion?: (listener: (p: unknown) => void) => Unlisten;
}

/** The query of a deep link with format=json set, for the backend's callback route. */
export function callbackQuery(deepLink: string): string {
  const q = deepLink.indexOf("?");
  const params = new URLSearchParams(q >= 0 ? deepLink.slice(q + 1) : "");
  params.set("format", "json");
  return params.toString();
}

export function useOAuthFlow(options: OAuthFlowOptions) {
  const opts = useRef(options);
  opts.current = options;
  const done = useRef(false);
  const poll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const unlisten = useRef<Unlisten | undefined>(undefined);
  const popupCleanup = useRef<(() => void) | undefined>(undefined);

  const stopPoll = () => {
    clearInterval(poll.current);
    poll.current = undefined;
  };
  const stopListening = () => {
    unlisten.current?.();
    unlisten.current = undefined;
  };
  const finish = () => {
    done.current = true;
    stopPoll();
    stopListening();
    opts.current.onComplete();
  };

  useEffect(() => {
    const stopExtra = options.extraCompletion?.(() => {
      if (!done.current) finish();
    });
    return () => {
      stopPoll();
      stopListening();
      popupCleanup.current?.();
      stopExtra?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const openInShell = useCallback(async () => {
    const { path } = opts.current;
    try {
      const answer = await apiRequest<SignInRefusal & { url?: string }>(path, { headers: { Accept: "application/json" } });
      if (answer.error || !answer.url) {
        opts.current.onError?.(answer);
        return;
      }
      await openUrl(answer.url);
    } catch {
      try {
        await openUrl(`${getApiUrl()}${path}`);
      } catch {
        /* nothing more to try */
      }
    }
    unlisten.current = subscribe<string>("deep-link-auth-callback", (link) => {
      if (done.current) return;
      console.log("[VEXO][oauth] deep-link received, forwarding to backend");
      void (async () => {
        try {
          const res = await fetch(`${getApiUrl()}/api/halvo/callback?${callbackQuery(String(link))}`);
          let body: { success?: boolean } = {};
          try {
            body = (await res.json()) as { success?: boolean };
          } catch {
            body = {};
          }
          if (body.success === true) {
            if (done.current) return;
            console.log("[VEXO][oauth] callback applied, tokens stored");
            finish();
          } else {
            console.error("[VEXO][oauth] /api/halvo/callback failed:", res.status, body);
          }
        } catch (e) {
          console.error("[VEXO][oauth] deep-link handler threw:", e);
        }
      })();
    });
    const started = Date.now();
    poll.current = setInterval(() => {
      if (done.current) {
        stopPoll();
        return;
      }
      if (Date.now() - started > FLOW_LIMIT_MS) {
        stopPoll();
        stopListening();
        opts.current.onError?.({ error_code: FLOW_TIMED_OUT } satisfies SignInRefusal);
        return;
      }
      void apiRequest<AuthStatus>("/api/halvo/status").then(
        (s) => {
          if (s.authenticated && s.has_supabase_token !== false && !done.current) finish();
        },
        () => {},
      );
    }, POLL_MS);
  }, []);

  const openInBrowser = useCallback(() => {
    const { path, name, messageType } = opts.current;
    const w = 500;
    const h = 700;
    const left = window.screenX + (window.outerWidth - w) / 2;
    const top = window.screenY + (window.outerHeight - h) / 2;
    const popup = window.open(`${getApiUrl()}${path}`, name, `width=${w},height=${h},left=${left},top=${top}`);
    let finished = false;
    const end = (success: boolean) => {
      if (finished) return;
      finished = true;
      cleanup();
      done.current = true;
      try {
        popup?.close();
      } catch {
        /* closed */
      }
      if (success) opts.current.onComplete();
      else opts.current.onError?.();
    };
    const onMessage = (e: MessageEvent) => {
      const data = e.data as { type?: unknown; success?: unknown } | null;
      if (data && data.type === messageType) end(data.success !== false);
    };
    const check = setInterval(() => {
      if (popup && !popup.closed) return;
      clearInterval(check);
      setTimeout(() => end(true), POPUP_CLOSE_GRACE_MS);
    }, POPUP_CHECK_MS);
    const cleanup = () => {
      window.removeEventListener("message", onMessage);
      clearInterval(check);
    };
    popupCleanup.current = cleanup;
    window.addEventListener("message", onMessage);
  }, []);

  const open = useCallback(() => {
    done.current = false;
    stopPoll();
    stopListening();
    popupCleanup.current?.();
    if (isDesktopShell()) void openInShell();
    else openInBrowser();
  }, [openInShell, openInBrowser]);

  return { open };
}
