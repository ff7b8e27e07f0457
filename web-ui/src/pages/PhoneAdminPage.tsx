// Team administration: the teams the user administers, one at a time.
import { useEffect, type ReactNode } from "react";
import { useNavigate, useParams } from "react-router";
import { Spinner } from "@/components/admin/icons";
import { TeamAdminView } from "@/components/admin/TeamAdminView";
import { UsersIcon } from "@/components/settings/icons";
import { Button } from "@/components/ui/button";
import { useTranslation } from "@/i18n";
import { isTeamAdminRole, useAppProps, usePhoneTeams } from "@/lib/teams";

export default function PhoneAdminPage() {
  const { teamId } = useParams();
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { appProps, isLoading: identityLoading } = useAppProps();
  const { data: teams, isLoading, isFetched } = usePhoneTeams(appProps);
  const adminTeams = teams.filter((team) => isTeamAdminRole(team.role));
  const shown = adminTeams.find((team) => team.id === teamId) ?? adminTeams[0];
  const firstId = adminTeams[0]?.id;
  const misplaced = isFetched && !!teamId && !adminTeams.some((team) => team.id === teamId);

  useEffect(() => {
    if (misplaced) navigate(firstId ? `/phone/admin/${firstId}` : "/phone/admin", { replace: true });
  }, [misplaced, firstId, navigate]);

  let body;
  if (identityLoading) body = <Centered><Spinner /></Centered>;
  else if (!appProps) body = <Centered><p className="text-sm text-muted-foreground">{t("phone.admin.signInForTeam")}</p></Centered>;
  else if (isLoading) body = <Centered><Spinner /></Centered>;
  else if (!shown)
    body = (
      <Centered>
        <UsersIcon width={32} height={32} className="text-muted-foreground" />
        <p className="max-w-md text-center text-sm text-muted-foreground">{t("phone.admin.notAdmin")}</p>
        <Button variant="outline" onClick={() => navigate("/phone")}>
          {t("phone.admin.backToPhone")}
        </Button>
      </Centered>
    );
  else body = <TeamAdminView key={shown.id} appProps={appProps} team={shown} />;
  return (
    <div data-testid="phone-admin-page" data-team={teamId ?? ""} className="h-full">
      {body}
    </div>
  );
}

function Centered({ children }: { children: ReactNode }) {
  return <div className="flex h-full flex-col items-center justify-center gap-3 p-6">{children}</div>;
}
