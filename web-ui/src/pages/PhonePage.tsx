// The phone console of the routes /phone and /phone/history; only the main window shows it.
import { PhoneShell } from "@/components/phone/PhoneShell";
import { Spinner } from "@/components/phone/icons";
import { useTranslation } from "@/i18n";
import { currentWindowLabel, isDesktopShell } from "@/lib/desktop/bridge";
import { useAppProps } from "@/lib/teams";

export const IS_MAIN_PHONE_WINDOW = !isDesktopShell() || currentWindowLabel() === "main";

export default function PhonePage() {
  const { t } = useTranslation();
  const { appProps, isLoading } = useAppProps();
  console.debug("[PhonePage] render", { isLoading, hasAppProps: !!appProps });
  if (!IS_MAIN_PHONE_WINDOW) return null;
  return (
    <div data-testid="phone-page" className="h-full">
      {isLoading ? (
        <div className="flex h-full items-center justify-center">
          <Spinner />
        </div>
      ) : !appProps ? (
        <div className="flex h-full items-center justify-center p-6 text-center text-sm text-muted-foreground">
          {t("phone.home.signInForHistory")}
        </div>
      ) : (
        <PhoneShell appProps={appProps} />
      )}
    </div>
  );
}
