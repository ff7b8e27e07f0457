// The values that the signed-in frame hands to the layout and the pages.
import { createContext, useContext } from "react";
import type { Settings } from "@/lib/api/settings";
import type { ConversationStore } from "@/lib/conversations/useConversations";
import { CLOSED_CANVAS, type CanvasState } from "@/lib/canvas/document";

export { CLOSED_CANVAS, type CanvasState };

export interface UIContextValue {
  sidebarCollapsed: boolean;
  toggleSidebar: () => void;
  artifactUrl: string | null;
  setArtifactUrl: (url: string | null) => void;
  isArtifactOpen: boolean;
  setIsArtifactOpen: (open: boolean) => void;
  canvasState: CanvasState;
  setCanvasOpen: (open: boolean) => void;
  navigateCanvasSlide: (index: number) => void;
  wsConnected: boolean;
  skillJustLearned: boolean;
  accessToken: string;
}

export interface SettingsContextValue {
  settings: Settings | undefined;
  isConnected: boolean;
  selectedModel: string;
  setSelectedModel: (m: string) => void;
}

export const UIContext = createContext<UIContextValue | null>(null);
export const ConversationContext = createContext<ConversationStore | null>(null);
export const SettingsContext = createContext<SettingsContextValue | null>(null);

export function useUIContext(): UIContextValue {
  const v = useContext(UIContext);
  if (!v) throw new Error("useUIContext must be used within UIProvider");
  return v;
}

export function useConversationContext(): ConversationStore {
  const v = useContext(ConversationContext);
  if (!v) throw new Error("useConversationContext must be used within ConversationProvider");
  return v;
}

export function useSettingsContext(): SettingsContextValue {
  const v = useContext(SettingsContext);
  if (!v) throw new Error("useSettingsContext must be used within SettingsProvider");
  return v;
}
