// The signed-in page: the side bar, the page of the route, the artifact and canvas panels at the
// right, and the event socket's pill, inside the window's active call. It waits for the first
// answer of the conversation list.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import { ArtifactPanel } from "@/components/panels/ArtifactPanel";
import { CanvasPanel } from "@/components/panels/CanvasPanel";
import { SplashScreen } from "@/components/SplashScreen";
import { AppSidebar } from "@/components/sidebar/AppSidebar";
import { UpdateModal } from "@/components/update/UpdateModal";
import { VersionBadge } from "@/components/update/VersionBadge";
import { useTranslation } from "@/i18n";
import { onAuthFailure } from "@/lib/api/client";
import { ActiveCallProvider } from "@/lib/recording";
import { queryKeys } from "@/lib/api/query";
import { MAIN_CONTENT_ID } from "@/lib/ui/focus";
import { useConversationContext, useUIContext } from "./contexts";

export function AppLayout({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const { isLoaded } = useConversationContext();
  const { wsConnected } = useUIContext();

  useEffect(
    () => onAuthFailure(() => void queryClient.invalidateQueries({ queryKey: queryKeys.auth.status })),
    [queryClient],
  );

  return <ActiveCallProvider>{isLoaded ? <Layout wsConnected={wsConnected}>{children}</Layout> : <SplashScreen />}</ActiveCallProvider>;
}

/** The dictionary key of the page a path shows, for the window's title. */
export function pageTitleKey(pathname: string): string {
  if (pathname.startsWith("/phone/history")) return "ui.nav.history";
  if (pathname.startsWith("/phone/admin")) return "ui.nav.admin";
  if (pathname.startsWith("/settings")) return "ui.nav.settings";
  return "ui.nav.phone";
}

function Layout({ wsConnected, children }: { wsConnected: boolean; children: ReactNode }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const title = t("a11y.pageTitle", { page: t(pageTitleKey(pathname)) });
  useEffect(() => {
    document.title = title;
  }, [title]);
  // The version badge stands over the bottom right corner: the content ends above it.
  const [badgeHeight, setBadgeHeight] = useState(0);
  const skip = () => document.getElementById(MAIN_CONTENT_ID)?.focus();
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <a
        href={`#${MAIN_CONTENT_ID}`}
        onClick={(e) => {
          e.preventDefault();
          skip();
        }}
        className="sr-only z-[60] rounded-md bg-background px-3 py-2 text-sm font-medium text-foreground focus:not-sr-only focus:fixed focus:left-2 focus:top-2 focus:ring-2 focus:ring-ring"
      >
        {t("a11y.skipToContent")}
      </a>
      <div className="flex min-h-0 flex-1">
        <AppSidebar />
        {/* The pill stands at the bottom left of the page, beside the side bar's user menu. */}
        <div className="relative flex min-w-0 flex-1 flex-col">
          <main id={MAIN_CONTENT_ID} tabIndex={-1} className="min-h-0 min-w-0 flex-1 overflow-auto focus:outline-none" style={badgeHeight ? { marginBottom: badgeHeight } : undefined}>
            {children}
          </main>
          {wsConnected ? null : (
            <div data-testid="ws-pill" className="absolute bottom-3 left-3 z-50 flex items-center gap-2 rounded-full border border-border bg-card px-3 py-1 text-xs text-card-foreground shadow">
              <span className="size-2 animate-pulse rounded-full bg-red-500" />
              {t("appShell.wsDisconnected")}
            </div>
          )}
        </div>
        <SidePanels />
      </div>
      <UpdateModal />
      <VersionBadge onHeight={setBadgeHeight} />
    </div>
  );
}

function SidePanels() {
  const { artifactUrl, isArtifactOpen, setIsArtifactOpen, canvasState, setCanvasOpen, navigateCanvasSlide } = useUIContext();
  return (
    <>
      {artifactUrl && isArtifactOpen ? <ArtifactPanel url={artifactUrl} onClose={() => setIsArtifactOpen(false)} /> : null}
      {canvasState.isOpen ? <CanvasPanel canvas={canvasState} onClose={() => setCanvasOpen(false)} onNavigate={navigateCanvasSlide} /> : null}
    </>
  );
}
