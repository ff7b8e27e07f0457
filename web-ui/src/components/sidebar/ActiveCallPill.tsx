// The running call in the side bar: a health dot, "Listening", the elapsed time and Stop.
import { useEffect, useState } from "react";
import { useUIContext } from "@/app/contexts";
import { AgentStepsList } from "@/components/phone/AgentStepsList";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useTranslation } from "@/i18n";
import { useAgentSteps } from "@/lib/callscript/useAgentSteps";
import { useActiveCall } from "@/lib/recording";
import { useMediaState, worstHealth } from "@/lib/transcript";
import { focusNextView } from "@/lib/ui/focus";
import { cn } from "@/lib/utils";

export const PILL_TICK_MS = 500;

/** Whole seconds as minutes and seconds, each at least two digits (62:05). */
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

function dotClass(health: string): string {
  if (health === "ok") return "bg-green-500 animate-health-pulse";
  if (health === "failed") return "bg-red-500";
  return "bg-yellow-500";
}

export function ActiveCallPill() {
  const { t } = useTranslation();
  const { isRecording, startedAt, stop, agentId, currentStepIndex } = useActiveCall();
  const { data: steps } = useAgentSteps(agentId);
  const { recapHealth } = useMediaState();
  const { sidebarCollapsed: collapsed } = useUIContext();
  const [now, setNow] = useState(() => Date.now());
  const running = isRecording && startedAt !== null;

  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), PILL_TICK_MS);
    return () => clearInterval(timer);
  }, [running]);

  if (!running) return null;
  const health = worstHealth(recapHealth);
  const dot = <span data-testid="call-health" data-health={health} className={cn("size-2 shrink-0 rounded-full", dotClass(health))} />;
  const label = t("phone.activeCall.stop");
  // The button goes with the call: the start screen that follows takes the focus.
  const onStop = () => {
    focusNextView();
    void stop();
  };

  if (collapsed) {
    return (
      <div data-testid="active-call" className="flex flex-col items-center gap-1 rounded-md border border-border p-1">
        {dot}
        <Tooltip>
          <TooltipTrigger asChild>
            <button type="button" aria-label={label} onClick={onStop} className="size-6 rounded bg-red-600 text-[10px] text-white hover:bg-red-700">
              ■
            </button>
          </TooltipTrigger>
          <TooltipContent side="right">{label}</TooltipContent>
        </Tooltip>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-1">
      {/* One line of its own height, contained: the clock and the dot redraw this box alone
          instead of laying out and repainting the window twice a second. */}
      <div
        data-testid="active-call"
        className="flex h-[calc(2rem+2px)] items-center gap-2 rounded-md border border-border bg-card px-2 py-1.5 text-sm contain-strict"
      >
        {dot}
        <span className="font-medium">{t("phone.activeCall.listening")}</span>
        <span data-testid="call-elapsed" className="tabular-nums text-muted-foreground">
          {formatElapsed((now - startedAt) / 1000)}
        </span>
        <span className="flex-1" />
        <button type="button" onClick={onStop} className="rounded bg-red-600 px-2 py-0.5 text-xs font-medium text-white hover:bg-red-700">
          {label}
        </button>
      </div>
      {agentId && steps && steps.length > 0 ? (
        <AgentStepsList agentId={agentId} currentStepIndex={currentStepIndex} compact showTitle />
      ) : null}
    </div>
  );
}
