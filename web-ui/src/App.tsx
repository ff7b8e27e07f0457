import { QueryClientProvider } from "@tanstack/react-query";
import { useState } from "react";
import { SplashScreen } from "@/components/SplashScreen";
import { TooltipProvider } from "@/components/ui/tooltip";
import { LocaleProvider } from "@/i18n";
import { createQueryClient } from "@/lib/api/query";

export function App() {
  const [queryClient] = useState(createQueryClient);
  return (
    <QueryClientProvider client={queryClient}>
      <LocaleProvider>
        <TooltipProvider delayDuration={200}>
          <SplashScreen />
        </TooltipProvider>
      </LocaleProvider>
    </QueryClientProvider>
  );
}
