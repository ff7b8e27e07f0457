// The Vercel tools: deploy a project folder (its sources for a Next.js project, else its local
// build, wrapped with its collections API as an edge function when it has one), list the recent
// deployments and report one deployment's state. A project with data collections gets a Neon
// database on its first deployment; once the deployment is ready its local items are copied in.
//
// Every call to the hosting service carries the token of resolve_service_token("vercel"); the
// token goes only into Authorization headers, never into a log, an error text or an answer.
// Thread: the loop.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/sleep.h"
#include "vexo/tools/registry.h"

namespace net {
class HttpClient;
}

namespace vexo::skills {

// VERCEL_API_URL of the environment or env file, read once ("https://api.vercel.com").
const std::string& vercel_api();

struct VercelTimings {
  std::chrono::milliseconds poll_pause{3000};     // between two readiness polls
  std::chrono::milliseconds build_timeout{300'000};  // the local build
  net::SleepFn sleep;                              // empty: the loop's timer
};
// Thread: the loop; tests replace the sleep and shorten the build's bound.
VercelTimings& vercel_timings();

// One file to upload: its path under the uploaded root ("/"-separated), SHA-1 (lower-case hex),
// size and where it is on disk. The bytes are read again from disk when they are sent.
struct UploadEntry {
  std::string file;
  std::string sha;
  std::uintmax_t size = 0;
  std::filesystem::path path;
};

net::Headers _vercel_headers(const std::string& token);

// The files under `folder` ("/"-separated paths, sorted). A symbolic link whose target leaves
// `project` is skipped with a warning; one inside it is followed once.
std::vector<UploadEntry> _collect_files(const std::filesystem::path& folder,
                                        const std::filesystem::path& project);
// The project's own sources: dependency, build, cache and hosting folders left out, and every
// secret file (.env and its variants but .env.example, .npmrc, .DS_Store).
std::vector<UploadEntry> _collect_source_files(const std::filesystem::path& folder);

// The package manager's name and the program to run: pnpm, yarn or bun by their lock files,
// else npm (the Node.js manager's, else the one on the search path); the bare name when the
// program is not found.
net::awaitable<std::pair<std::string, std::string>> _detect_package_manager(const std::filesystem::path& folder);
// NEXT_PUBLIC_API_URL for a Next.js project, else VITE_API_URL.
std::string _detect_api_env_var(const std::filesystem::path& folder);
// Replaces every line "key=..." of the file with "key=value" (or appends one) and writes the
// lines back with a final line break, atomically and with the file's mode kept.
void _update_env_file(const std::filesystem::path& file, const std::string& key, const std::string& value);
bool _is_nextjs(const std::filesystem::path& folder);
bool _has_collections(const std::filesystem::path& folder);
// Writes the Build Output API layout under folder/.vercel/output (removed first) from the build
// output `output_dir` and the collections handler; returns the layout's folder.
std::filesystem::path _build_output_api(const std::filesystem::path& folder,
                                        const std::filesystem::path& output_dir);

// The record's databaseUrl, else a new Neon database for `name`. Throws std::runtime_error
// (no key and no proxy, the database service's refusal) or a transport error.
net::awaitable<std::string> _provision_postgres(const std::string& name, const boost::json::object& record);
// Creates (or, on a conflict, changes) an encrypted variable of the project for production and
// preview; failures are only logged.
net::awaitable<void> _set_vercel_env_var(net::HttpClient& client, const std::string& project_id,
                                         const std::string& key, const std::string& value,
                                         const std::string& token);
// The project's production host name, or empty text.
net::awaitable<std::string> _get_production_url(net::HttpClient& client, const std::string& project_id,
                                                const std::string& token);
// READY, ERROR, CANCELED, UNKNOWN (an error status) or TIMEOUT after max_wait / 3 polls.
net::awaitable<std::string> _wait_for_ready(net::HttpClient& client, const std::string& deployment_id,
                                            const std::string& token, int max_wait = 120);
// Posts each collection's local items to the deployed site's seed route; one line each.
net::awaitable<std::vector<std::string>> _seed_remote_data(const std::string& name, const std::string& address);

net::awaitable<std::string> handle_vercel_deploy(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_vercel_list_deployments(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_vercel_deployment_status(tools::ToolContext& ctx, const boost::json::object& args);

// The three handlers by tool name.
tools::HandlerMap vercel_handlers();

}  // namespace vexo::skills
