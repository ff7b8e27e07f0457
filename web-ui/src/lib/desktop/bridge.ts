// The page's only door to the desktop shell: the command bridge that the shell injects into the
// main frame of its windows as `window.__HALVO_PHONE__`.
//   invoke(command, args) -> Promise of the command's JSON result (rejects with the shell's text)
//   listen(event, handler) -> Promise of the stop function, once the shell confirmed the
//                              subscription (framework events need the window's permission)
//   label                 -> the window's label ("main", "quick-chat", ...)

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
  readonly label: string;
}

declare global {
  interface Window {
    __HALVO_PHONE__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const b = window.__HALVO_PHONE__;
  return b && typeof b.invoke === "function" ? b : undefined;
}

/** True when the page runs inside the desktop shell (a window with the bridge object). */
export function isDesktopShell(): boolean {
  return shellBridge() !== undefined;
}

function requireBridge(): ShellBridge {
  const b = shellBridge();
  if (!b) throw new Error("not running inside the desktop shell");
  return b;
}

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** One command call; rejects with an Error whose message is the shell's text. */
export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = requireBridge();
  try {
    return (await bridge.invoke(command, args ?? {})) as T;
  } catch (e) {
    throw new Error(messageOf(e));
  }
}

/** The label of the current window, "main" outside the shell. */
export function currentWindowLabel(): string {
  return shellBridge()?.label ?? "main";
}

/**
 * Listens to an event sent to any window. Resolves with the stop function once the shell has
 * confirmed the subscription; outside the shell it resolves with a no-op.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = shellBridge();
  if (!bridge) return () => {};
  return bridge.listen(event, (e) => handler(e.payload as T));
}

/**
 * The listener rule for callers that must stop synchronously (effects): the returned function
 * stops the listener at once if it is registered, or as soon as the registration is confirmed;
 * no callback runs after it was called. A refused registration is logged and ends there.
 */
export function subscribe<T>(event: string, handler: (payload: T) => void): Unlisten {
  let stopped = false;
  let unlisten: Unlisten | undefined;
  listen<T>(event, (p) => {
    if (!stopped) handler(p);
  }).then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    (e) => console.warn(`[bridge] listening to ${event} failed:`, messageOf(e)),
  );
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten?.();
  };
}

/** Sends an event to every window of the program, this one included; failures are swallowed. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = shellBridge();
  if (!bridge) return;
  try {
    await bridge.invoke("plugin:event|emit", { event, payload: payload ?? null });
  } catch {
    /* an emit never fails its caller */
  }
}

/** Opens a web, mail or telephone address with the desktop's handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke<null>("plugin:shell|open", { path: url });
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

/** The native open dialog: a path, a list of paths, or null when cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}
