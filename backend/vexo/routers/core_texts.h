// The core routes' own texts: replies, error details and the log lines that tests read.
#pragma once

namespace vexo::routers::texts {

// ---- Health ----
inline constexpr const char* kSequenceNotFound = "Sequence not found";
inline constexpr const char* kDefaultChatTitle = "Chat";

// ---- Settings ----
inline constexpr const char* kApiKeysSaved = "API keys saved and active. No restart needed.";
// Complete replies such as this one stand without a trailing separator. The texts that end in a
// colon and a space are the ones that leave room for a cause.
inline constexpr const char* kPathMustBeAbsolute = "Path must be absolute";
// The trailing colon and space are part of the text: a cause put straight after it, such as "disk
// full", reads "Copy failed: disk full".
inline constexpr const char* kCopyFailed = "Copy failed: ";
// Before a workspace refusal in the answer to PATCH /settings, which names the field.
inline constexpr const char* kInvalidWorkspaceField = "Invalid workspace_dir: ";
// The workspace refusals are whole sentences, so they read correctly both alone and after the
// "Invalid workspace_dir: " prefix.
inline constexpr const char* kWorkspaceIsRoot = "The workspace cannot be the root folder";
// Worded for the home folder "itself": the text says nothing against a folder below it.
inline constexpr const char* kWorkspaceIsHome = "The workspace cannot be the home folder itself";
inline constexpr const char* kWorkspaceNotAbsolute = "The workspace must be an absolute folder";
inline constexpr const char* kWorkspaceIsSystem = "The workspace cannot be a system folder";
inline constexpr const char* kWorkspaceHoldsNul = "The workspace path cannot hold a NUL character";
inline constexpr const char* kWorkspaceTooLong =
    "The workspace path is longer than the system's path limit";
inline constexpr const char* kWorkspaceHoldsData =
    "The workspace cannot be a folder that holds the data directory";

// ---- Backup ----
inline constexpr const char* kMustUploadZip = "Must upload a .zip file";
// The refusals of an archive as a whole repeat the "Invalid backup: " opening inside each text, so
// adding a prefix to them would double it.
inline constexpr const char* kMissingMetadata = "Invalid backup: missing metadata.json";
inline constexpr const char* kNotAZip = "Invalid backup: not a ZIP archive";
inline constexpr const char* kBadMetadata = "Invalid backup: metadata.json is not a JSON object";
inline constexpr const char* kTooLarge =
    "Invalid backup: the archive unpacks to more than the limit";
inline constexpr const char* kBadDatabase = "Invalid backup: vexo.db is not a valid database";
inline constexpr const char* kConflictingMembers =
    "Invalid backup: a member is both a file and a folder";
// Lower case and without the "Invalid backup: " opening, unlike the neighbouring texts.
inline constexpr const char* kInvalidMember = "invalid archive member";
// This text and the next two end open for a cause, while the reset success text below is complete.
inline constexpr const char* kExportFailed = "Backup export failed: ";
inline constexpr const char* kImportFailed = "Backup import failed: ";
inline constexpr const char* kResetFailed = "Data reset failed: ";
inline constexpr const char* kResetComplete = "Data reset complete";

}  // namespace vexo::routers::texts
