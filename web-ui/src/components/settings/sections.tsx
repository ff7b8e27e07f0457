// The five sections of the telephony settings page.
import type { ReactNode } from "react";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Switch } from "@/components/ui/switch";
import { useTranslation } from "@/i18n";
import { useTheme, useUpdateSettings } from "@/lib/api/account";
import { useSettings } from "@/lib/api/settings";
import { RECORDING_LANGUAGES, isRecordingLanguage, useRecordingLanguage } from "@/lib/forbidden/useRecordingLanguage";
import { useSelectedTeam, type AppProps } from "@/lib/teams";
import { toast } from "@/lib/ui/toast";
import { cn } from "@/lib/utils";
import { MonitorIcon, MoonIcon, SunIcon, UsersIcon } from "./icons";

function Section({ title, description, icon, children, testId }: { title: string; description: string; icon?: ReactNode; children: ReactNode; testId: string }) {
  return (
    <section data-testid={testId} className="rounded-lg border border-border bg-card p-5 text-card-foreground">
      <div className="mb-4 flex items-start gap-3">
        {icon}
        <div>
          <h2 className="text-sm font-semibold">{title}</h2>
          <p className="text-xs text-muted-foreground">{description}</p>
        </div>
      </div>
      {children}
    </section>
  );
}

const THEMES = [
  { value: "light", key: "settings.appearanceLight", Icon: SunIcon },
  { value: "dark", key: "settings.appearanceDark", Icon: MoonIcon },
  { value: "system", key: "settings.appearanceSystem", Icon: MonitorIcon },
] as const;

export function AppearanceSection() {
  const { t } = useTranslation();
  const { theme, setTheme } = useTheme();
  return (
    <Section testId="appearance-section" title={t("settings.appearance")} description={t("settings.appearanceDescription")}>
      <div className="grid grid-cols-3 gap-2">
        {THEMES.map(({ value, key, Icon }) => {
          const chosen = theme === value;
          return (
            <button
              key={value}
              type="button"
              aria-pressed={chosen}
              onClick={() => setTheme(value)}
              className={cn(
                "flex flex-col items-center gap-1.5 rounded-md border px-3 py-3 text-xs transition-colors",
                chosen ? "border-primary bg-primary/10 text-foreground" : "border-border text-muted-foreground hover:bg-accent",
              )}
            >
              <Icon filled={chosen} />
              {t(key)}
            </button>
          );
        })}
      </div>
    </Section>
  );
}

const INTERFACE_LANGUAGES = [
  { value: "system", key: "settings.languageSystem" },
  { value: "en", key: "settings.languageEn" },
  { value: "fr", key: "settings.languageFr" },
] as const;

export function InterfaceLanguageSection() {
  const { t } = useTranslation();
  const { data } = useSettings();
  const update = useUpdateSettings();
  const value = typeof data?.language === "string" && data.language ? data.language : "system";
  return (
    <Section testId="interface-language-section" title={t("settings.language")} description={t("settings.languageDescription")}>
      <Select value={value} onValueChange={(language) => update.mutate({ language }, { onError: () => undefined })}>
        <SelectTrigger aria-label={t("settings.language")}>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {INTERFACE_LANGUAGES.map((l) => (
            <SelectItem key={l.value} value={l.value}>
              {t(l.key)}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </Section>
  );
}

export function RecordingLanguageSection() {
  const { t } = useTranslation();
  const { language, setLanguage } = useRecordingLanguage();
  return (
    <Section
      testId="recording-language-section"
      title={t("settingsUI.telephony.recordingLanguage")}
      description={t("settingsUI.telephony.recordingLanguageDesc")}
    >
      <Select value={language} onValueChange={(code) => isRecordingLanguage(code) && setLanguage(code)}>
        <SelectTrigger aria-label={t("settingsUI.telephony.recordingLanguage")}>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {RECORDING_LANGUAGES.map((l) => (
            <SelectItem key={l.code} value={l.code}>
              {l.label}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </Section>
  );
}

export function EchoCancellationSection() {
  const { t } = useTranslation();
  const { data } = useSettings();
  const update = useUpdateSettings();
  const enabled = data?.recap_aec_enabled !== false;
  return (
    <Section
      testId="echo-cancellation-section"
      title={t("settingsUI.security.echoCancellation")}
      description={t("settingsUI.security.echoCancellationDesc")}
    >
      <Switch
        aria-label={t("settingsUI.security.echoCancellation")}
        checked={enabled}
        onCheckedChange={(on) =>
          update.mutate(
            { recap_aec_enabled: on, recap_headset_mode: !on },
            { onError: () => toast.error(t("settingsUI.security.echoUpdateError")) },
          )
        }
      />
    </Section>
  );
}

export function ActiveTeamSection({ appProps }: { appProps: AppProps }) {
  const { t } = useTranslation();
  const { teams, selectedTeamId, setSelectedTeamId, isLoading } = useSelectedTeam(appProps);
  let body: ReactNode;
  if (isLoading) body = <p className="text-xs text-muted-foreground">{t("common.loading")}</p>;
  else if (!teams.length) body = <p className="text-xs text-muted-foreground">{t("settingsUI.telephony.activeTeamNone")}</p>;
  else
    body = (
      <Select value={selectedTeamId ?? undefined} onValueChange={(id) => setSelectedTeamId(id)}>
        <SelectTrigger aria-label={t("settingsUI.telephony.activeTeam")}>
          <SelectValue placeholder={t("settingsUI.telephony.activeTeamPlaceholder")} />
        </SelectTrigger>
        <SelectContent>
          {teams.map((team) => {
            const number = team.phone_number_friendly_name || team.phone_number;
            return (
              <SelectItem key={team.id} value={team.id}>
                <span className="flex items-center gap-2">
                  {team.color ? <span className="size-2 rounded-full" style={{ backgroundColor: team.color }} /> : null}
                  {team.name}
                  {number ? <span className="text-muted-foreground">· {number}</span> : null}
                </span>
              </SelectItem>
            );
          })}
        </SelectContent>
      </Select>
    );
  return (
    <Section
      testId="active-team-section"
      icon={<UsersIcon className="mt-0.5 text-muted-foreground" />}
      title={t("settingsUI.telephony.activeTeam")}
      description={t("settingsUI.telephony.activeTeamDesc")}
    >
      {body}
    </Section>
  );
}
