// Texts of the cloud-database client and the service proxy: failures handed to callers and
// log lines.
#pragma once

#include <string_view>

namespace vexo::llm::texts {

// ---- Cloud-database client ----
inline constexpr std::string_view kPersistent401 =
    "Supabase JWT invalid after refresh attempt \u2014 clearing Supabase tokens";
// "Expected list from <context> but got: <result>"
inline constexpr std::string_view kExpectedList = "Expected list from {} but got: {}";
// "User is not a member of org <org id>"
inline constexpr std::string_view kNotMember = "User is not a member of org {}";
inline constexpr std::string_view kPersonalAccountNotFound = "Personal account not found";
// "Credits query failed, falling back to OAuth proxy: <error>"
inline constexpr std::string_view kCreditsFallback =
    "Credits query failed, falling back to OAuth proxy: {}";
inline constexpr std::string_view kNoIdsForMemoryUpsert =
    "No org_id/user_id available for memory upsert";
inline constexpr std::string_view kNoIdsForMemoryUpdate =
    "No org_id/user_id available for memory update";
inline constexpr std::string_view kNoUserForSkillSave = "Cannot save skill: no user_id available.";
inline constexpr std::string_view kNoUserForSkillUpdate =
    "Cannot update skill: no user_id available.";
inline constexpr std::string_view kNoUserForSkillDelete =
    "Cannot delete skill: no user_id available.";
inline constexpr std::string_view kSkillsTableMissing =
    "vexo_skills table not found in Supabase. Run the migration to create it.";

// ---- Service proxy and the Orbek gateway ----
// "No <service> token configured and proxy is not active"
inline constexpr std::string_view kNoServiceToken =
    "No {} token configured and proxy is not active";
// "Proxy returned empty token for <service>"
inline constexpr std::string_view kEmptyProxyToken = "Proxy returned empty token for {}";
inline constexpr std::string_view kOrbekNoJwt = "Orbek auth: no Supabase JWT available";
inline constexpr std::string_view kOrbekNoBaseUrl =
    "Orbek base URL unavailable (org_id resolution failed)";
inline constexpr std::string_view kOrbekNoAuth = "Orbek auth unavailable (no Supabase JWT?)";

}  // namespace vexo::llm::texts
