// Texts of the account sign-in: failures handed to the interface and log lines.
#pragma once

#include <string_view>

namespace vexo::llm::texts {

inline constexpr std::string_view kStateMismatch = "OAuth state mismatch";
inline constexpr std::string_view kNoAccessTokenForRefresh =
    "No access token available for refresh";
inline constexpr std::string_view kNoCodeOrTokens = "No authorization code or tokens received";
inline constexpr std::string_view kClientIdNotConfigured = "Halvo client ID not configured";
inline constexpr std::string_view kMissingFactorOrCode = "Missing factor_id or code";
// "Can't reach the Halvo cloud at <host>: <reason>"; the interface shows it in its language
// from the answer's `host` and `reason`.
inline constexpr std::string_view kCloudUnreachable = "Can't reach the Halvo cloud at {}: {}";
inline constexpr std::string_view kCloudUnreachableCode = "cloud_unreachable";

// "OAuth refresh fallback failed: <error>"
inline constexpr std::string_view kOAuthFallbackFailed = "OAuth refresh fallback failed: {}";
inline constexpr std::string_view kCoolingDown =
    "All token refresh attempts failed, cooling down for 10s. Re-login required.";
// "Failed to save Halvo tokens to DB: <error>"
inline constexpr std::string_view kSaveFailed = "Failed to save Halvo tokens to DB: {}";
inline constexpr std::string_view kClearFailed = "Failed to clear Halvo tokens from DB: {}";
inline constexpr std::string_view kReloadFailed = "Could not reload Halvo tokens from DB: {}";
inline constexpr std::string_view kSupabaseRefreshFailed = "Supabase JWT refresh failed: {}";
inline constexpr std::string_view kOAuthRefreshFailed = "OAuth token refresh failed: {}";
inline constexpr std::string_view kMfaFactorsFailed = "Could not read MFA factors: {}";
inline constexpr std::string_view kMfaChallengeFailed = "MFA challenge failed: {}";
inline constexpr std::string_view kMfaVerifyFailed = "MFA verify failed: {}";

}  // namespace vexo::llm::texts
