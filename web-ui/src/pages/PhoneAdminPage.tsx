// Team administration (its content comes with the teams).
import { useParams } from "react-router";

export default function PhoneAdminPage() {
  const { teamId } = useParams();
  return <div data-testid="phone-admin-page" data-team={teamId ?? ""} className="h-full" />;
}
