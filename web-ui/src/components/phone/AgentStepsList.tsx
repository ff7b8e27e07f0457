// The steps of a call script, with the steps reached checked and the current one highlighted.
import { useTranslation } from "@/i18n";
import { useAgentSteps } from "@/lib/callscript/useAgentSteps";
import { cn } from "@/lib/utils";
import { CheckCircleIcon, CircleIcon, ListIcon, Spinner, UnlinkIcon } from "./icons";

export function AgentStepsList({
  agentId,
  currentStepIndex,
  compact = false,
  showTitle = false,
}: {
  agentId: string | null | undefined;
  currentStepIndex: number | null;
  compact?: boolean;
  showTitle?: boolean;
}) {
  const { t } = useTranslation();
  const { data: steps, isLoading } = useAgentSteps(agentId);
  const iconSize = compact ? 14 : 18;

  if (!agentId) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 p-4 text-center text-sm text-muted-foreground">
        <UnlinkIcon size={iconSize} />
        {t("phone.detail.noAgentAttached")}
      </div>
    );
  }
  if (isLoading) {
    return (
      <div className="flex h-full items-center justify-center p-4">
        <Spinner />
      </div>
    );
  }
  if (!steps || steps.length === 0) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 p-4 text-center text-sm text-muted-foreground">
        <ListIcon size={iconSize} />
        {t("phone.detail.noSteps")}
      </div>
    );
  }
  const marked = typeof currentStepIndex === "number";
  return (
    <div className="flex min-h-0 flex-col">
      {showTitle ? (
        <div className={cn("flex items-center gap-2 font-semibold", compact ? "px-2 py-1 text-xs" : "px-3 py-2 text-sm")}>
          <ListIcon size={iconSize} />
          {t("phone.detail.stepsTitle")}
        </div>
      ) : null}
      <ol data-testid="agent-steps" className={cn("flex flex-col overflow-y-auto", compact ? "gap-1 p-1" : "gap-2 p-2")}>
        {steps.map((step, i) => {
          const done = marked && i <= currentStepIndex!;
          const current = marked && i === currentStepIndex;
          return (
            <li
              key={`${i}:${step.name}`}
              data-testid="agent-step"
              data-state={current ? "current" : done ? "done" : "pending"}
              aria-current={current ? "step" : undefined}
              className={cn(
                "flex items-start gap-2 rounded-lg border",
                compact ? "px-2 py-1 text-xs" : "px-3 py-2 text-sm",
                current ? "border-primary bg-primary/10" : done ? "border-transparent bg-muted" : "border-border",
              )}
            >
              <span className={cn("mt-0.5 shrink-0", done ? "text-primary" : "text-muted-foreground")}>
                {done ? <CheckCircleIcon filled size={iconSize} /> : <CircleIcon size={iconSize} />}
              </span>
              <span className="flex min-w-0 flex-col">
                <span className={cn("font-medium", current && "text-primary")}>
                  {i + 1}. {step.name || t("phone.detail.unnamedStep")}
                </span>
                {step.description ? (
                  <span className={cn("text-muted-foreground", compact ? "text-[11px]" : "text-xs")}>{step.description}</span>
                ) : null}
              </span>
            </li>
          );
        })}
      </ol>
    </div>
  );
}
