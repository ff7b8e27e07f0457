// The review of a stored call: its header, the analysis cards (summary, customer e-mail, what went
// well and what to improve), the agent's objectives and steps, and the warnings raised during
// the call. A card with nothing to say is left out.
import type { ReactNode } from "react";
import { CheckCircleIcon, Spinner } from "@/components/phone/icons";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useTranslation } from "@/i18n";
import { formatDuration } from "@/lib/format/call";
import {
  formatCallDate,
  formatClockTime,
  useCallAnalysis,
  useCopiedMark,
  useDashboardSettings,
  type CallDetails,
} from "@/lib/pastcall";
import type { ForbiddenTrigger } from "@/lib/records";
import { cn } from "@/lib/utils";
import {
  ArrowDownIcon,
  ArrowUpIcon,
  CheckIcon,
  ClockIcon,
  CopyIcon,
  NumberedListIcon,
  PhoneIcon,
  RefreshIcon,
  TargetIcon,
  WarningIcon,
} from "./icons";

type CopyKey = "summary" | "email" | "earlierSummary";

function CopyButton({ label, copied, onCopy }: { label: string; copied: boolean; onCopy: () => void }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon-sm" aria-label={label} data-copied={copied} onClick={onCopy}>
          {copied ? <CheckIcon className="text-green-600" /> : <CopyIcon />}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

function Card({
  title,
  icon,
  action,
  className,
  testId,
  children,
}: {
  title: string;
  icon?: ReactNode;
  action?: ReactNode;
  className?: string;
  testId: string;
  children: ReactNode;
}) {
  return (
    <section data-testid={testId} className={cn("rounded-xl border border-border bg-card p-4 text-card-foreground", className)}>
      <header className="mb-2 flex items-center gap-2">
        {icon}
        <h3 className="flex-1 text-sm font-semibold">{title}</h3>
        {action}
      </header>
      {children}
    </section>
  );
}

function Bullets({ items }: { items: readonly string[] }) {
  return (
    <ul className="list-disc space-y-1 pl-5 text-sm">
      {items.map((item, i) => (
        <li key={i}>{item}</li>
      ))}
    </ul>
  );
}

export function PostCallDashboard({ call, contactName }: { call: CallDetails; contactName: string }) {
  const { t, locale } = useTranslation();
  const settings = useDashboardSettings(call.agent_id);
  const { analytics, state, retrying, retry } = useCallAnalysis(call);
  const { copied, copy } = useCopiedMark();

  const copyButton = (key: CopyKey, label: string, text: string) => (
    <CopyButton label={label} copied={copied === key} onCopy={() => void copy(key, text)} />
  );
  const triggers = Array.isArray(call.forbidden_triggers) ? (call.forbidden_triggers as ForbiddenTrigger[]) : [];
  const speech = [
    {
      testId: "card-went-well",
      title: t("phone.detail.whatWentWell"),
      icon: <ArrowUpIcon className="text-green-600" />,
      className: "border-green-500/40 bg-green-500/5",
      items: analytics?.positive_points ?? [],
    },
    {
      testId: "card-to-improve",
      title: t("phone.detail.whatToImprove"),
      icon: <ArrowDownIcon className="text-red-600" />,
      className: "border-red-500/40 bg-red-500/5",
      items: analytics?.negative_points ?? [],
    },
  ];
  const objectives = settings.dashboardObjectives ? settings.objectives : [];
  const steps = settings.dashboardSteps ? settings.steps : [];
  const earlierSummary = !analytics && settings.dashboardSummary ? (call.summary ?? "") : "";

  return (
    <div data-testid="post-call-dashboard" className="flex flex-col gap-4 p-4">
      <header className="flex items-start gap-3">
        <span className="flex size-10 shrink-0 items-center justify-center rounded-full bg-primary/10 text-primary">
          <PhoneIcon size={18} />
        </span>
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-lg font-semibold">{contactName}</h2>
          <p className="flex items-center gap-1.5 text-xs text-muted-foreground">
            <ClockIcon size={12} />
            <span data-testid="call-when">
              {formatCallDate(call.created_at, locale)} • {formatDuration(call.duration ?? 0)}
            </span>
          </p>
        </div>
        <Badge variant="outline" className="gap-1 border-green-500/60 text-green-700 dark:text-green-300">
          <CheckCircleIcon size={12} />
          {call.direction === "inbound" ? t("phone.detail.inbound") : t("phone.detail.outbound")}
        </Badge>
      </header>

      {settings.dashboardSummary && analytics?.summary ? (
        <Card testId="card-ai-summary" title={t("phone.detail.aiSummary")} action={copyButton("summary", t("phone.detail.copySummary"), analytics.summary)}>
          <p className="whitespace-pre-wrap text-sm">{analytics.summary}</p>
        </Card>
      ) : null}

      {settings.dashboardEmail && analytics?.customer_email ? (
        <Card
          testId="card-customer-email"
          title={t("phone.detail.customerEmail")}
          action={copyButton("email", t("phone.detail.copyEmail"), analytics.customer_email)}
        >
          <p className="whitespace-pre-wrap text-sm">{analytics.customer_email}</p>
        </Card>
      ) : null}

      {earlierSummary ? (
        <Card testId="card-summary" title={t("phone.detail.summary")} action={copyButton("earlierSummary", t("phone.detail.copySummary"), earlierSummary)}>
          <p className="whitespace-pre-wrap text-sm">{earlierSummary}</p>
        </Card>
      ) : null}

      {state === "pending" ? (
        <Card testId="card-analysis-pending" title={t("phone.detail.analyzingCall")}>
          <p className="flex items-center gap-2 text-sm text-muted-foreground">
            <Spinner />
            {t("phone.detail.generatingInsights")}
          </p>
        </Card>
      ) : null}

      {state === "unavailable" ? (
        <Card testId="card-analysis-unavailable" title={t("phone.detail.analysisUnavailable")}>
          <Button variant="outline" size="sm" disabled={retrying} onClick={retry}>
            {retrying ? <Spinner /> : <RefreshIcon size={14} />}
            {retrying ? t("phone.detail.analyzingCall") : t("phone.detail.runAnalysisAgain")}
          </Button>
        </Card>
      ) : null}

      {settings.dashboardSpeech && speech.some((panel) => panel.items.length > 0) ? (
        <div className="grid gap-4 md:grid-cols-2">
          {speech.map((panel) =>
            panel.items.length > 0 ? (
              <Card key={panel.testId} testId={panel.testId} title={panel.title} icon={panel.icon} className={panel.className}>
                <Bullets items={panel.items} />
              </Card>
            ) : null,
          )}
        </div>
      ) : null}

      {objectives.length > 0 || steps.length > 0 ? (
        <div className="grid gap-4 md:grid-cols-2">
          {objectives.length > 0 ? (
            <Card testId="card-objectives" title={t("phone.detail.agentObjectives")} icon={<TargetIcon />}>
              <Bullets items={objectives} />
            </Card>
          ) : null}
          {steps.length > 0 ? (
            <Card testId="card-steps" title={t("phone.detail.agentSteps")} icon={<NumberedListIcon />}>
              <ol className="list-decimal space-y-1 pl-5 text-sm">
                {steps.map((s, i) => (
                  <li key={i}>
                    <strong>{s.name}</strong>
                    {s.description ? <div className="text-xs text-muted-foreground">{s.description}</div> : null}
                  </li>
                ))}
              </ol>
            </Card>
          ) : null}
        </div>
      ) : null}

      {triggers.length > 0 ? (
        <Card
          testId="card-warnings"
          title={t("phone.detail.warnings")}
          icon={<WarningIcon className="text-orange-600" />}
          className="border-orange-500/40 bg-orange-500/5"
        >
          <ul className="flex flex-col gap-1 text-sm">
            {triggers.map((trigger, i) => (
              <li key={i} data-testid="warning-row" className="flex items-center gap-2">
                <WarningIcon size={14} className="shrink-0 text-orange-600" />
                <span className="flex-1">{t("phone.detail.detectedExpression", { expr: trigger.expression })}</span>
                <span className="text-xs text-muted-foreground">{formatClockTime(trigger.detected_at, locale)}</span>
              </li>
            ))}
          </ul>
        </Card>
      ) : null}
    </div>
  );
}
