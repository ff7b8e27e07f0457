// `desktopAPI`: every shell command the interface knows, the shell's events, and the window
// events that the interface's windows exchange. Nothing else in the interface calls the bridge
// for a program command.
import { emit, invoke, isDesktopShell, listen, openDialog, openUrl, type Unlisten } from "./bridge";
import type {
  CaptureChannel,
  CaptureHealth,
  CaptureState,
  MediaPermission,
  MediaPermissionStatus,
  MeetingCardPayload,
  StreamHealth,
  UpdateInfo,
} from "./types";
import { checkReleaseFeed, ListenerSet, PRODUCTION_FEED_PATH, releaseFeed, STAGING_FEED_PATH } from "./updates";

export { isDesktopShell } from "./bridge";

const noop: Unlisten = () => {};

const updateAvailable = new ListenerSet<UpdateInfo>();
const stagingUpdateAvailable = new ListenerSet<UpdateInfo>();
const updateNotAvailable = new ListenerSet<{ version: string }>();
const downloadProgress = new ListenerSet<unknown>();
const downloaded = new ListenerSet<unknown>();
const updateError = new ListenerSet<unknown>();

async function permissionOf(name: "microphone" | "camera"): Promise<MediaPermission> {
  try {
    const query = navigator.permissions?.query;
    if (!query) return "not-determined";
    const status = await navigator.permissions.query({ name: name as PermissionName });
    if (status.state === "granted") return "granted";
    if (status.state === "denied") return "denied";
    return "not-determined";
  } catch {
    return "not-determined";
  }
}

async function swallow(p: Promise<unknown>): Promise<void> {
  try {
    await p;
  } catch {
    /* this member never fails its caller */
  }
}

function logCall(what: string): void {
  console.log(what);
  console.trace(`[desktopAPI] ${what.split(" ")[0]} called from`);
}

export const desktopAPI = {
  // --- shell commands
  getBackendUrl: () => invoke<string>("get_backend_url"),
  getBackendToken: () => invoke<string>("get_backend_token"),
  getAppVersion: () => invoke<string>("get_app_version"),
  getPlatform: () => invoke<string>("get_platform"),
  readBackendStartupError: () => invoke<string | null>("read_backend_startup_error"),
  clearWebviewStorage: () => invoke<null>("clear_webview_storage"),

  startMeetingCapture: (
    meetingId: string,
    language?: string | null,
    micDeviceLabel?: string | null,
    aecEnabled?: boolean | null,
    headsetMode?: boolean | null,
  ) => {
    logCall(`start_meeting_capture meetingId=${meetingId} language=${language ?? null}`);
    return invoke<CaptureState>("start_meeting_capture", {
      meetingId,
      language: language ?? null,
      micDeviceLabel: micDeviceLabel ? micDeviceLabel : null,
      aecEnabled: aecEnabled ?? null,
      headsetMode: headsetMode ?? null,
    });
  },
  stopMeetingCapture: () => {
    logCall("stop_meeting_capture");
    return invoke<CaptureState>("stop_meeting_capture");
  },
  getCaptureStatus: () => invoke<CaptureState>("capture_status"),
  /** The length in seconds of each of these calls' recordings kept on this machine. */
  recordedCallSeconds: (meetingIds: string[]) =>
    invoke<Record<string, number>>("recorded_call_seconds", { meetingIds }),
  /** The answer to the shell's end-call request: the call is ended, or there was none. */
  callEnded: () => invoke<null>("call_ended"),
  pauseMeetingCapture: () => invoke<CaptureState>("pause_meeting_capture"),
  resumeMeetingCapture: () => invoke<CaptureState>("resume_meeting_capture"),
  retryRecapCapture: (channel: CaptureChannel) => invoke<null>("retry_recap_capture", { channel }),
  installUpdate: async (): Promise<void> => {
    await invoke<void>("restart_app");
  },
  revealInFinder: (path: string) => swallow(invoke("reveal_path_in_finder", { path })),
  openFile: (path: string) => swallow(invoke("open_path", { path })),
  readFileBase64: (path: string) => invoke<string>("read_file_base64", { path }),
  generateThumbnail: (path: string, size: number) =>
    invoke<string>("generate_file_thumbnail", { path, size }),
  showMeetingCard: (payload: MeetingCardPayload) => invoke<null>("show_meeting_card", { payload }),
  hideMeetingCard: () => invoke<null>("hide_meeting_card"),
  captureScreen: () => invoke<string>("capture_screen"),

  // --- shell events
  onRecapStreamHealth: (callback: (h: StreamHealth) => void) =>
    listen<StreamHealth>("recap-stream-health", callback),
  onRecapCaptureHealth: (callback: (h: CaptureHealth) => void) =>
    listen<CaptureHealth>("recap-capture-health", callback),
  /** The program is exiting: a running call is to be ended as Stop does, then `callEnded`. */
  onEndCallRequest: (callback: () => void) => listen<unknown>("end-call-request", () => callback()),

  // --- members that do not reach the shell's own commands
  selectFolder: async (): Promise<string | null> => {
    const r = await openDialog({ directory: true, multiple: false });
    return typeof r === "string" ? r : null;
  },
  selectFiles: async (extensions?: string[]): Promise<string[] | null> => {
    const filters = extensions && extensions.length ? [{ name: "Documents", extensions }] : undefined;
    const r = await openDialog({ multiple: true, filters });
    if (r === null || r === undefined) return null;
    return Array.isArray(r) ? r : [r];
  },
  getPathForFile: (_file: File): string => "",
  getMediaPermissionStatus: async (): Promise<MediaPermissionStatus> => ({
    microphone: await permissionOf("microphone"),
    camera: await permissionOf("camera"),
  }),
  requestMicrophonePermission: async (): Promise<{ ok: boolean; error?: string }> => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      return { ok: true };
    } catch (e) {
      return { ok: false, error: e instanceof Error && e.name ? e.name : "Error" };
    }
  },

  // --- updates: the maker's release feed, read by the page; the user installs by hand
  checkForUpdates: async (): Promise<void> => {
    const version = await invoke<string>("get_app_version");
    const feed = await releaseFeed(PRODUCTION_FEED_PATH);
    if (feed) await checkReleaseFeed(feed, version, updateAvailable, updateNotAvailable);
  },
  checkForStagingUpdates: async (runningVersion: string): Promise<void> => {
    const feed = await releaseFeed(STAGING_FEED_PATH);
    if (feed) await checkReleaseFeed(feed, runningVersion, stagingUpdateAvailable, updateNotAvailable);
  },
  downloadUpdate: async (url: string): Promise<void> => {
    if (url) await openUrl(url);
  },
  onUpdateAvailable: (l: (info: UpdateInfo) => void) => updateAvailable.add(l),
  onStagingUpdateAvailable: (l: (info: UpdateInfo) => void) => stagingUpdateAvailable.add(l),
  onUpdateNotAvailable: (l: (info: { version: string }) => void) => updateNotAvailable.add(l),
  onUpdateDownloadProgress: (l: (p: unknown) => void) => downloadProgress.add(l),
  onUpdateDownloaded: (l: (p: unknown) => void) => downloaded.add(l),
  onUpdateError: (l: (p: unknown) => void) => updateError.add(l),
  forceCheckForUpdates: (): Promise<void> => desktopAPI.checkForUpdates(),
  onForceDownloadProgress: (l: (p: unknown) => void) => downloadProgress.add(l),
  onForceDownloadComplete: (_l: (p: unknown) => void): Unlisten => noop,
  onForceInstallStarted: (_l: (p: unknown) => void): Unlisten => noop,

  // --- sign-in callbacks of other flows: never called back inside the shell
  onHalvoAuthComplete: (_l: (p: unknown) => void): Unlisten => noop,
  onGmailAuthComplete: (_l: (p: unknown) => void): Unlisten => noop,
};

export type DesktopAPI = typeof desktopAPI;

declare global {
  interface Window {
    desktopAPI?: Partial<DesktopAPI>;
  }
}

/**
 * Inside the shell, `desktopAPI`; outside, whatever host object of the same shape the window
 * carries (none in this system). Callers test for the member they need.
 */
export function getDesktopAPI(): Partial<DesktopAPI> | undefined {
  if (isDesktopShell()) return desktopAPI;
  return typeof window !== "undefined" ? window.desktopAPI : undefined;
}

// --- window events between the interface's windows (no-ops outside the shell)

export const WINDOW_EVENTS = {
  focusConversation: "vexo:focus-conversation",
  stopChat: "vexo:stop-chat",
  conversationsUpdated: "vexo:conversations-updated",
  authStatusChanged: "vexo:auth-status-changed",
} as const;

export const onFocusConversation = (callback: (conversationId: string) => void) =>
  listen<string>(WINDOW_EVENTS.focusConversation, callback);
export const onStopChat = (callback: () => void) => listen<null>(WINDOW_EVENTS.stopChat, () => callback());
export const emitConversationsUpdated = (conversationId?: string | null) =>
  emit(WINDOW_EVENTS.conversationsUpdated, conversationId ?? null);
export const onConversationsUpdated = (callback: (conversationId: string | null) => void) =>
  listen<string | null>(WINDOW_EVENTS.conversationsUpdated, callback);
export const emitAuthStatusChanged = () => emit(WINDOW_EVENTS.authStatusChanged, null);
export const onAuthStatusChanged = (callback: () => void) =>
  listen<null>(WINDOW_EVENTS.authStatusChanged, () => callback());
export const showChatCards = async (): Promise<void> => {
  if (!isDesktopShell()) return;
  await swallow(invoke("show_chat_cards"));
};

/**
 * Reports a moment of the page's start (such as its first paint) to the shell's log; `at` is the
 * moment on the page's clock when it was earlier than now.
 */
export async function reportInterfaceMark(name: string, at?: number): Promise<void> {
  if (!isDesktopShell()) return;
  const now = performance.now();
  const ago = at === undefined ? undefined : Math.max(0, Math.round(now - at));
  await swallow(invoke("report_interface_mark", { name, at_ms: Math.round(now), ...(ago === undefined ? {} : { ago_ms: ago }) }));
}
