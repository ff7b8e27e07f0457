// The administration page of one team: header, members, admin parameters and phone agents.
import type { PhoneTeam } from "@/lib/records";
import { isTeamAdminRole, type AppProps } from "@/lib/teams";
import { AdminParametersSection } from "./AdminParametersSection";
import { PhoneAgentsSection } from "./Agents";
import { CallIcon } from "./icons";
import { MembersSection } from "./Members";
import { DeleteTeamButton, EditTeamButton } from "./TeamDialogs";

export function TeamAdminView({ appProps, team }: { appProps: AppProps; team: PhoneTeam }) {
  const number = team.phone_number_friendly_name || team.phone_number;
  return (
    <div data-testid="team-admin-view" className="mx-auto flex w-full max-w-3xl flex-col gap-6 p-6">
      <header className="flex items-center gap-2">
        {team.color ? <span className="size-3 rounded-full" style={{ backgroundColor: team.color }} /> : null}
        <h1 className="text-xl font-semibold">{team.name}</h1>
        {isTeamAdminRole(team.role) ? <EditTeamButton appProps={appProps} team={team} /> : null}
        {team.role === "owner" ? <DeleteTeamButton appProps={appProps} team={team} /> : null}
        {number ? (
          <span className="ml-auto flex items-center gap-1 text-sm text-muted-foreground">
            <CallIcon />
            {number}
          </span>
        ) : null}
      </header>
      <MembersSection team={team} appProps={appProps} />
      <AdminParametersSection teamId={team.id} orgUuid={appProps.orgUuid} />
      <PhoneAgentsSection appProps={appProps} teamId={team.id} />
    </div>
  );
}
