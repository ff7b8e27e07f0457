// The credits of the account in the user menu: the amount, the sources in a tooltip, and a bar.
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useTranslation } from "@/i18n";
import { CoinsIcon, InfoIcon } from "./icons";
import { formatCredits, summariseCredits, type CreditLine, type Credits } from "./credits";

const LABEL_KEYS: Record<CreditLine["label"], string> = {
  plan: "ui.nav.creditsPlan",
  prepaid: "ui.nav.creditsPrepaid",
  payPerUse: "ui.nav.creditsPayPerUse",
  daily: "ui.nav.creditsDaily",
};

export function CreditsBlock({ credits }: { credits: Credits | null | undefined }) {
  const { t } = useTranslation();
  const summary = summariseCredits(credits);
  if (!summary) return null;
  return (
    <div className="flex flex-col gap-1.5 px-2 py-1.5" data-testid="credits">
      <div className="flex items-center gap-1.5 text-sm">
        <CoinsIcon />
        <span className="flex-1">{t("ui.nav.creditsAmount", { amount: formatCredits(summary.total) })}</span>
        <Tooltip delayDuration={200}>
          <TooltipTrigger asChild>
            <button type="button" className="text-muted-foreground" aria-label="credits details">
              <InfoIcon />
            </button>
          </TooltipTrigger>
          <TooltipContent side="right">
            {summary.lines.map((l) => (
              <div key={l.label}>
                {t(LABEL_KEYS[l.label])}
                {formatCredits(l.available)} / {formatCredits(l.total)}
              </div>
            ))}
          </TooltipContent>
        </Tooltip>
      </div>
      <div className="h-1 overflow-hidden rounded-full bg-muted">
        <div data-testid="credits-bar" className="h-full bg-primary" style={{ width: `${summary.percent}%` }} />
      </div>
    </div>
  );
}
