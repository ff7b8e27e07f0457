// The signed-in page: the side bar, the page of the route, and the event socket's pill, inside
// the window's active call. It waits for the first answer of the conversation list.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, type ReactNode } from "react";
import { SplashScreen } from "@/components/SplashScreen";
import { AppSidebar } from "@/components/sidebar/AppSidebar";
import { UpdateModal } from "@/components/update/UpdateModal";
import { VersionBadge } from "@/components/update/VersionBadge";
import { useTranslation } from "@/i18n";
import { onAuthFailure } from "@/lib/api/client";
import { ActiveCallProvider } from "@/lib/recording";
import { queryKeys } from "@/lib/api/query";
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

function Layout({ wsConnected, children }: { wsConnected: boolean; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <div className="flex min-h-0 flex-1">
        <AppSidebar />
        <main className="min-w-0 flex-1 overflow-auto">{children}</main>
      </div>
      <UpdateModal />
      <VersionBadge />
      {wsConnected ? null : (
        <div data-testid="ws-pill" className="fixed bottom-3 left-3 z-50 flex items-center gap-2 rounded-full border border-border bg-card px-3 py-1 text-xs text-card-foreground shadow">
          <span className="size-2 animate-pulse rounded-full bg-red-500" />
          {t("appShell.wsDisconnected")}
        </div>
      )}
    </div>
  );
}
