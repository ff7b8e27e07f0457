// The start screen: one large button that starts a recording.
import { useTranslation } from "@/i18n";
import { viewTarget } from "@/lib/ui/focus";
import { RecordIcon } from "./icons";

export function StartLanding({ onStart }: { onStart: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex h-full items-center justify-center p-6">
      <h1 className="sr-only">{t("ui.nav.phone")}</h1>
      <button
        ref={viewTarget}
        type="button"
        data-testid="start-recording"
        onClick={onStart}
        className="flex max-w-md flex-col items-center gap-4 rounded-2xl border border-border bg-card px-12 py-10 text-card-foreground shadow-sm transition hover:border-primary hover:shadow-md focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <span className="flex size-20 items-center justify-center rounded-full bg-red-500/10 text-red-500">
          <RecordIcon size={40} />
        </span>
        <span className="text-xl font-semibold">{t("phone.home.startCallTitle")}</span>
        <span className="text-center text-sm text-muted-foreground">{t("phone.home.startCallSubtitle")}</span>
      </button>
    </div>
  );
}
