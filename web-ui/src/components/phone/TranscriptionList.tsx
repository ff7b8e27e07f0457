// A call's transcript: the operator's words on the right, the other party's on the left. With a
// team whose setting asks for it, only the operator's lines are shown. A live transcript is a
// log whose finished lines are announced; the lines still being dictated follow it, unannounced.
import { useEffect, useMemo, useRef } from "react";
import { useTranslation } from "@/i18n";
import { usePhoneTeamAdminSettings } from "@/lib/agents/queries";
import { cn } from "@/lib/utils";

export interface DisplaySegment {
  role: "agent" | "client" | string;
  content: string;
  track?: "outbound" | "inbound";
  timestamp?: string | number;
}

export function TranscriptionList({
  segments,
  interim = NO_SEGMENTS,
  live = false,
  calleeDisplayName,
  teamId,
}: {
  segments: DisplaySegment[];
  /** Lines still being dictated (live only). */
  interim?: DisplaySegment[];
  live?: boolean;
  calleeDisplayName?: string | null;
  teamId?: string | null;
}) {
  const { t } = useTranslation();
  const { data: settings } = usePhoneTeamAdminSettings(teamId);
  const operatorOnly = !!teamId && settings.transcript_operator_only;
  const shown = useMemo(() => (operatorOnly ? segments.filter((s) => s.role === "agent") : segments), [segments, operatorOnly]);
  const pending = useMemo(() => (operatorOnly ? interim.filter((s) => s.role === "agent") : interim), [interim, operatorOnly]);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [shown.length, pending.length]);

  if (shown.length === 0 && pending.length === 0 && !live) {
    return (
      <div className="flex h-full items-center justify-center p-6 text-sm text-muted-foreground">
        {t("phone.detail.noTranscription")}
      </div>
    );
  }
  const otherLabel = calleeDisplayName || t("phone.detail.other");
  const entry = (s: DisplaySegment, key: number) => {
    const mine = s.role === "agent";
    return (
      <div
        key={key}
        data-testid="transcript-entry"
        data-speaker={mine ? "me" : "other"}
        className={cn("flex max-w-[85%] flex-col gap-1", mine ? "items-end self-end" : "items-start self-start")}
      >
        <span className="text-[10px] font-semibold uppercase tracking-wide text-muted-foreground">
          {mine ? t("phone.detail.you") : otherLabel}
        </span>
        <span
          className={cn(
            "whitespace-pre-wrap rounded-2xl px-3 py-2 text-sm",
            mine ? "rounded-br-sm bg-primary text-primary-foreground" : "rounded-bl-sm bg-muted text-foreground",
          )}
        >
          {s.content}
        </span>
      </div>
    );
  };
  if (!live) {
    return (
      <div data-testid="transcription-list" className="flex flex-col gap-3 p-4">
        {shown.map(entry)}
        <div ref={end} />
      </div>
    );
  }
  // The log stays the same element from the first line on, so that each new line is announced.
  const empty = shown.length === 0 && pending.length === 0;
  return (
    <div
      data-testid={empty ? undefined : "transcription-list"}
      className={empty ? "flex h-full items-center justify-center p-6 text-sm text-muted-foreground" : "flex flex-col gap-3 p-4"}
    >
      <div role="log" aria-live="polite" aria-label={t("phone.activeCall.liveTranscript")} className={empty ? undefined : "flex flex-col gap-3"}>
        {empty ? t("phone.detail.noTranscription") : shown.map(entry)}
      </div>
      {pending.length ? <div className="flex flex-col gap-3">{pending.map((s, i) => entry(s, shown.length + i))}</div> : null}
      <div ref={end} />
    </div>
  );
}

const NO_SEGMENTS: DisplaySegment[] = [];
