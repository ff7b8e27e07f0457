export * from "./identity";
export * from "./roles";
export * from "./usePhoneTeams";
export * from "./useSelectedTeam";
