// The call history: the user's past calls grouped by day, newest first, more loading as the
// list is scrolled; choosing a call opens it in the past-call view.
import { format, isToday, type Locale } from "date-fns";
import { useEffect, useMemo, useRef, type Ref } from "react";
import { usePhoneContext } from "@/app/PhoneProvider";
import { PhoneIcon } from "@/components/sidebar/icons";
import { useTranslation } from "@/i18n";
import { formatCallTime, formatDuration, getDateLocale, isFailedCall } from "@/lib/format/call";
import { groupCallsByDay, statusLabelKey, useCallHistory, type CallDayGroup, type CallHistoryEntry } from "@/lib/history";
import type { AppProps } from "@/lib/teams";
import { openViewFrom, openerTarget, viewTarget } from "@/lib/ui/focus";
import { cn } from "@/lib/utils";
import { callKind, getCallIcon } from "./callIcon";
import { ChevronRightIcon, HistoryTitleIcon } from "./icons";

/** How close (in px) the last group may come to the visible area before the next page loads. */
const LOAD_MARGIN_PX = 200;

const capitalised = (text: string) => text.charAt(0).toLocaleUpperCase() + text.slice(1);
const withLocale = (locale: Locale | undefined) => (locale ? { locale } : undefined);

export function CallHistory({ appProps }: { appProps: AppProps }) {
  const { t, locale } = useTranslation();
  const { calls, fetchNextPage, hasNextPage, isFetchingNextPage, isLoading } = useCallHistory(appProps);
  const groups = useMemo(() => groupCallsByDay(calls), [calls]);
  const scroller = useRef<HTMLDivElement>(null);
  const lastGroup = useRef<HTMLElement>(null);

  // The watcher reads the paging state as it is when the last group comes near.
  const paging = useRef({ hasNextPage, isFetchingNextPage, fetchNextPage });
  paging.current = { hasNextPage, isFetchingNextPage, fetchNextPage };

  // Watches the last group. Watching anew when rows arrive also fires for a group that stayed in
  // view while it grew, so a short list keeps loading until it fills the view; a failed page
  // brings no rows and so is not asked again until the list is scrolled.
  useEffect(() => {
    const target = lastGroup.current;
    if (!target || typeof IntersectionObserver === "undefined") return;
    const watcher = new IntersectionObserver(
      (entries) => {
        const p = paging.current;
        if (entries.some((e) => e.isIntersecting) && p.hasNextPage && !p.isFetchingNextPage) void p.fetchNextPage();
      },
      { root: scroller.current, rootMargin: `${LOAD_MARGIN_PX}px` },
    );
    watcher.observe(target);
    return () => watcher.disconnect();
  }, [groups]);

  const dateLocale = getDateLocale(locale);
  return (
    <div data-testid="call-history" className="flex h-full flex-col">
      <div className="flex items-center gap-2 border-b border-border px-6 py-3">
        <HistoryTitleIcon className="size-5 text-muted-foreground" />
        <h1 ref={viewTarget} tabIndex={-1} className="text-base font-semibold focus:outline-none">
          {t("phone.home.callHistory")}
        </h1>
      </div>
      <div ref={scroller} data-testid="call-history-body" className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-2xl px-6 py-4">
          {isLoading ? (
            <CallHistoryLoading />
          ) : groups.length === 0 ? (
            <CallHistoryEmptyState />
          ) : (
            <>
              {groups.map((g, i) => (
                <CallHistoryDateGroup key={g.key} ref={i === groups.length - 1 ? lastGroup : undefined} group={g} dateLocale={dateLocale} isFrench={locale === "fr"} />
              ))}
              {isFetchingNextPage ? <p className="py-4 text-center text-sm text-muted-foreground">{t("phone.home.loadingMore")}</p> : null}
            </>
          )}
        </div>
      </div>
    </div>
  );
}

export function CallHistoryLoading() {
  const { t } = useTranslation();
  return <p className="py-16 text-center text-sm text-muted-foreground">{t("phone.home.loadingHistory")}</p>;
}

export function CallHistoryEmptyState() {
  const { t } = useTranslation();
  return (
    <div data-testid="call-history-empty" className="flex flex-col items-center gap-3 py-16 text-center">
      <PhoneIcon width={48} height={48} className="text-muted-foreground" />
      <h2 className="text-lg font-semibold">{t("phone.home.noCallsYet")}</h2>
      <p className="max-w-sm text-sm text-muted-foreground">{t("phone.home.emptyHint")}</p>
    </div>
  );
}

export function CallHistoryDateGroup({
  group,
  dateLocale,
  isFrench,
  ref,
}: {
  group: CallDayGroup;
  dateLocale: Locale | undefined;
  isFrench: boolean;
  ref?: Ref<HTMLElement>;
}) {
  const { t } = useTranslation();
  const today = isToday(group.day);
  const opts = withLocale(dateLocale);
  return (
    <section ref={ref} data-testid="call-day-group" className="mb-6" style={{ animation: "fade-in 0.2s ease-out both" }}>
      <header className="mb-2 flex items-center gap-3">
        <span
          aria-hidden="true"
          className={cn(
            "flex size-10 items-center justify-center rounded-lg text-base font-semibold",
            today ? "bg-primary text-primary-foreground" : "bg-muted text-foreground",
          )}
        >
          {format(group.day, "d", opts)}
        </span>
        {/* The spaces between the lines are not drawn in the column; they part the heading's words. */}
        <h2 className="flex flex-col leading-tight">
          <span data-testid="call-day-name" className="text-sm font-semibold">
            {capitalised(format(group.day, "EEEE", opts))}
          </span>{" "}
          <span className="sr-only">{format(group.day, "d", opts)} </span>
          <span className="text-xs text-muted-foreground">{capitalised(format(group.day, "MMMM yyyy", opts))}</span>
          {today ? (
            <>
              {" "}
              <span data-testid="call-day-today" className="text-xs font-medium text-primary">
                {t("phone.home.today")}
              </span>
            </>
          ) : null}
        </h2>
      </header>
      <ul className="flex flex-col gap-1.5">
        {group.calls.map((call, i) => (
          <CallHistoryItemRow key={call.id} call={call} index={i} dateLocale={dateLocale} isFrench={isFrench} />
        ))}
      </ul>
    </section>
  );
}

const TILE = { failed: "bg-red-500/10", inbound: "bg-blue-500/10", outbound: "bg-green-500/10" } as const;
const KIND_TEXT = { failed: "a11y.callMissed", inbound: "a11y.callInbound", outbound: "a11y.callOutbound" } as const;

export function CallHistoryItemRow({
  call,
  index,
  dateLocale,
  isFrench,
}: {
  call: CallHistoryEntry;
  index: number;
  dateLocale: Locale | undefined;
  isFrench: boolean;
}) {
  const { t } = useTranslation();
  const { selectedPastCallId, setSelectedPastCallId } = usePhoneContext();
  const failed = isFailedCall(call.status, call.duration);
  const number = (call.direction === "inbound" ? call.from_number : call.to_number) || t("phone.home.unknown");
  const selected = selectedPastCallId === call.id;
  const kind = callKind(call.direction, call.status, call.duration);
  const focusKey = `call:${call.id}`;
  return (
    <li style={{ animation: `splash-in 0.2s ease-out ${index * 0.05}s both` }}>
      <button
        ref={openerTarget(focusKey)}
        type="button"
        data-testid="call-history-row"
        aria-current={selected ? "true" : undefined}
        onClick={() => {
          openViewFrom(focusKey);
          setSelectedPastCallId(call.id, call.team_id ?? null);
        }}
        className={cn(
          "flex w-full items-center gap-3 rounded-lg border px-3 py-2.5 text-left transition hover:bg-accent",
          selected ? "border-primary bg-primary/10" : "border-border bg-card",
        )}
      >
        <span className={cn("flex size-9 shrink-0 items-center justify-center rounded-md", TILE[kind])}>
          {getCallIcon(call.direction, call.status, call.duration)}
          <span className="sr-only">{t(KIND_TEXT[kind])}</span>
        </span>
        <span className="flex min-w-0 flex-1 flex-col">
          <span data-testid="call-history-number" className="truncate text-sm font-medium">
            {number}
          </span>
          <span data-testid="call-history-details" className="text-xs text-muted-foreground">
            {failed ? (
              <>
                <span className="text-red-700 dark:text-red-300">{t(statusLabelKey(call.status))}</span> •{" "}
              </>
            ) : call.duration && call.duration > 0 ? (
              `${formatDuration(call.duration)} • `
            ) : null}
            {call.created_at ? formatCallTime(call.created_at, dateLocale, isFrench) : null}
          </span>
        </span>
        <ChevronRightIcon className="size-4 shrink-0 text-muted-foreground" />
      </button>
    </li>
  );
}
