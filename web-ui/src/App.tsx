// The page's frame: the providers in their order, the two gates, the layout and the routes.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { BrowserRouter } from "react-router";
import { AppInfra } from "@/app/AppInfra";
import { AppLayout } from "@/app/AppLayout";
import { AuthGate } from "@/app/AuthGate";
import { BackendGate } from "@/app/BackendGate";
import { ErrorBoundary } from "@/app/ErrorBoundary";
import { PhoneProvider } from "@/app/PhoneProvider";
import { SplashScreen } from "@/components/SplashScreen";
import { AppRoutes } from "@/app/routes";
import { TooltipProvider } from "@/components/ui/tooltip";
import { LocaleProvider } from "@/i18n";
import { initBackendAccess } from "@/lib/api/client";
import { createQueryClient } from "@/lib/api/query";
import { MediaProvider } from "@/lib/transcript";
import { Announcer } from "@/lib/ui/announce";
import { Toaster } from "@/lib/ui/toast";

/** Holds the query cache once the backend's address and token are known. */
function QueryProvider({ children }: { children: ReactNode }) {
  const [client, setClient] = useState<QueryClient | null>(null);
  useEffect(() => {
    let live = true;
    void initBackendAccess().then(() => {
      if (live) setClient(createQueryClient());
    });
    return () => {
      live = false;
    };
  }, []);
  if (!client) return <SplashScreen />;
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}

export function App() {
  return (
    <BrowserRouter>
      <ErrorBoundary>
        <QueryProvider>
          <BackendGate>
            <LocaleProvider>
              <AuthGate>
                <MediaProvider>
                  <AppInfra>
                    <TooltipProvider delayDuration={200}>
                      <AppLayout>
                        <PhoneProvider>
                          <AppRoutes />
                        </PhoneProvider>
                      </AppLayout>
                    </TooltipProvider>
                  </AppInfra>
                </MediaProvider>
              </AuthGate>
            </LocaleProvider>
          </BackendGate>
        </QueryProvider>
      </ErrorBoundary>
      <Toaster />
      <Announcer />
    </BrowserRouter>
  );
}
