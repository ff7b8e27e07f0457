// The workspace menu at the head of the side bar: the current workspace, the switch to the
// personal account or one of the user's organisations, and the creation of an organisation.
import { useQueryClient } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { useTranslation } from "@/i18n";
import { apiRequest } from "@/lib/api/client";
import { queryKeys } from "@/lib/api/query";
import { toast } from "@/lib/ui/toast";
import { CheckIcon, PlusIcon } from "./icons";
import { switchable, useOrganisationList, type OrganisationList, type Workspace } from "./queries";
import { WorkspacePicture } from "./WorkspacePicture";

/** What a switch of workspace makes every view load again. */
export const WORKSPACE_KEYS: readonly (readonly string[])[] = [
  ["halvo-organisation"], ["halvo-organisations"], ["tasks"], ["halvo-docs"], ["halvo-contacts"],
  ["halvo-integrations"], ["conversations"], ["account-memory"], ["worker-memory"], ["learned-skills"],
  ["phone-teams"], ["phone-team-members"], ["phone-team-active-sessions"], ["phone-team-member-stats"],
  ["forbidden-expressions"], ["agent-docs"], ["phone-agents"],
];

/** The workspace in use: the personal account, or the switchable organisation with that id. */
export function currentWorkspace(list: OrganisationList | undefined, personalName: string): { name: string; picture: string | null } {
  const active = list?.active_org_id;
  if (active && list?.personal_account && active === list.personal_account.id) {
    return { name: personalName, picture: list.personal_account.picture_url ?? null };
  }
  const org = switchable(list).find((o) => o.id === active);
  if (org) return { name: org.name ?? "", picture: org.picture_url ?? null };
  return { name: personalName, picture: null };
}

export function useWorkspaceSwitch() {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  return async (id: string) => {
    try {
      await apiRequest("/api/halvo/organisations/switch", { method: "POST", body: JSON.stringify({ org_id: id }) });
    } catch {
      toast.error(t("profile.orgSwitchError"));
      return;
    }
    toast.success(t("profile.orgSwitched"));
    await Promise.all(WORKSPACE_KEYS.map((k) => queryClient.invalidateQueries({ queryKey: [...k] })));
  };
}

export function WorkspaceSwitcher({ trigger }: { trigger: ReactNode }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const { data: list } = useOrganisationList();
  const orgs = switchable(list);
  const personal = list?.personal_account ?? null;
  const active = list?.active_org_id ?? null;
  const current = currentWorkspace(list, t("profile.personal"));
  const doSwitch = useWorkspaceSwitch();
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);

  const choose = (w: Workspace) => {
    if (w.id === active) return;
    void doSwitch(w.id);
  };
  const createOrg = async () => {
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    try {
      await apiRequest("/api/halvo/organisations/create", { method: "POST", body: JSON.stringify({ name: trimmed }) });
      toast.success(t("profile.orgCreated"));
      setCreating(false);
      setName("");
      void queryClient.invalidateQueries({ queryKey: queryKeys.organisations });
      void queryClient.invalidateQueries({ queryKey: queryKeys.organisation });
    } catch {
      toast.error(t("profile.orgCreateError"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>{trigger}</DropdownMenuTrigger>
      <DropdownMenuContent align="start" className="w-[18rem]">
        <DropdownMenuLabel>{t("profile.workspace")}</DropdownMenuLabel>
        <DropdownMenuItem disabled>
          <WorkspacePicture url={current.picture} name={current.name} />
          <span className="truncate">{current.name}</span>
        </DropdownMenuItem>
        {personal || orgs.length > 0 ? (
          <>
            <DropdownMenuSeparator />
            <DropdownMenuSub>
              <DropdownMenuSubTrigger>{t("ui.nav.switchWorkspace")}</DropdownMenuSubTrigger>
              <DropdownMenuSubContent className="w-[18rem]">
                {personal ? (
                  <DropdownMenuItem onSelect={() => choose(personal)}>
                    <WorkspacePicture url={personal.picture_url} name={t("profile.personal")} />
                    <span className="flex-1 truncate">{t("profile.personal")}</span>
                    {active === personal.id ? <CheckIcon aria-label="active" /> : null}
                  </DropdownMenuItem>
                ) : null}
                {orgs.length > 0 ? (
                  <>
                    <DropdownMenuSeparator />
                    <DropdownMenuLabel>{t("ui.nav.yourTeams", { count: orgs.length })}</DropdownMenuLabel>
                    {orgs.map((o) => (
                      <DropdownMenuItem key={o.id} onSelect={() => choose(o)}>
                        <WorkspacePicture url={o.picture_url} name={o.name} />
                        <span className="flex-1 truncate">{o.name}</span>
                        {active === o.id ? <CheckIcon aria-label="active" /> : null}
                      </DropdownMenuItem>
                    ))}
                  </>
                ) : null}
                <DropdownMenuSeparator />
                {creating ? (
                  <form
                    className="flex items-center gap-1 p-1"
                    onSubmit={(e) => {
                      e.preventDefault();
                      void createOrg();
                    }}
                  >
                    <Input
                      autoFocus
                      value={name}
                      placeholder={t("profile.orgNamePlaceholder")}
                      onChange={(e) => setName(e.target.value)}
                      onKeyDown={(e) => {
                        e.stopPropagation();
                        if (e.key === "Escape") {
                          setCreating(false);
                          setName("");
                        }
                      }}
                    />
                    <Button type="submit" size="icon-sm" disabled={!name.trim() || busy} aria-label={t("profile.createOrganisation")}>
                      <CheckIcon />
                    </Button>
                  </form>
                ) : (
                  <DropdownMenuItem
                    onSelect={(e) => {
                      e.preventDefault();
                      setCreating(true);
                    }}
                  >
                    <PlusIcon />
                    {t("profile.createOrganisation")}
                  </DropdownMenuItem>
                )}
              </DropdownMenuSubContent>
            </DropdownMenuSub>
          </>
        ) : null}
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={() => void navigate("/settings/organisation/")}>{t("profile.settings")}</DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
