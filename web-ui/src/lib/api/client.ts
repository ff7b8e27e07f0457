// The interface's way to the backend: where it listens, the per-launch token on every request
// to it, the three request operations, the single shared token refresh and the auth-failure
// listeners.
import { getDesktopAPI } from "../desktop/desktop-api";

export const TOKEN_HEADER = "X-Halvo-Zadaz-Token";
export const DEFAULT_BACKEND = "http://127.0.0.1:18741";
const BACKEND_ORIGINS = [DEFAULT_BACKEND, "http://localhost:18741"];

export const REQUEST_TIMEOUT_MS = 30_000;
export const UPLOAD_TIMEOUT_MS = 60_000;
export const REFRESH_TIMEOUT_MS = 5_000;
export const REFRESH_COOLDOWN_MS = 3_000;
export const AUTH_FAILURE_THROTTLE_MS = 2_000;

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

const state: {
  baseUrl?: string;
  token?: string;
  intercepting: boolean;
  originalFetch?: typeof fetch;
  refreshing?: Promise<boolean>;
  refreshEndedAt?: number;
  lastAuthFailureAt?: number;
} = { intercepting: false };
const authFailureListeners = new Set<() => void>();

/** Start-up: reads the backend's address and token from the shell; never fails. */
export async function initBackendAccess(): Promise<void> {
  if (typeof window === "undefined") return;
  const api = getDesktopAPI();
  if (!api || typeof api.getBackendUrl !== "function") return;
  // Both questions at once: each is a round trip to the shell on the page's start path.
  const [url, token] = await Promise.allSettled([
    api.getBackendUrl(),
    typeof api.getBackendToken === "function" ? api.getBackendToken() : Promise.reject(new Error("no token")),
  ]);
  // Unset address: the default is used; no token: requests go without one.
  if (url.status === "fulfilled") state.baseUrl = url.value.replace(/\/+$/, "");
  if (token.status === "fulfilled") state.token = token.value;
  installInterception();
}

export function getApiUrl(): string {
  if (state.baseUrl) return state.baseUrl;
  if (typeof window === "undefined" || getDesktopAPI()?.getBackendUrl) return DEFAULT_BACKEND;
  let host = window.location.hostname;
  if (host === "localhost" || host === "frontend") host = "127.0.0.1";
  return `http://${host}:18741`;
}

export function getBackendToken(): string | undefined {
  return state.token;
}

export function withBackendToken(url: string): string {
  const token = state.token;
  if (!token) return url;
  return `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;
}

export function getEventSocketUrl(): string {
  return `${getApiUrl().replace(/^http/, "ws")}/ws`;
}

function originOf(url: string): string | undefined {
  try {
    return new URL(url, window.location.href).origin;
  } catch {
    return undefined;
  }
}

/** Whether a request goes to our backend: its origin is the backend's, compared exactly. */
function isBackendRequest(url: string): boolean {
  const origin = originOf(url);
  if (!origin) return false;
  const base = state.baseUrl ? originOf(state.baseUrl) : undefined;
  return origin === base || BACKEND_ORIGINS.includes(origin);
}

function installInterception(): void {
  if (state.intercepting) return;
  state.intercepting = true;
  const original = window.fetch.bind(window);
  state.originalFetch = original;
  window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    const token = state.token;
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!token || !isBackendRequest(url)) return original(input, init);
    if (input instanceof Request) {
      const headers = new Headers(init?.headers ?? input.headers);
      if (!headers.has(TOKEN_HEADER)) headers.set(TOKEN_HEADER, token);
      return original(new Request(input, { ...init, headers }));
    }
    const headers = new Headers(init?.headers);
    if (!headers.has(TOKEN_HEADER)) headers.set(TOKEN_HEADER, token);
    return original(input, { ...init, headers });
  };
}

export function onAuthFailure(listener: () => void): () => void {
  authFailureListeners.add(listener);
  return () => {
    authFailureListeners.delete(listener);
  };
}

function notifyAuthFailure(): void {
  const now = Date.now();
  if (state.lastAuthFailureAt !== undefined && now - state.lastAuthFailureAt < AUTH_FAILURE_THROTTLE_MS) return;
  state.lastAuthFailureAt = now;
  for (const l of Array.from(authFailureListeners)) {
    try {
      l();
    } catch (e) {
      console.error("[api] auth-failure listener failed:", e);
    }
  }
}

/** A signal that aborts after `ms`, joined with the caller's; the timer is ours to clear. */
function timeoutSignal(ms: number): { signal: AbortSignal; clear: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException("The request timed out", "TimeoutError")), ms);
  return { signal: controller.signal, clear: () => clearTimeout(timer) };
}

/**
 * Asks the backend to refresh the cloud tokens, once for every request refused meanwhile.
 * True when a refresh happened.
 */
export function forceTokenRefresh(): Promise<boolean> {
  if (state.refreshing) return state.refreshing;
  if (state.refreshEndedAt !== undefined && Date.now() - state.refreshEndedAt < REFRESH_COOLDOWN_MS) {
    return Promise.resolve(false);
  }
  const run = async (): Promise<boolean> => {
    const t = timeoutSignal(REFRESH_TIMEOUT_MS);
    try {
      const res = await fetch(`${getApiUrl()}/api/halvo/force-refresh`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        signal: t.signal,
      });
      if (!res.ok) return false;
      const body = (await res.json()) as { oauth?: unknown; supabase?: unknown };
      return body?.oauth === true || body?.supabase === true;
    } catch {
      return false;
    } finally {
      t.clear();
    }
  };
  state.refreshing = run().finally(() => {
    state.refreshing = undefined;
    state.refreshEndedAt = Date.now();
  });
  return state.refreshing;
}

async function errorFor(res: Response): Promise<ApiError> {
  let message = `API ${res.status}: ${res.statusText}`;
  try {
    const body = (await res.json()) as { detail?: unknown };
    const detail = body?.detail;
    if (typeof detail === "string" && detail !== "") message = detail;
    else if (detail !== undefined && detail !== null && detail !== "") message = JSON.stringify(detail);
  } catch {
    /* not JSON: the status line stays */
  }
  return new ApiError(res.status, message);
}

/** Sends, and after a 401 or 403 refreshes the tokens once and repeats the request once. */
async function send(path: string, init: RequestInit, timeoutMs: number | undefined): Promise<Response> {
  const attempt = async () => {
    const t = timeoutMs === undefined ? undefined : timeoutSignal(timeoutMs);
    try {
      return await fetch(`${getApiUrl()}${path}`, t ? { ...init, signal: t.signal } : init);
    } finally {
      t?.clear();
    }
  };
  const first = await attempt();
  if (first.ok) return first;
  if (first.status === 401 || first.status === 403) {
    if (await forceTokenRefresh()) {
      const again = await attempt();
      if (again.ok) return again;
    }
    notifyAuthFailure();
  }
  throw await errorFor(first);
}

/** A JSON request with the caller's headers over ours; 30 s unless the caller brings a signal. */
function sendJson(path: string, options: RequestInit): Promise<Response> {
  const headers = new Headers({ "Content-Type": "application/json" });
  new Headers(options.headers).forEach((v, k) => headers.set(k, v));
  return send(path, { ...options, headers }, options.signal ? undefined : REQUEST_TIMEOUT_MS);
}

/** JSON request to the backend; resolves with the parsed answer. */
export async function apiRequest<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  return (await (await sendJson(path, options)).json()) as T;
}

/** POST of a form body (its own multipart type); resolves with the parsed answer. */
export async function apiUpload<T = unknown>(path: string, body: BodyInit, timeout = UPLOAD_TIMEOUT_MS): Promise<T> {
  const res = await send(path, { method: "POST", body }, timeout);
  return (await res.json()) as T;
}

/** Like apiRequest, without reading the answer. */
export async function apiRequestNoBody(path: string, options: RequestInit = {}): Promise<void> {
  await sendJson(path, options);
}

/** Forgets the start-up state; for tests. */
export function resetBackendAccessForTests(): void {
  if (state.originalFetch) window.fetch = state.originalFetch;
  state.baseUrl = undefined;
  state.token = undefined;
  state.intercepting = false;
  state.originalFetch = undefined;
  state.refreshing = undefined;
  state.refreshEndedAt = undefined;
  state.lastAuthFailureAt = undefined;
  authFailureListeners.clear();
}
