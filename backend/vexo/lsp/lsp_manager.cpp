/*
 * Starts language servers on demand, one for each pair of project root and server kind, and passes
 * file texts and queries on to them. A call for a file goes through ensure_client: the suffix
 * picks a row of the table, the nearest marker above the file gives the root, and "root:id" is the
 * key shared by the maps of running, starting and failed servers. start_server finds the program
 * and runs the handshake; a failure is recorded and blocks further attempts until shutdown clears
 * it. The maps have no lock, and other coroutines may change them during a co_await, so an
 * iterator must not be used across one.
 */
#include "vexo/lsp/lsp_manager.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/notice.h"
#include "net/runtime.h"
#include "vexo/config/child_env.h"

namespace vexo::lsp {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// The first word of a command is the program to look up, the rest are its arguments; the flag
// after it allows the search in node_modules. A suffix listed among the extensions but not among
// the language ids would be opened as "plaintext", so the two lists of a row must match.
const std::vector<ServerRow> LSP_SERVERS = {
    {"typescript", {"typescript-language-server", "--stdio"}, true,
     "npm install -g typescript-language-server typescript", {".ts", ".tsx", ".js", ".jsx"},
     {"package.json", "tsconfig.json"},
     {{".ts", "typescript"}, {".tsx", "typescriptreact"}, {".js", "javascript"}, {".jsx", "javascriptreact"}}},
    {"python", {"pyright-langserver", "--stdio"}, true, "npm install -g pyright", {".py"},
     {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt"}, {{".py", "python"}}},
    {"go", {"gopls", "serve"}, false, "go install golang.org/x/tools/gopls@latest", {".go"}, {"go.mod", "go.sum"},
     {{".go", "go"}}},
    {"rust", {"rust-analyzer"}, false, "rustup component add rust-analyzer", {".rs"}, {"Cargo.toml"},
     {{".rs", "rust"}}},
};

namespace {

// Counts directories looked at, the file's own included.
constexpr int kMaxRootLevels = 20;

std::string joined(const std::vector<std::string_view>& words, std::string_view sep) {
  std::string out;
  for (const auto w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// The dot is included and the case is kept: "a.ts" gives ".ts", while "A.TS" gives ".TS", which
// matches no row. A file named just ".py" has no suffix.
std::string suffix_of(const fs::path& p) { return p.extension().string(); }

halvo::process::Environment server_environment() {
  auto env = config::child_environment();
  // Taken out so that the token is not handed to the server process.
  env.unset("HALVO_PHONE_BACKEND_TOKEN");
  return env;
}

// The program of a node-packaged server in the project's node_modules/.bin: the root's, then
// its parents'.
std::optional<fs::path> project_program(const fs::path& root, std::string_view program) {
  // The nearest directory wins: for /w/app it tries /w/app, /w, then /. The root directory is its
  // own parent, which ends the loop; a relative path ends it by becoming empty.
  for (fs::path dir = root;; dir = dir.parent_path()) {
    if (auto p = halvo::process::find_program(program, (dir / "node_modules" / ".bin").string())) return p;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

}  // namespace

DiagnosticWaits& diagnostic_waits() {
  // Built on the first call, so a later change of the variable has no effect. The reference is to
  // the one shared object, and a change through it holds for all callers.
  static DiagnosticWaits w = [] {
    DiagnosticWaits d;
    if (const char* raw = std::getenv("HALVO_LSP_WAIT_SCALE"); raw && *raw) {
      char* end = nullptr;
      const double f = std::strtod(raw, &end);
      // The whole text must be a number: "2x" stops at the x and "abc" at its start, and both are
      // refused. NaN fails the comparisons.
      if (end && *end == '\0' && f > 0 && f <= 1000) {
        // The product is cut to whole milliseconds, so 3 ms scaled by 0.5 becomes 1 ms.
        for (auto* v : {&d.cap, &d.auto_cap, &d.empty_settle}) {
          *v = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(v->count()) * f));
        }
        spdlog::info("Language-server diagnostic waits scaled by {}", f);
      } else {
        spdlog::warn("HALVO_LSP_WAIT_SCALE ignored: not a factor above 0: {}", raw);
      }
    }
    return d;
  }();
  return w;
}

// The pointer goes into the constant table and stays valid for the whole run; null means that no
// server handles the suffix.
const ServerRow* find_server_for_extension(std::string_view suffix) {
  for (const auto& row : LSP_SERVERS) {
    if (std::find(row.extensions.begin(), row.extensions.end(), suffix) != row.extensions.end()) return &row;
  }
  return nullptr;
}

std::string get_language_id(const fs::path& path) {
  const std::string suffix = suffix_of(path);
  for (const auto& row : LSP_SERVERS) {
    for (const auto& [ext, id] : row.language_ids) {
      if (ext == suffix) return std::string(id);
    }
  }
  return "plaintext";
}

// The nearest directory with any of the markers wins, whatever their order in the list. With
// /w/package.json and /w/app/tsconfig.json, a file in /w/app/src belongs to /w/app. Resolving the
// path first gives one root, and so one server, for different spellings of a path.
std::optional<fs::path> find_project_root(const fs::path& file, const std::vector<std::string_view>& markers) {
  fs::path dir = fs::path(path_key(file)).parent_path();
  for (int level = 0; level < kMaxRootLevels; ++level) {
    for (const auto m : markers) {
      // With the error code, a directory that cannot be looked into counts as having no marker
      // instead of throwing.
      std::error_code ec;
      if (fs::exists(dir / m, ec)) return dir;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// One start in progress, shared by the coroutine that runs it and those that wait for it. `client`
// stays null if the start fails.
struct LSPManager::Spawning {
  explicit Spawning(const asio::any_io_executor& ex) : done(ex) {}
  net::Notice done;
  bool finished = false;
  ClientPtr client;
};

LSPManager::LSPManager() : environment(server_environment) {}
LSPManager::~LSPManager() = default;

asio::awaitable<ClientPtr> LSPManager::ensure_client(const fs::path& file) {
  const ServerRow* row = find_server_for_extension(suffix_of(file));
  if (!row) co_return nullptr;
  const auto root = find_project_root(file, row->root_markers);
  if (!root) co_return nullptr;
  const std::string key = root->string() + ":" + std::string(row->id);
  // A failed server is not tried again on each call; the entry stays until shutdown.
  if (broken_.count(key)) co_return nullptr;
  if (const auto it = clients_.find(key); it != clients_.end()) co_return it->second;
  if (const auto it = spawning_.find(key); it != spawning_.end()) {
    // The copy keeps the entry alive: the starter or a shutdown may erase it from the map during
    // the wait.
    const auto s = it->second;
    while (!s->finished) co_await s->done.wait();
    co_return s->client;
  }
  auto s = std::make_shared<Spawning>(co_await asio::this_coro::executor);
  // Registered before the start is awaited, so a second call for the same key finds this entry and
  // waits instead of starting another server.
  spawning_[key] = s;
  std::string failure;
  try {
    s->client = co_await start_server(key, *row, *root);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Only for exceptions that leave start_server. The failures it handles itself give a null
  // client, with the reason already in broken_.
  if (!failure.empty()) {
    spdlog::warn("LSP spawn failed for {}: {}", key, failure);
    broken_[key] = "spawn error: " + failure;
  } else if (s->client) {
    clients_[key] = s->client;
  }
  // A shutdown meanwhile has forgotten this start.
  if (const auto it = spawning_.find(key); it != spawning_.end() && it->second == s) spawning_.erase(it);
  // Set after the client and before the notice, so a woken waiter leaves its loop and finds the
  // result in place.
  s->finished = true;
  s->done.fire();
  co_return s->client;
}

// `row` can be a reference across the waits because the table outlives them.
asio::awaitable<ClientPtr> LSPManager::start_server(std::string key, const ServerRow& row, fs::path root) {
  const std::string program(row.command.front());
  auto env = environment();
  // Searches the PATH the server will get, which need not be that of this process.
  auto found = halvo::process::find_program(program, env.get("PATH").value_or(""));
  const char* origin = "global";
  if (found) {
    spdlog::debug("LSP [{}] using global binary: {}", row.id, program);
  } else if (row.node_package && (found = project_program(root, program))) {
    origin = "project";
    spdlog::debug("LSP [{}] using the project's binary: {}", row.id, found->string());
  } else {
    const std::string reason =
        "binary not found: " + program + ". Install with: " + std::string(row.install_hint);
    spdlog::debug("LSP [{}] {}", row.id, reason);
    broken_[key] = reason;
    co_return nullptr;
  }

  ClientPtr client;
  // The reason is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the clean-up below has to await.
  std::string failure;
  try {
    halvo::process::Spec spec;
    spec.argv.push_back(found->string());
    for (std::size_t i = 1; i < row.command.size(); ++i) spec.argv.emplace_back(row.command[i]);
    spec.env = std::move(env);
    spec.cwd = root;
    spec.in = halvo::process::Stream::pipe();
    spec.out = halvo::process::Stream::pipe();
    // Nobody here reads its error output, and a pipe left unread would block the server once it
    // was full.
    spec.err = halvo::process::Stream::null();
    // Stopping a server signals its whole group, which therefore must not be ours.
    spec.own_process_group = true;
    auto child = halvo::process::spawn(spec);
    ServerProcess proc{child.pid, std::move(child.in), std::move(child.out)};
    client = std::make_shared<LSPClient>(std::move(proc), std::string(row.id), root.string());
    // The handshake has a limit of its own; the usual one is put back once it has succeeded.
    client->request_timeout = initialize_timeout;
    // Reading must have begun before initialize, whose answer arrives through it.
    client->start();
    co_await client->initialize(document_uri(root));
    client->request_timeout = kRequestTimeout;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    const std::string reason = "spawn failed: " + failure + ". Install with: " + std::string(row.install_hint);
    spdlog::warn("LSP [{}] {}", row.id, reason);
    broken_[key] = reason;
    // Nothing is left of a server that did not come up.
    if (client) co_await client->shutdown();
    co_return nullptr;
  }
  spdlog::info("LSP [{}] spawned for {} ({})", row.id, root.string(), origin);
  co_return client;
}

// Goes through the same steps as ensure_client, so it builds the same key. Nothing is returned
// when no failure is recorded, which includes a server not yet tried.
std::optional<std::string> LSPManager::get_failure_reason(const fs::path& file) const {
  const std::string suffix = suffix_of(file);
  const ServerRow* row = find_server_for_extension(suffix);
  if (!row) return "no LSP server configured for " + suffix + " files";
  const auto root = find_project_root(file, row->root_markers);
  if (!root) return "no project root found (looked for " + joined(row->root_markers, ", ") + ")";
  const auto it = broken_.find(root->string() + ":" + std::string(row->id));
  if (it != broken_.end()) return it->second;
  return std::nullopt;
}

// The arguments are references held across the waits, so the caller must keep the strings alive
// until this ends. Failures are only logged.
asio::awaitable<void> LSPManager::notify_file_changed(const std::string& path, const std::string& text) {
  try {
    auto client = co_await ensure_client(path);
    if (!client) co_return;
    // The protocol wants a document opened before it is changed, so the first text sent for a path
    // goes out as an open.
    if (client->has_version(path)) {
      co_await client->notify_file_changed(path, text);
    } else {
      co_await client->notify_file_opened(path, text, get_language_id(path));
    }
  } catch (const std::exception& e) {
    spdlog::debug("LSP notify_file_changed error: {}", e.what());
  }
}

asio::awaitable<json::array> LSPManager::get_diagnostics(const std::string& path, std::chrono::milliseconds wait,
                                                         std::chrono::milliseconds cap, bool stale_ok) {
  json::array out;
  try {
    // Taken before the client is fetched, so a server's start uses up the same time. With a wait
    // of 500 ms, a cap of 3 s and a start of 2 s, about 500 ms remain for wait_fresh.
    const auto deadline = std::chrono::steady_clock::now() + std::max(cap, wait);
    auto client = co_await ensure_client(path);
    if (!client) co_return out;
    co_await net::sleep_for(wait);
    const bool fresh = co_await client->wait_fresh(path, deadline);
    // An empty list may be followed by a fuller one, so a later publication gets a short time to
    // arrive, within the deadline. If none comes, the empty list stands.
    if (fresh && client->get_diagnostics(path).empty()) {
      const auto settle = std::min(deadline, std::chrono::steady_clock::now() + diagnostic_waits().empty_settle);
      co_await client->wait_publication(path, client->last_publication(path), settle);
    }
    // An empty result can thus mean no findings or no answer in time; with stale_ok the last known
    // list is given instead.
    if (fresh || stale_ok) out = client->get_diagnostics(path);
  } catch (const std::exception& e) {
    spdlog::debug("LSP get_diagnostics error: {}", e.what());
  }
  co_return out;
}

asio::awaitable<std::optional<json::value>> LSPManager::hover(const std::string& path, json::value line,
                                                              json::value character) {
  std::optional<json::value> out;
  try {
    if (auto client = co_await ensure_client(path)) out = co_await client->hover(path, line, character);
  } catch (const std::exception& e) {
    spdlog::debug("LSP hover error: {}", e.what());
  }
  co_return out;
}

asio::awaitable<json::array> LSPManager::locations(const std::string& path, json::value line, json::value character,
                                                  bool references) {
  json::array out;
  try {
    if (auto client = co_await ensure_client(path)) {
      if (references) {
        out = co_await client->references(path, line, character);
      } else {
        out = co_await client->definition(path, line, character);
      }
    }
  } catch (const std::exception& e) {
    spdlog::debug("LSP {} error: {}", references ? "references" : "definition", e.what());
  }
  co_return out;
}

asio::awaitable<json::array> LSPManager::definition(const std::string& path, json::value line, json::value character) {
  co_return co_await locations(path, std::move(line), std::move(character), false);
}

asio::awaitable<json::array> LSPManager::references(const std::string& path, json::value line, json::value character) {
  co_return co_await locations(path, std::move(line), std::move(character), true);
}

// A key can be under both "broken" and "spawning" for a while: the reason is recorded before the
// failed server has been stopped.
json::object LSPManager::get_status() const {
  json::object active, broken;
  json::array spawning, configured;
  for (const auto& [key, c] : clients_) active[key] = json::object{{"server_id", c->server_id()}, {"root", c->root()}};
  for (const auto& [key, reason] : broken_) broken[key] = reason;
  for (const auto& [key, s] : spawning_) spawning.emplace_back(key);
  for (const auto& row : LSP_SERVERS) configured.emplace_back(row.id);
  return json::object{{"active", std::move(active)},
                      {"broken", std::move(broken)},
                      {"spawning", std::move(spawning)},
                      {"configured", std::move(configured)}};
}

namespace {

// Runs detached, so it holds the client, the counter and the notice by shared ownership. It relies
// on the client's shutdown not throwing; otherwise the count would stay above 0 and the manager
// would wait for ever.
asio::awaitable<void> stop_one(ClientPtr c, std::shared_ptr<std::size_t> left, std::shared_ptr<net::Notice> done) {
  co_await c->shutdown();
  if (--*left == 0) done->fire();
}

}  // namespace

asio::awaitable<void> LSPManager::shutdown() {
  // The maps are emptied before the first wait, so calls arriving meanwhile do not get a client
  // that is being stopped. Clearing broken_ lets failed servers be tried again.
  auto clients = std::move(clients_);
  clients_.clear();
  broken_.clear();
  spawning_.clear();
  if (!clients.empty()) {
    const auto ex = co_await asio::this_coro::executor;
    // Holds the full count before any task starts. With three clients it goes 3, 2, 1, 0, and only
    // the last one fires the notice.
    auto left = std::make_shared<std::size_t>(clients.size());
    auto done = std::make_shared<net::Notice>(ex);
    // The servers are stopped side by side, so the wait is about that of the slowest, not the sum.
    for (auto& [key, c] : clients) net::spawn("LSP shutdown " + key, stop_one(c, left, done));
    while (*left > 0) co_await done->wait();
  }
  spdlog::info("LSP: all servers shut down");
}

LSPManager& get_lsp_manager() {
  // Created on the first call and shared by the whole process.
  static LSPManager m;
  return m;
}

}  // namespace vexo::lsp
