// What the signed-in frame holds above the pages: settings, organisation, account and health
// state with the theme; the conversation store; the side bar, artifact and canvas state; and
// the window's event socket with what each message does.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import { useBackendHealth, useHalvoAuthStatus, useHalvoOrganisation, useSupabaseConfig, useTheme } from "@/lib/api/account";
import { apiRequest } from "@/lib/api/client";
import { queryKeys } from "@/lib/api/query";
import { useSettings } from "@/lib/api/settings";
import { deriveFromMessages, restoredCanvas } from "@/lib/canvas/derive";
import { useConversations } from "@/lib/conversations/useConversations";
import { currentWindowLabel, isDesktopShell } from "@/lib/desktop/bridge";
import { summaryPreview, type EventCallbacks } from "@/lib/events/dispatch";
import { useEventSocket } from "@/lib/events/useEventSocket";
import { activateSense, MainWindowSenses } from "@/lib/senses/MainWindowSenses";
import { useMediaActions } from "@/lib/transcript";
import { toast } from "@/lib/ui/toast";
import {
  CLOSED_CANVAS,
  ConversationContext,
  SettingsContext,
  UIContext,
  type CanvasState,
  type UIContextValue,
} from "./contexts";

/** Below this width the side bar collapses by itself. */
const NARROW_WINDOW = "(max-width: 767px)";
/** The senses and the spoken replies run in the main window only. */
const IS_MAIN_WINDOW = !isDesktopShell() || currentWindowLabel() === "main";

export const DEFAULT_MODEL = "claude-4.6-sonnet";
export const SKILL_FLAG_MS = 3_000;

interface TaskStream {
  taskId: string;
  title: string;
  status: "streaming" | "done" | "error";
  chunks: string[];
  fullText: string;
  resultPreview?: unknown;
  conversationId?: unknown;
  success?: boolean;
  error?: string;
}

export function AppInfra({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const location = useLocation();
  const { data: settings } = useSettings();
  useHalvoOrganisation();
  useHalvoAuthStatus();
  const { data: cloudConfig } = useSupabaseConfig();
  const { data: health } = useBackendHealth();
  useTheme();

  const isConnected = health?.status === "healthy";
  const wasHealthy = useRef(false);
  useEffect(() => {
    if (isConnected && !wasHealthy.current) {
      void queryClient.invalidateQueries({ queryKey: queryKeys.conversations.all, exact: true });
    }
    wasHealthy.current = isConnected;
  }, [isConnected, health, queryClient]);

  const [selectedModel, setSelectedModel] = useState(DEFAULT_MODEL);
  const defaultModel = typeof settings?.default_model === "string" ? settings.default_model : "";
  useEffect(() => {
    if (defaultModel) setSelectedModel(defaultModel);
  }, [defaultModel]);

  const store = useConversations();
  const media = useMediaActions();

  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  // A narrow window (or a large zoom) collapses the side bar; the user may open it again.
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const narrow = window.matchMedia(NARROW_WINDOW);
    const follow = () => narrow.matches && setSidebarCollapsed(true);
    follow();
    narrow.addEventListener("change", follow);
    return () => narrow.removeEventListener("change", follow);
  }, []);
  const [artifactUrl, setArtifactUrl] = useState<string | null>(null);
  const [isArtifactOpen, setIsArtifactOpen] = useState(false);
  const [canvasState, setCanvas] = useState<CanvasState>(CLOSED_CANVAS);
  const [skillJustLearned, setSkillJustLearned] = useState(false);
  const skillTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // State no view of this interface shows yet, kept as the messages describe it.
  const terminalApprovals = useRef<Array<{ approval_id: string; command: string; origin: string }>>([]);
  const planApprovals = useRef<Array<{ approval_id: string }>>([]);
  const taskStreams = useRef(new Map<string, TaskStream>());

  useEffect(() => {
    if (!location.pathname.startsWith("/chat")) setIsArtifactOpen(false);
  }, [location.pathname]);
  useEffect(() => () => clearTimeout(skillTimer.current), []);
  useConversationPanels(store, setArtifactUrl, setIsArtifactOpen, setCanvas);

  const invalidate = useCallback(
    (key: readonly unknown[]) => void queryClient.invalidateQueries({ queryKey: key as unknown[] }),
    [queryClient],
  );

  const callbacks: EventCallbacks = {
    onConnect: () => {
      invalidate(queryKeys.conversations.all);
      invalidate(queryKeys.settings);
      invalidate(queryKeys.health);
    },
    onSettingsUpdated: () => invalidate(queryKeys.settings),
    onTranscriptionUpdate: media.handleTranscriptionUpdate,
    ...(IS_MAIN_WINDOW
      ? {
          onActivateSenseRequest: (sense: string) => void activateSense(sense, media),
          onSenseAck: (sense: string, active: boolean) => {
            if (sense === "camera" && active) media.sendCameraFrame();
          },
          onAudioStreamStart: media.handleStreamStart,
          onAudioStreamChunk: media.handleStreamChunk,
          onAudioStreamEnd: media.handleStreamEnd,
        }
      : {}),
    onRecapStreamHealth: media.handleRecapStreamHealth,
    onMemoryUpdated: (category) => {
      invalidate(queryKeys.memory.category(category));
      invalidate(queryKeys.memory.all);
    },
    onNotification: ({ title, message, level }) => {
      const kind = level === "success" || level === "warning" || level === "error" ? level : "info";
      toast[kind](title, message);
    },
    onCanvasOpen: (type, title) => setCanvas({ isOpen: true, type, title, content: "", slides: [], currentSlide: 0 }),
    onCanvasUpdate: (content) => setCanvas((c) => ({ ...c, content, isOpen: true })),
    onCanvasAddSlide: (slide, index) =>
      setCanvas((c) => ({ ...c, isOpen: true, type: "slides", slides: [...c.slides, slide], currentSlide: index })),
    onCanvasNavigate: (slide) => setCanvas((c) => ({ ...c, currentSlide: slide })),
    onCanvasClose: () => setCanvas((c) => ({ ...c, isOpen: false })),
    onNewSequence: (p) => store.handleNewSequence(p),
    onSequenceChunk: (p) => store.handleSequenceChunk(p),
    onSequenceDone: (p) => store.handleSequenceDone(p),
    onVoiceTrigger: (p) => store.handleVoiceTrigger(p),
    onVoiceTriggerResponse: (p) => store.handleVoiceTriggerResponse(p),
    onSkillLearned: (p) => {
      store.handleSkillLearned(p);
      setSkillJustLearned(true);
      clearTimeout(skillTimer.current);
      skillTimer.current = setTimeout(() => setSkillJustLearned(false), SKILL_FLAG_MS);
    },
    onTaskTriggered: (task, conversationId) => store.handleTaskTriggered(task, conversationId),
    onTaskResponse: (p) => store.handleTaskResponse(p),
    onTaskError: (id, error) => store.handleTaskError(id, error),
    onTaskFired: ({ title, result_summary, success }) =>
      (success ? toast.success : toast.error)(title, summaryPreview(result_summary)),
    onTaskStreamStart: (taskId, title) =>
      taskStreams.current.set(taskId, { taskId, title, status: "streaming", chunks: [], fullText: "" }),
    onTaskStreamChunk: (taskId, chunk) => {
      const s = taskStreams.current.get(taskId);
      if (!s) return;
      s.chunks.push(chunk);
      s.fullText += chunk;
    },
    onTaskStreamDone: ({ task_id, result_preview, conversation_id, success }) => {
      const s = taskStreams.current.get(task_id) ?? { taskId: task_id, title: "", status: "done", chunks: [], fullText: "" };
      taskStreams.current.set(task_id, { ...s, status: "done", resultPreview: result_preview, conversationId: conversation_id, success });
    },
    onTaskStreamError: (taskId, error) => {
      const s = taskStreams.current.get(taskId) ?? { taskId, title: "", status: "error", chunks: [], fullText: "" };
      taskStreams.current.set(taskId, { ...s, status: "error", error });
    },
    onTerminalApprovalRequest: ({ approval_id, command, origin }) => {
      terminalApprovals.current = [...terminalApprovals.current, { approval_id, command, origin }];
    },
    onTerminalApprovalResult: ({ approval_id }) => {
      terminalApprovals.current = terminalApprovals.current.filter((a) => a.approval_id !== approval_id);
    },
    onPlanApprovalRequest: ({ approval_id }) => {
      planApprovals.current = [...planApprovals.current, { approval_id }];
    },
    onPlanApprovalResult: ({ approval_id }) => {
      planApprovals.current = planApprovals.current.filter((a) => a.approval_id !== approval_id);
    },
  };
  const socket = useEventSocket(callbacks);
  media.wsRefStore.current = socket.wsRef;

  const ui = useMemo<UIContextValue>(
    () => ({
      sidebarCollapsed,
      toggleSidebar: () => setSidebarCollapsed((v) => !v),
      artifactUrl,
      setArtifactUrl,
      isArtifactOpen,
      setIsArtifactOpen,
      canvasState,
      setCanvasOpen: (open) => setCanvas((c) => ({ ...c, isOpen: open })),
      navigateCanvasSlide: (index) => setCanvas((c) => ({ ...c, currentSlide: index })),
      wsConnected: socket.isConnected,
      skillJustLearned,
      accessToken: cloudConfig?.access_token ?? "",
    }),
    [sidebarCollapsed, artifactUrl, isArtifactOpen, canvasState, socket.isConnected, skillJustLearned, cloudConfig?.access_token],
  );
  const settingsValue = useMemo(
    () => ({ settings, isConnected, selectedModel, setSelectedModel }),
    [settings, isConnected, selectedModel],
  );

  return (
    <SettingsContext.Provider value={settingsValue}>
      <ConversationContext.Provider value={store}>
        <UIContext.Provider value={ui}>
          {IS_MAIN_WINDOW && <MainWindowSenses />}
          {children}
        </UIContext.Provider>
      </ConversationContext.Provider>
    </SettingsContext.Provider>
  );
}

/**
 * The preview address and the canvas that the current conversation's newest messages name: a new
 * address opens the artifact panel (and asks the backend to bring its server up), the first
 * open canvas found for a conversation is brought back, and a change of conversation clears both.
 * A sequence still streaming into the conversation keeps the last result until it ends.
 */
function useConversationPanels(
  store: ReturnType<typeof useConversations>,
  setArtifactUrl: (url: string | null) => void,
  setIsArtifactOpen: (open: boolean) => void,
  setCanvas: (canvas: CanvasState) => void,
) {
  const conversationId = store.currentConversationId;
  const messages = store.currentMessages;
  const busy = store.isStreaming;
  const handledPair = useRef<string | null>(null);
  const canvasFor = useRef<string | null>(null);
  const ensuring = useRef<AbortController | null>(null);
  const currentRef = useRef(conversationId);
  currentRef.current = conversationId;

  const cancelEnsure = useCallback(() => {
    ensuring.current?.abort();
    ensuring.current = null;
  }, []);
  useEffect(() => cancelEnsure, [cancelEnsure]);

  useEffect(() => {
    cancelEnsure();
    setIsArtifactOpen(false);
    setArtifactUrl(null);
    handledPair.current = null;
    canvasFor.current = null;
    setCanvas(CLOSED_CANVAS);
  }, [conversationId, cancelEnsure, setArtifactUrl, setIsArtifactOpen, setCanvas]);

  useEffect(() => {
    if (busy) return;
    const { artifactUrl, canvas } = deriveFromMessages(messages);
    if (artifactUrl === null) {
      cancelEnsure();
      setArtifactUrl(null);
      setIsArtifactOpen(false);
    } else {
      const pair = JSON.stringify([conversationId, artifactUrl]);
      if (pair !== handledPair.current) {
        handledPair.current = pair;
        setArtifactUrl(artifactUrl);
        setIsArtifactOpen(true);
        cancelEnsure();
        const controller = new AbortController();
        ensuring.current = controller;
        apiRequest<{ url?: unknown }>("/api/artifacts/ensure", {
          method: "POST",
          body: JSON.stringify({ url: artifactUrl }),
          signal: controller.signal,
        }).then(
          (answer) => {
            if (controller.signal.aborted || currentRef.current !== conversationId) return;
            if (typeof answer?.url === "string" && answer.url !== "") setArtifactUrl(answer.url);
          },
          () => {},
        );
      }
    }
    if (canvas !== null && conversationId !== null && canvasFor.current !== conversationId) {
      canvasFor.current = conversationId;
      if (canvas.is_open === true) setCanvas(restoredCanvas(canvas));
    }
  }, [busy, messages, conversationId, cancelEnsure, setArtifactUrl, setIsArtifactOpen, setCanvas]);
}
