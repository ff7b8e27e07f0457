// A call's transcript: the operator's words on the right, the other party's on the left. With a
// team whose setting asks for it, only the operator's lines are shown.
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
  calleeDisplayName,
  teamId,
}: {
  segments: DisplaySegment[];
  calleeDisplayName?: string | null;
  teamId?: string | null;
}) {
  const { t } = useTranslation();
  const { data: settings } = usePhoneTeamAdminSettings(teamId);
  const shown = useMemo(
    () => (teamId && settings.transcript_operator_only ? segments.filter((s) => s.role === "agent") : segments),
    [segments, teamId, settings.transcript_operator_only],
  );
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [shown.length]);

  if (shown.length === 0) {
    return (
      <div className="flex h-full items-center justify-center p-6 text-sm text-muted-foreground">
        {t("phone.detail.noTranscription")}
      </div>
    );
  }
  const otherLabel = calleeDisplayName || t("phone.detail.other");
  return (
    <div data-testid="transcription-list" className="flex flex-col gap-3 p-4">
      {shown.map((s, i) => {
        const mine = s.role === "agent";
        return (
          <div
            key={i}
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
      })}
      <div ref={end} />
    </div>
  );
}
