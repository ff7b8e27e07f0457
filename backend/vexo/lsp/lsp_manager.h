// Which language server serves a file, started on first use (one process per project root and
// server kind), why one could not start, and the file synchronisation and queries on top of the
// clients. A server's program is taken from the search path, else from the project's own
// node_modules/.bin (the root's, then its parents'); nothing is downloaded.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "process/spawn.h"
#include "vexo/lsp/lsp_client.h"

namespace vexo::lsp {

struct ServerRow {
  std::string_view id;
  std::vector<std::string_view> command;
  bool node_package = false;  // shipped as an npm package: a project may hold its own copy
  std::string_view install_hint;
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> root_markers;  // in search order
  std::vector<std::pair<std::string_view, std::string_view>> language_ids;
};

// typescript, python, go, rust: the first row whose extensions hold a file's suffix serves it.
extern const std::vector<ServerRow> LSP_SERVERS;

// The row whose extensions hold `suffix` exactly (case-sensitive), or null.
const ServerRow* find_server_for_extension(std::string_view suffix);
// The language id of the path's suffix, else "plaintext".
std::string get_language_id(const std::filesystem::path& path);
// From the file's folder up, at most 20 folders: the first holding one of the markers.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& file,
                                                       const std::vector<std::string_view>& markers);

// How long a caller waits for diagnostics of the text it sent, beyond its fixed wait: until a
// list published after the text has come, at most the cap. Tests raise the caps, so that they
// wait on the server's event and not on the clock.
// A server may publish an empty list for a text and its findings a moment later (the typescript
// server does so while its project loads): an empty list waits up to `empty_settle` for a later
// one. HALVO_LSP_WAIT_SCALE, read once, multiplies all three (for tests on slow machines).
struct DiagnosticWaits {
  std::chrono::milliseconds cap{10'000};       // the diagnostics tool and the routes: then the cache
  std::chrono::milliseconds auto_cap{2'000};   // after a file write: then nothing
  std::chrono::milliseconds empty_settle{500};
};
DiagnosticWaits& diagnostic_waits();

using ClientPtr = std::shared_ptr<LSPClient>;

class LSPManager {
 public:
  LSPManager();
  ~LSPManager();

  // The client serving the file, started on first need; null when none can.
  boost::asio::awaitable<ClientPtr> ensure_client(const std::filesystem::path& file);
  // Why no server serves the file, or nothing.
  std::optional<std::string> get_failure_reason(const std::filesystem::path& file) const;

  // An open the first time a path is sent, a change afterwards. Never throws.
  boost::asio::awaitable<void> notify_file_changed(const std::string& path, const std::string& text);
  // After `wait`, and until the file's list is newer than its last text (at most `cap` from
  // the call): the list as the server sent it. Past the cap: the cached list, or an empty one
  // when `stale_ok` is false. Never throws.
  boost::asio::awaitable<boost::json::array> get_diagnostics(const std::string& path,
                                                             std::chrono::milliseconds wait,
                                                             std::chrono::milliseconds cap, bool stale_ok = true);
  boost::asio::awaitable<std::optional<boost::json::value>> hover(const std::string& path, boost::json::value line,
                                                                  boost::json::value character);
  boost::asio::awaitable<boost::json::array> definition(const std::string& path, boost::json::value line,
                                                        boost::json::value character);
  boost::asio::awaitable<boost::json::array> references(const std::string& path, boost::json::value line,
                                                        boost::json::value character);

  // `active` (key -> server_id and root), `broken` (key -> reason), `spawning`, `configured`.
  boost::json::object get_status() const;
  // Every client at once, then all state forgotten.
  boost::asio::awaitable<void> shutdown();

  // The environment servers start with (the children's less the per-launch token); tests
  // replace it.
  std::function<halvo::process::Environment()> environment;
  // The handshake's limit.
  std::chrono::steady_clock::duration initialize_timeout = kRequestTimeout;

 private:
  struct Spawning;
  boost::asio::awaitable<boost::json::array> locations(const std::string& path, boost::json::value line,
                                                       boost::json::value character, bool references);
  boost::asio::awaitable<ClientPtr> start_server(std::string key, const ServerRow& row,
                                                 std::filesystem::path root);

  std::map<std::string, ClientPtr> clients_;
  std::map<std::string, std::string> broken_;
  std::map<std::string, std::shared_ptr<Spawning>> spawning_;
};

LSPManager& get_lsp_manager();

}  // namespace vexo::lsp
