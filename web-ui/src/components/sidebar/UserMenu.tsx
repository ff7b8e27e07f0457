// The user's menu at the foot of the side bar: profile, credits, settings, theme, language and
// the sign-out.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "react-router";
import { useState } from "react";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Avatar, AvatarFallback, AvatarImage } from "@/components/ui/avatar";
import { useTranslation } from "@/i18n";
import { signOut, useHalvoAuthStatus, useTheme, useUpdateSettings } from "@/lib/api/account";
import { queryKeys } from "@/lib/api/query";
import { useSettings } from "@/lib/api/settings";
import { useAppProps, useSelectedTeam } from "@/lib/teams";
import { ChevronIcon } from "./icons";
import { CreditsBlock } from "./CreditsBlock";
import { displayName, useCredits, useProfile } from "./queries";

/** The team's colour as text on its own tint: drawn towards the theme's text colour until it reads. */
const readableTeamColor = (color: string) => `color-mix(in srgb, ${color} 35%, hsl(var(--foreground)))`;

export function UserMenu({ collapsed }: { collapsed: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const { data: profile } = useProfile();
  const { data: credits } = useCredits();
  const { data: status } = useHalvoAuthStatus();
  const { data: settings } = useSettings();
  const { theme, setTheme } = useTheme();
  const updateSettings = useUpdateSettings();
  const [signingOut, setSigningOut] = useState(false);
  const { appProps } = useAppProps();
  const { teams, selectedTeamId } = useSelectedTeam(appProps);
  const team = teams.find((x) => x.id === selectedTeamId);

  const name = displayName(profile) ?? t("ui.nav.defaultUser");
  const initials = name.slice(0, 2).toUpperCase();
  const email = profile?.email ?? "";
  const language = typeof settings?.language === "string" && settings.language ? settings.language : "system";

  const onSignOut = async () => {
    setSigningOut(true);
    try {
      await signOut(queryClient);
      await queryClient.refetchQueries({ queryKey: queryKeys.auth.status });
    } catch {
      /* the menu stays as it was */
    } finally {
      setSigningOut(false);
    }
  };

  const picture = (
    <Avatar className="size-8">
      {profile?.picture_url ? <AvatarImage src={profile.picture_url} alt="" /> : null}
      <AvatarFallback aria-hidden="true">{initials}</AvatarFallback>
    </Avatar>
  );

  return (
    <>
      {!collapsed && team ? (
        <div data-testid="current-team" className="flex items-center gap-1.5 px-1.5 text-xs text-muted-foreground">
          <span>{t("ui.nav.currentTeam")}</span>
          <span
            className="truncate rounded px-1.5 py-0.5 font-medium"
            style={team.color ? { color: readableTeamColor(team.color), backgroundColor: `${team.color}1a` } : undefined}
          >
            {team.name}
          </span>
        </div>
      ) : null}
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <button type="button" data-testid="user-menu" aria-label={collapsed ? t("a11y.userMenu", { name }) : undefined} className="flex w-full items-center gap-2 rounded-md p-1.5 text-left hover:bg-accent">
          {picture}
          {collapsed ? null : (
            <>
              <span className="min-w-0 flex-1">
                <span className="block truncate text-sm font-medium">{name}</span>
                {email ? <span className="block truncate text-xs text-muted-foreground">{email}</span> : null}
              </span>
              <ChevronIcon className="text-muted-foreground" />
            </>
          )}
        </button>
      </DropdownMenuTrigger>
      <DropdownMenuContent side="right" align="end" className="w-[14rem]">
        <div className="flex items-center gap-2 px-2 py-1.5">
          {picture}
          <span className="min-w-0">
            <span className="block truncate text-sm font-medium">{name}</span>
            {email ? <span className="block truncate text-xs text-muted-foreground">{email}</span> : null}
          </span>
        </div>
        <CreditsBlock credits={credits?.credits} />
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={() => void navigate("/settings/telephony/")}>{t("profile.settings")}</DropdownMenuItem>
        <DropdownMenuSub>
          <DropdownMenuSubTrigger>{t("ui.nav.theme")}</DropdownMenuSubTrigger>
          <DropdownMenuSubContent>
            <DropdownMenuRadioGroup value={theme} onValueChange={setTheme}>
              <DropdownMenuRadioItem value="light">{t("settings.appearanceLight")}</DropdownMenuRadioItem>
              <DropdownMenuRadioItem value="dark">{t("settings.appearanceDark")}</DropdownMenuRadioItem>
              <DropdownMenuRadioItem value="system">{t("settings.appearanceSystem")}</DropdownMenuRadioItem>
            </DropdownMenuRadioGroup>
          </DropdownMenuSubContent>
        </DropdownMenuSub>
        <DropdownMenuSub>
          <DropdownMenuSubTrigger>{t("settings.language")}</DropdownMenuSubTrigger>
          <DropdownMenuSubContent>
            <DropdownMenuRadioGroup value={language} onValueChange={(v) => updateSettings.mutate({ language: v })}>
              <DropdownMenuRadioItem value="system">{t("ui.nav.languageAuto")}</DropdownMenuRadioItem>
              <DropdownMenuRadioItem value="en">English</DropdownMenuRadioItem>
              <DropdownMenuRadioItem value="fr">Français</DropdownMenuRadioItem>
            </DropdownMenuRadioGroup>
          </DropdownMenuSubContent>
        </DropdownMenuSub>
        <DropdownMenuSeparator />
        <DropdownMenuItem disabled={status?.authenticated !== true || signingOut} onSelect={() => void onSignOut()}>
          {t("profile.signOut")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
    </>
  );
}
