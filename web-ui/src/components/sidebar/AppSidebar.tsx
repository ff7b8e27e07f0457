// The side bar at the left of every page: the workspace head, the navigation, the running
// call's place, and the user menu.
import type { ReactNode } from "react";
import { Link, useLocation } from "react-router";
import { useUIContext } from "@/app/contexts";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { useTranslation } from "@/i18n";
import { cn } from "@/lib/utils";
import { NewTeamButton } from "@/components/admin/TeamDialogs";
import { isTeamAdminRole, useAppProps, usePhoneTeams } from "@/lib/teams";
import { ActiveCallPill } from "./ActiveCallPill";
import { HistoryIcon, PanelIcon, PhoneIcon, SettingsIcon, ShieldIcon } from "./icons";
import { useOrganisationList } from "./queries";
import { UserMenu } from "./UserMenu";
import { currentWorkspace, WorkspaceSwitcher } from "./WorkspaceSwitcher";
import { WorkspacePicture } from "./WorkspacePicture";
import { ChevronIcon } from "./icons";

interface NavEntry {
  to: string;
  label: string;
  icon: (p: { filled?: boolean }) => ReactNode;
  active: boolean;
  /** The admin entry, followed by the administered teams while it is active. */
  admin?: boolean;
}

function NavLink({ entry, collapsed }: { entry: NavEntry; collapsed: boolean }) {
  const link = (
    <Link
      to={entry.to}
      aria-current={entry.active ? "page" : undefined}
      className={cn(
        "flex h-9 items-center gap-2 rounded-md px-2 text-sm transition-colors hover:bg-accent",
        entry.active && "bg-accent font-medium text-accent-foreground",
      )}
    >
      {entry.icon({ filled: entry.active })}
      {collapsed ? <span className="sr-only">{entry.label}</span> : <span className="truncate">{entry.label}</span>}
    </Link>
  );
  if (!collapsed) return link;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{link}</TooltipTrigger>
      <TooltipContent side="right">{entry.label}</TooltipContent>
    </Tooltip>
  );
}

export function AppSidebar() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const { sidebarCollapsed: collapsed, toggleSidebar } = useUIContext();
  const { data: list } = useOrganisationList();
  const workspace = currentWorkspace(list, t("profile.personal"));
  const { appProps } = useAppProps();
  const { data: teams } = usePhoneTeams(appProps);
  const adminTeams = teams.filter((team) => isTeamAdminRole(team.role));
  const onAdmin = pathname.startsWith("/phone/admin");
  const adminTeamInPath = pathname.startsWith("/phone/admin/") ? pathname.slice("/phone/admin/".length).split("/")[0] : "";
  const highlightedTeam = adminTeamInPath || adminTeams[0]?.id;

  const entries: NavEntry[] = [
    { to: "/phone", label: t("ui.nav.phone"), icon: (p) => <PhoneIcon {...p} />, active: pathname === "/phone" },
    { to: "/phone/history", label: t("ui.nav.history"), icon: (p) => <HistoryIcon {...p} />, active: pathname.startsWith("/phone/history") },
    ...(adminTeams.length
      ? [{ to: `/phone/admin/${adminTeams[0].id}`, label: t("ui.nav.admin"), icon: (p: { filled?: boolean }) => <ShieldIcon {...p} />, active: onAdmin, admin: true }]
      : []),
    { to: "/settings/telephony", label: t("ui.nav.settings"), icon: (p) => <SettingsIcon {...p} />, active: pathname.startsWith("/settings") },
  ];

  return (
    <aside
      data-testid="sidebar"
      className={cn(
        "flex h-full shrink-0 flex-col gap-2 border-r border-border bg-sidebar p-2 transition-[width] duration-200 animate-[sidebar-in_0.2s_ease-out]",
        collapsed ? "w-[52px]" : "w-[256px]",
      )}
    >
      {/* One toggle element in both states, so that it keeps the focus when pressed. */}
      <div className="flex items-center gap-1">
        {collapsed ? null : (
          <WorkspaceSwitcher
            trigger={
              <button type="button" data-testid="workspace-button" className="flex min-w-0 flex-1 items-center gap-2 rounded-md p-1.5 text-left hover:bg-accent">
                <WorkspacePicture url={workspace.picture} name={workspace.name} />
                <span className="flex-1 truncate text-sm font-medium">{workspace.name}</span>
                <ChevronIcon className="text-muted-foreground" />
              </button>
            }
          />
        )}
        <Tooltip>
          <TooltipTrigger asChild>
            <button
              type="button"
              data-testid="sidebar-toggle"
              onClick={toggleSidebar}
              aria-label={collapsed ? t("ui.nav.openMenu") : t("ui.nav.collapseMenu")}
              aria-expanded={!collapsed}
              className={collapsed ? "group flex h-9 flex-1 items-center justify-center rounded-md hover:bg-accent" : "rounded-md p-1.5 hover:bg-accent"}
            >
              {collapsed ? (
                <>
                  <span className="group-hover:hidden">
                    <WorkspacePicture url={workspace.picture} name={workspace.name} />
                  </span>
                  <PanelIcon className="hidden group-hover:block" />
                </>
              ) : (
                <PanelIcon />
              )}
            </button>
          </TooltipTrigger>
          <TooltipContent side="right">{collapsed ? t("ui.nav.openMenu") : t("ui.nav.collapseMenu")}</TooltipContent>
        </Tooltip>
      </div>
      <nav className="flex flex-col gap-0.5">
        {entries.map((e) => (
          <div key={e.to} className="contents">
            <NavLink entry={e} collapsed={collapsed} />
            {e.admin && onAdmin && !collapsed ? (
              <div data-testid="admin-teams" className="ml-4 flex flex-col gap-0.5 border-l border-border pl-2">
                {adminTeams.map((team) => (
                  <Link
                    key={team.id}
                    to={`/phone/admin/${team.id}`}
                    aria-current={team.id === highlightedTeam ? "page" : undefined}
                    className={cn(
                      "flex h-8 items-center gap-2 rounded-md px-2 text-sm hover:bg-accent",
                      team.id === highlightedTeam && "bg-accent font-medium text-accent-foreground",
                    )}
                  >
                    <span className="size-2 shrink-0 rounded-full" style={{ backgroundColor: team.color ?? "currentColor" }} />
                    <span className="truncate">{team.name}</span>
                  </Link>
                ))}
                {appProps ? <NewTeamButton appProps={appProps} /> : null}
              </div>
            ) : null}
          </div>
        ))}
      </nav>
      <ActiveCallPill />
      <div className="flex-1" />
      <UserMenu collapsed={collapsed} />
    </aside>
  );
}
