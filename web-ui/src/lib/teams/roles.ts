// Two small tests on teams used across the phone screens.

/** "owner" and "admin" administer a team. */
export function isTeamAdminRole(role: string | null | undefined): boolean {
  return role === "owner" || role === "admin";
}

/** No team id, or one beginning with "default-team__", stands for the user's personal scope. */
export function isDefaultPhoneTeam(teamId: string | null | undefined): boolean {
  return !teamId || teamId.startsWith("default-team__");
}
