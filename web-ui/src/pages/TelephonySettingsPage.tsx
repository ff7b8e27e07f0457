// The choices an operator makes for this machine: appearance, interface and recording languages,
// echo cancellation and the active team.
import {
  ActiveTeamSection,
  AppearanceSection,
  EchoCancellationSection,
  InterfaceLanguageSection,
  RecordingLanguageSection,
} from "@/components/settings/sections";
import { useTranslation } from "@/i18n";
import { useAppProps } from "@/lib/teams";

export default function TelephonySettingsPage() {
  const { t } = useTranslation();
  const { appProps } = useAppProps();
  if (!appProps) {
    return (
      <div data-testid="telephony-settings-page" className="flex h-full items-center justify-center p-6 text-sm text-muted-foreground">
        {t("settingsUI.telephony.signInFirst")}
      </div>
    );
  }
  return (
    <div data-testid="telephony-settings-page" className="mx-auto flex w-full max-w-3xl flex-col gap-4 p-6">
      <h1 className="text-xl font-semibold">{t("settings.title")}</h1>
      <div className="grid gap-4 md:grid-cols-2">
        <AppearanceSection />
        <InterfaceLanguageSection />
      </div>
      <RecordingLanguageSection />
      <EchoCancellationSection />
      <ActiveTeamSection appProps={appProps} />
    </div>
  );
}
