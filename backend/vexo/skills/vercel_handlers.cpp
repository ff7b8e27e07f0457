/*
 * Deploys a project folder to Vercel and reports on deployments through Vercel's REST API. A
 * deployment takes one of two roads: Next.js source is uploaded for Vercel to build, while any
 * other project is built here and its output is sent, wrapped in the Build Output layout if it has
 * collections. Both roads end in a list of files with SHA-1 digests, which are uploaded before the
 * deployment that refers to them is created. With collections, a Postgres database is provisioned
 * first, and local items are seeded once the site is ready. The record in .vercel/project.json
 * carries the database URL and the project id from one deployment to the next.
 */
#include "vexo/skills/vercel_handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "net/client.h"
#include "net/log_text.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/automation/env_settings.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/settings.h"
#include "vexo/database/db.h"
#include "vexo/database/settings_db.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/proxy.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/install.h"
#include "vexo/skills/neon_handlers.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/website_tools.h"
#include "vexo/utils/files.h"

namespace vexo::skills {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// These limits hold for single requests, not for a whole deployment: every uploaded file gets its
// own 60 seconds.
constexpr std::chrono::seconds kDeployRequestTimeout{60};
constexpr std::chrono::seconds kListTimeout{15};
constexpr std::chrono::seconds kEventsTimeout{10};
constexpr std::chrono::seconds kSeedTimeout{30};
constexpr int kListLimitMax = 20;

constexpr std::string_view kBackendUrlWarning =
    "\xE2\x9A\xA0\xEF\xB8\x8F BACKEND_PUBLIC_URL is not set in .env \xE2\x80\x94 the deployed site "
    "will not be able to reach the backend API.";
constexpr std::string_view kAborted =
    "\xE2\x9D\x8C Deployment aborted \xE2\x80\x94 database required for collections.";
constexpr std::string_view kNoNeonKey =
    "NEON_API_KEY is not set \xE2\x80\x94 required for deploying projects with collections.\n"
    "Get a free API key from the Neon console: https://console.neon.tech/app/settings/api-keys\n"
    "Then add NEON_API_KEY=<your key> to your .env file.";
constexpr std::string_view kTimedOut =
    "Error: Vercel API timed out during deployment. Try again or use the Vercel CLI.";

// Folders the source road never uploads, and files that stay home because they hold the
// project's secrets or the machine's clutter.
const std::set<std::string, std::less<>> kSkippedFolders = {
    "out", "dist", "build", "__pycache__", "node_modules", ".git", ".next", ".cache", ".turbo", ".vercel"};
// The prefix test holds back .env, .env.local and .env.production alike, and lets only
// .env.example through. It applies to source uploads; build output is not filtered by name.
bool stays_home(std::string_view name) {
  if (name == ".DS_Store" || name == ".npmrc") return true;
  return name.starts_with(".env") && name != ".env.example";
}

// A rejected deployment: the database it needs could not be had.
struct Aborted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The error_code overloads make a missing or unreadable path count as "no" instead of throwing, so
// callers can probe for optional files and folders freely.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Compares whole path components, not characters, so /work/site2 is not inside /work/site. Both
// paths must already be canonical, or a ".." or a link could make the answer wrong. The root
// itself counts as inside.
bool inside(const fs::path& canon, const fs::path& root) {
  auto [end, _] = std::mismatch(root.begin(), root.end(), canon.begin(), canon.end());
  return end == root.end();
}

// A path that cannot be resolved, such as one that does not exist, falls back to its absolute form
// without its links being followed.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? fs::absolute(p) : c;
}

// Appends the regular files below `dir` to `out`, named relative to the starting folder with "/"
// between the parts, as the upload needs them. `prefix` is empty on the first call and grows with
// each level. `sources` switches on the name filters, `project` bounds where links may lead, and
// `seen` is shared by the whole recursion.
void walk(const fs::path& dir, const std::string& prefix, bool sources, const fs::path& project,
          std::set<fs::path>& seen, std::vector<UploadEntry>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code sec;
    // symlink_status describes the link itself. The fs::status call further down follows links and
    // could not tell that there was one to check.
    const auto link = fs::symlink_status(path, sec);
    if (sec) continue;
    if (fs::is_symlink(link)) {
      std::error_code cec;
      const fs::path target = fs::canonical(path, cec);
      if (cec) continue;  // a dangling link has nothing to send
      // A link that stays within the project is followed and sent as an ordinary file or folder
      // under the link's own name.
      if (!inside(target, project)) {
        spdlog::warn("Skipping {}: its link leads outside the project folder", net::log_safe(rel));
        continue;
      }
    }
    const auto st = fs::status(path, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (sources && kSkippedFolders.contains(name)) continue;
      // Keyed by the canonical path, so a link to a parent folder cannot make the walk run
      // forever. A folder reachable by two names is entered once, under the name met first.
      if (!seen.insert(canonical_or_self(path)).second) continue;
      walk(path, rel, sources, project, seen, out);
    } else if (fs::is_regular_file(st)) {
      if (sources && stays_home(name)) continue;
      // The digest and size stay blank here, and collect fills them in after the walk.
      out.push_back(UploadEntry{rel, "", 0, path});
    }
  }
}

// The SHA-1 and size of what the file holds, read piece by piece.
void digest(UploadEntry& e) {
  std::ifstream in(e.path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + e.file);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  std::array<char, 1 << 16> buf;
  std::uintmax_t size = 0;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and sets the stream's fail bit, yet gcount still gives
    // the bytes it delivered. They have to be hashed before the loop condition looks at the stream
    // again. An empty file leaves at once with size 0 and the digest of no input.
    const auto n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uintmax_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  e.sha.clear();
  for (unsigned int i = 0; i < len; ++i) {
    // Two hex digits per byte, high half first: 0xA3 gives "a3", so the 20 bytes of a SHA-1 become
    // 40 characters.
    e.sha.push_back(kHex[out[i] >> 4]);
    e.sha.push_back(kHex[out[i] & 15]);
  }
  e.size = size;
}

// `folder` is where the names start and `project` is the limit for links. They differ for build
// output: with dist as the folder, a link from dist to another place in the project is still
// followed. A missing folder gives an empty list, which the deploy handler reports as an error.
std::vector<UploadEntry> collect(const fs::path& folder, const fs::path& project, bool sources) {
  std::vector<UploadEntry> out;
  if (!is_dir(folder)) return out;
  const fs::path root = canonical_or_self(project);
  // The starting folder is entered in advance, so a link back to it is not walked a second time.
  std::set<fs::path> seen{canonical_or_self(folder)};
  walk(folder, "", sources, root, seen, out);
  // Directory iteration has no fixed order; sorting makes the same tree give the same list each
  // time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  for (auto& e : out) digest(e);
  // The digests leave OpenSSL's state for this (pool) thread behind, which would outlive every
  // use: it is released here.
  OPENSSL_thread_stop();
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bad JSON and JSON that is not an object both become an empty object. Callers can therefore look
// up fields directly, and an HTML error page or a damaged record simply has none of them.
json::object object_of_text(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

json::object body_object(const net::ClientResponse& res) { return object_of_text(res.body); }

// Strings come back without quotes, a missing or null field as empty text, and any other value as
// its JSON text: a createdAt of 1700000000000 becomes "1700000000000".
std::string field_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_null()) return {};
  return json::serialize(*v);
}

// The value of the first key present (and not null) as text, else `fallback`.
std::string first_text(const json::object& o, std::initializer_list<std::string_view> keys,
                       std::string_view fallback) {
  for (auto key : keys) {
    const auto* v = o.if_contains(key);
    // An empty string counts as present: {"name": ""} gives "", not the fallback.
    if (v && !v->is_null()) return field_of(o, key);
  }
  return std::string(fallback);
}

// The pointer leads into `o`, which must outlive it. That is why callers keep the parsed body in a
// named variable instead of passing a temporary.
const json::array* array_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

const json::object* object_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// The first non-empty text of a list.
std::string first_entry(const json::array* list) {
  if (!list) return {};
  for (const auto& v : *list)
    if (v.is_string() && !v.as_string().empty()) return std::string(v.as_string());
  return {};
}

std::string status_icon(std::string_view state) {
  if (state == "READY") return "\xE2\x9C\x85";
  if (state == "ERROR") return "\xE2\x9D\x8C";
  if (state == "BUILDING") return "\xF0\x9F\x94\xA8";
  if (state == "QUEUED") return "\xE2\x8F\xB3";
  return "\xE2\x9D\x93";
}

std::string seg(std::string_view id) { return net::url_encode(id); }

// `path` must begin with a slash, because vercel_api has its trailing slashes removed.
std::string api(std::string_view path) { return vercel_api() + std::string(path); }

net::ClientRequest api_request(std::string method, std::string url, const std::string& token,
                               std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = _vercel_headers(token);
  req.timeout = timeout;
  return req;
}

// "{status} — {body}" of an unexpected answer.
std::string refusal_text(const net::ClientResponse& res) {
  return std::to_string(res.status) + " \xE2\x80\x94 " + res.body;
}

std::string lines_text(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// An argument of the wrong type is treated like one that was not given. arg_bool and arg_int
// follow the same rule with their fallbacks.
std::string arg_text(const json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
bool arg_bool(const json::object& args, std::string_view key, bool fallback) {
  const auto* v = args.if_contains(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}
int arg_int(const json::object& args, std::string_view key, int fallback) {
  const auto* v = args.if_contains(key);
  if (!v) return fallback;
  // Clamped before narrowing, since a value such as 5000000000 does not fit an int; it becomes
  // 1000000. Fractions are cut towards zero, so 7.9 gives 7.
  if (v->is_int64()) return static_cast<int>(std::clamp<std::int64_t>(v->as_int64(), -1'000'000, 1'000'000));
  if (v->is_uint64()) return static_cast<int>(std::min<std::uint64_t>(v->as_uint64(), 1'000'000));
  if (v->is_double()) return static_cast<int>(std::clamp(v->as_double(), -1e6, 1e6));
  return fallback;
}

// Copies the regular files of `from` (links as the walk takes them) to `to`.
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& project) {
  std::vector<UploadEntry> files;
  const fs::path root = canonical_or_self(project);
  std::set<fs::path> seen{canonical_or_self(from)};
  // The name filters are off, so the copy is complete except for links that dangle or lead outside
  // the project.
  walk(from, "", false, root, seen, files);
  fs::create_directories(to);
  for (const auto& f : files) {
    const fs::path dest = to / f.file;
    fs::create_directories(dest.parent_path());
    // copy_file follows links, so the destination holds real files even where the source had
    // links.
    fs::copy_file(f.path, dest, fs::copy_options::overwrite_existing);
  }
}

// The local deployment record in folder/.vercel, written whole with mode 0600.
void write_record(const fs::path& vercel_dir, const json::object& record) {
  // The record can hold the database URL with its password, so O_NOFOLLOW refuses a .vercel that
  // is itself a link and would carry the file elsewhere. The folder must exist already; the deploy
  // handler creates it before any record is written.
  const int dir = ::open(vercel_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw std::system_error(errno, std::generic_category(), "open " + vercel_dir.string());
  // `dir` is a bare descriptor without an owner, so it is closed by hand both on success and
  // before an exception travels on.
  try {
    utils::replace_in_folder(dir, "project.json", indented_json(record, false) + "\n", 0600,
                             vercel_dir / "project.json");
  } catch (...) {
    ::close(dir);
    throw;
  }
  ::close(dir);
}

// Puts the .env line that a build changed back on every way out of the deployment.
class EnvRestore {
 public:
  // `value` is the text the line is to have afterwards. It is chosen by the caller and not read
  // from the file.
  EnvRestore(fs::path file, std::string key, std::string value)
      : file_(std::move(file)), key_(std::move(key)), value_(std::move(value)) {}
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;
  ~EnvRestore() {
    // An exception leaving a destructor would end the process, so a failed write is only logged.
    try {
      _update_env_file(file_, key_, value_);
    } catch (const std::exception& e) {
      spdlog::warn("Could not restore {} in {}: {}", key_, net::log_safe(file_.string()), e.what());
    }
  }

 private:
  fs::path file_;
  std::string key_;
  std::string value_;
};

// The deployment's own address: alias, else aliases, else url.
std::string deployment_address(const json::object& d) {
  std::string address = first_entry(array_of(d, "alias"));
  if (address.empty()) address = first_entry(array_of(d, "aliases"));
  if (address.empty()) address = field_of(d, "url");
  return address;
}

std::string full_address(const std::string& address) {
  if (address.empty() || address.starts_with("http")) return address;
  return "https://" + address;
}

struct ItemsOf {
  std::string collection;
  json::array items;
};

// Groups the project's stored items by collection, with the collections in the order of their
// first row and the items in row order. A project without items gives an empty list.
std::vector<ItemsOf> local_items(const std::string& name) {
  std::vector<ItemsOf> out;
  database::Session session = database::get_session();
  auto st = session.prepare(
      "SELECT id, collection, data FROM projectitem WHERE project_name = ? ORDER BY rowid");
  st.bind(1, name);
  while (st.step()) {
    const std::string collection = st.column_text(1);
    json::object item = object_of_text(st.column_text(2));
    // The row's id replaces any "id" inside the stored data. If that data is not a JSON object,
    // the item consists of the id alone.
    item["id"] = st.column_text(0);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.collection == collection; });
    if (it == out.end()) {
      out.push_back(ItemsOf{collection, {}});
      it = std::prev(out.end());
    }
    it->items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

const std::string& vercel_api() {
  // Read once, on the first call; a later change of the setting has no effect in this process.
  static const std::string url = [] {
    std::string v = automation::env_setting("VERCEL_API_URL", "https://api.vercel.com");
    while (v.ends_with('/')) v.pop_back();
    return v;
  }();
  return url;
}

// Hands out one object shared by the whole process, so a changed value applies to every later
// build, poll and pause.
VercelTimings& vercel_timings() {
  static VercelTimings t;
  return t;
}

net::Headers _vercel_headers(const std::string& token) {
  net::Headers h;
  h.set("Authorization", "Bearer " + token);
  h.set("Content-Type", "application/json");
  return h;
}

std::vector<UploadEntry> _collect_files(const fs::path& folder, const fs::path& project) {
  return collect(folder, project, false);
}

std::vector<UploadEntry> _collect_source_files(const fs::path& folder) { return collect(folder, folder, true); }

// Gives the manager's name and the program to run. The lock files are tried in order and the first
// one found decides, so a folder with both pnpm-lock.yaml and yarn.lock uses pnpm; without any of
// them it is npm. When no program is found the second value is the bare name, which the deploy
// handler recognises because it is not an absolute path.
net::awaitable<std::pair<std::string, std::string>> _detect_package_manager(const fs::path& folder) {
  struct Rule {
    const char* lock;
    const char* name;
  };
  for (const Rule& rule : {Rule{"pnpm-lock.yaml", "pnpm"}, Rule{"yarn.lock", "yarn"}, Rule{"bun.lockb", "bun"}}) {
    if (!is_file(folder / rule.lock)) continue;
    auto found = apps::find_on_child_path(rule.name);
    co_return std::pair<std::string, std::string>{rule.name, found ? found->string() : rule.name};
  }
  // The node manager's own npm takes precedence over one on the search path.
  auto npm = co_await coding::get_node_manager().get_npm_path();
  if (npm && !npm->empty()) co_return std::pair<std::string, std::string>{"npm", *npm};
  auto found = apps::find_on_child_path("npm");
  co_return std::pair<std::string, std::string>{"npm", found ? found->string() : "npm"};
}

// Next.js and Vite expose only variables with their own prefix to browser code, so the name has to
// follow the framework.
std::string _detect_api_env_var(const fs::path& folder) {
  return _is_nextjs(folder) ? "NEXT_PUBLIC_API_URL" : "VITE_API_URL";
}

// Sets one key and keeps the other lines in their order. A missing file is created with just this
// line.
void _update_env_file(const fs::path& file, const std::string& key, const std::string& value) {
  std::vector<std::string> lines;
  if (is_file(file)) {
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The "=" belongs to the prefix, so setting VITE_API_URL leaves a line such as
  // VITE_API_URL_OLD=x alone. Each line with the key is rewritten if there are several.
  const std::string prefix = key + "=";
  bool replaced = false;
  for (auto& line : lines) {
    if (line.starts_with(prefix)) {
      line = prefix + value;
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(prefix + value);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  utils::write_replacing(file, text);
}

bool _is_nextjs(const fs::path& folder) {
  for (const char* name : {"next.config.js", "next.config.ts", "next.config.mjs"})
    if (is_file(folder / name)) return true;
  return false;
}

// This one file decides whether a deployment gets a database, the edge function and the seeding.
bool _has_collections(const fs::path& folder) { return is_file(folder / "api" / "collections" / "handler.js"); }

// Lays out .vercel/output as the Build Output API expects it: static files, one edge function and
// a config.json with the routes. Returns the folder to upload. Only the output folder is replaced,
// so project.json beside it survives.
fs::path _build_output_api(const fs::path& folder, const fs::path& output_dir) {
  const fs::path out = folder / ".vercel" / "output";
  std::error_code ec;
  // Cleared first, or files left from an earlier build would be deployed along with the new ones.
  fs::remove_all(out, ec);  // removes links themselves, never what they point to
  if (ec) throw std::runtime_error("cannot remove " + out.string() + ": " + ec.message());
  copy_tree(output_dir, out / "static", folder);
  // In this layout the path of a .func folder is the function's address, so this one answers at
  // /api/collections/handler, the destination of the routes below.
  const fs::path func = out / "functions" / "api" / "collections" / "handler.func";
  fs::create_directories(func);
  fs::copy_file(folder / "api" / "collections" / "handler.js", func / "index.js",
                fs::copy_options::overwrite_existing);
  utils::write_replacing(func / ".vc-config.json", R"({"runtime": "edge", "entrypoint": "index.js"})" "\n");
  const fs::path driver = folder / "node_modules" / "@neondatabase" / "serverless";
  // The handler is copied as it is, not bundled, so the database driver goes into a node_modules
  // folder of the function's own when the project has it installed.
  if (is_dir(driver)) copy_tree(driver, func / "node_modules" / "@neondatabase" / "serverless", folder);
  // Routes are tried from the top. /api/collections/orders and /api/collections/orders/seed both
  // reach the handler before the "filesystem" step looks for real files. What is left, such as
  // /about, gets index.html so that the site's client-side routing can take over.
  json::array routes{
      json::object{{"src", "/api/collections/(.+)/seed"}, {"dest", "/api/collections/handler"}},
      json::object{{"src", "/api/collections/(.+)/(.+)"}, {"dest", "/api/collections/handler"}},
      json::object{{"src", "/api/collections/(.+)"}, {"dest", "/api/collections/handler"}},
      json::object{{"handle", "filesystem"}},
      json::object{{"src", "/(.*)"}, {"dest", "/index.html"}}};
  json::object config{{"version", 3}, {"routes", std::move(routes)}};
  utils::write_replacing(out / "config.json", indented_json(config, false) + "\n");
  return out;
}

// A URL already in the record is returned unchanged, so a new deployment keeps using the same
// database and its data. Otherwise a Neon key or an active proxy is required, and Aborted is
// thrown without either.
net::awaitable<std::string> _provision_postgres(const std::string& name, const json::object& record) {
  const std::string existing = field_of(record, "databaseUrl");
  if (!existing.empty()) co_return existing;
  const auto& s = config::settings();
  if (s.NEON_API_KEY.empty() && !llm::is_proxy_active()) throw Aborted(std::string(kNoNeonKey));
  std::string token = co_await llm::resolve_service_token("neon", s.NEON_API_KEY);
  std::string url = co_await _provision_neon_db(name, token);
  co_return url;
}

// Creates the variable or, if it exists already, replaces its value. A refused creation is logged
// and does not fail the deployment, which already carries DATABASE_URL in its own request.
net::awaitable<void> _set_vercel_env_var(net::HttpClient& client, const std::string& project_id,
                                         const std::string& key, const std::string& value,
                                         const std::string& token) {
  const std::string base = api("/v10/projects/" + seg(project_id) + "/env");
  auto req = api_request("POST", base, token, kDeployRequestTimeout);
  req.body = json::serialize(json::object{{"key", key},
                                          {"value", value},
                                          {"target", json::array{"production", "preview"}},
                                          {"type", "encrypted"}});
  const net::ClientResponse res = co_await client.fetch(std::move(req));
  bool conflict = res.status == 409;
  if (res.status == 400) {
    const json::object body = body_object(res);
    // A 400 can have many causes; only the code ENV_CONFLICT means that the variable exists.
    if (const auto* err = object_of(body, "error")) conflict = field_of(*err, "code") == "ENV_CONFLICT";
  }
  if (conflict) {
    auto list_req = api_request("GET", base, token, kDeployRequestTimeout);
    const net::ClientResponse list = co_await client.fetch(std::move(list_req));
    if (list.status != 200) co_return;
    const json::object body = body_object(list);
    const json::array* envs = array_of(body, "envs");
    if (!envs) co_return;
    // An update needs the variable's id, which the conflict answer is not relied on for, so it is
    // looked up by key in the project's list. Only the value is sent; target and type are not
    // touched.
    for (const auto& v : *envs) {
      if (!v.is_object() || field_of(v.as_object(), "key") != key) continue;
      auto patch = api_request("PATCH", base + "/" + seg(field_of(v.as_object(), "id")), token,
                               kDeployRequestTimeout);
      patch.body = json::serialize(json::object{{"value", value}});
      co_await client.fetch(std::move(patch));
      break;
    }
    co_return;
  }
  if (res.status >= 300) {
    spdlog::warn("Failed to set env var {}: {} \xE2\x80\x94 {}", net::log_safe(key), res.status, net::log_safe(res.body));
  }
}

// Tries three places in turn: the project's production target, its latest production deployment,
// and its production environment. The result is a bare host without a scheme, or empty if nothing
// was found or the request was refused; callers then use the deployment's own url.
net::awaitable<std::string> _get_production_url(net::HttpClient& client, const std::string& project_id,
                                                const std::string& token) {
  auto req = api_request("GET", api("/v9/projects/" + seg(project_id)), token, kDeployRequestTimeout);
  const net::ClientResponse res = co_await client.fetch(std::move(req));
  if (res.status != 200) co_return std::string();
  const json::object project = body_object(res);
  if (const auto* targets = object_of(project, "targets")) {
    if (const auto* production = object_of(*targets, "production")) {
      std::string alias = first_entry(array_of(*production, "alias"));
      if (!alias.empty()) co_return alias;
    }
  }
  if (const auto* latest = array_of(project, "latestDeployments")) {
    for (const auto& d : *latest) {
      if (!d.is_object() || field_of(d.as_object(), "target") != "production") continue;
      std::string alias = first_entry(array_of(d.as_object(), "alias"));
      if (!alias.empty()) co_return alias;
      // Only the first production deployment in the list is considered; if it has no alias, the
      // search moves on to the environments.
      break;
    }
  }
  if (const auto* envs = array_of(project, "customEnvironments")) {
    for (const auto& e : *envs) {
      if (!e.is_object() || field_of(e.as_object(), "type") != "production") continue;
      const auto& env = e.as_object();
      std::string alias = first_entry(array_of(env, "currentDeploymentAliases"));
      if (!alias.empty()) co_return alias;
      if (const auto* domains = array_of(env, "domains")) {
        for (const auto& d : *domains) {
          if (!d.is_object()) continue;
          const auto& dom = d.as_object();
          const auto* verified = dom.if_contains("verified");
          const std::string domain_name = field_of(dom, "name");
          // A domain counts only when "verified" is literally true; an unverified one may not lead
          // to the site yet.
          if (!domain_name.empty() && verified && verified->is_bool() && verified->as_bool()) co_return domain_name;
        }
      }
      break;
    }
  }
  co_return std::string();
}

// Polls until the deployment reaches a final state and returns that state. An error status ends
// the wait at once with "UNKNOWN", and running out of polls gives "TIMEOUT".
net::awaitable<std::string> _wait_for_ready(net::HttpClient& client, const std::string& deployment_id,
                                            const std::string& token, int max_wait) {
  // max_wait turns into a number of polls: 120 gives 40, and anything below 3 gives none. The real
  // duration depends on poll_pause and on how long the requests take, so it is not an exact limit.
  const int polls = max_wait / 3;
  for (int i = 0; i < polls; ++i) {
    auto req = api_request("GET", api("/v13/deployments/" + seg(deployment_id)), token, kDeployRequestTimeout);
    const net::ClientResponse res = co_await client.fetch(std::move(req));
    if (res.status >= 300) co_return std::string("UNKNOWN");
    const json::object d = body_object(res);
    // An answer without a state counts as still building, so polling goes on.
    const std::string state = first_text(d, {"readyState"}, "BUILDING");
    if (state == "READY" || state == "ERROR" || state == "CANCELED") co_return state;
    co_await net::sleep_for(vercel_timings().sleep, vercel_timings().poll_pause);
  }
  co_return std::string("TIMEOUT");
}

// Posts each collection to the deployed site's own seed route and returns one report line per
// collection. No lines at all means that there was nothing stored locally.
net::awaitable<std::vector<std::string>> _seed_remote_data(const std::string& name, const std::string& address) {
  std::vector<ItemsOf> groups = co_await net::offload([&name] { return local_items(name); });
  std::vector<std::string> lines;
  std::string base = address;
  while (base.ends_with('/')) base.pop_back();
  net::HttpClient client;
  for (auto& group : groups) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + "/api/collections/" + seg(group.collection) + "/seed";
    req.headers.set("Content-Type", "application/json");
    req.body = json::serialize(json::object{{"items", std::move(group.items)}});
    req.timeout = kSeedTimeout;
    const std::string col = group.collection;
    // Caught per collection, so that one unreachable or slow request does not keep the others from
    // being seeded.
    try {
      const net::ClientResponse res = co_await client.fetch(std::move(req));
      if (res.status < 300) {
        const json::object body = body_object(res);
        const auto* skipped = body.if_contains("skipped");
        if (skipped && skipped->is_bool() && skipped->as_bool()) {
          lines.push_back("  - " + col + ": already seeded (skipped)");
        } else {
          // An answer of {"seeded": 12} is reported as "seeded 12 items"; without the field the
          // count shown is 0.
          const std::string seeded = first_text(body, {"seeded"}, "0");
          lines.push_back("  - " + col + ": seeded " + seeded + " items");
        }
      } else {
        lines.push_back("  - " + col + ": seed failed (" + std::to_string(res.status) + ")");
      }
    } catch (const net::ClientError& e) {
      lines.push_back("  - " + col + ": seed error (" + e.what() + ")");
    }
  }
  co_return lines;
}

namespace {

// Step 10 of a deployment: provisioning, uploads, creation, the record, the registry, the wait
// and the seeding. Lines go into `lines`.
net::awaitable<void> deploy_with_client(const fs::path& folder, const std::string& name, bool production,
                                        bool collections, const std::string& token,
                                        const std::vector<UploadEntry>& files, json::object projectSettings_,
                                        json::object env, json::object& record,
                                        std::vector<std::string>& lines) {
  net::HttpClient client;
  const fs::path vercel_dir = folder / ".vercel";
  std::string database_url = field_of(record, "databaseUrl");
  if (collections && database_url.empty()) {
    database_url = co_await _provision_postgres(name, record);
    // `record` belongs to the deploy handler, whose last catch clause checks it for databaseUrl to
    // tell a failed provisioning from a later error. It must be set only once the database exists.
    record["databaseUrl"] = database_url;
    // Kept at once: a deployment that fails later must not lose the database's password.
    co_await net::offload([&] {
      write_record(vercel_dir, record);
      return 0;
    });
    lines.push_back("\xF0\x9F\x97\x84\xEF\xB8\x8F Postgres database provisioned.");
  }
  // Sent with the deployment itself, because a new project has no id yet under which a variable
  // could be stored.
  if (collections && !database_url.empty()) env["DATABASE_URL"] = database_url;

  // The files go up before the deployment is created, since that request names them only by path,
  // digest and size.
  for (const auto& f : files) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = api("/v2/files");
    // Headers are set by hand here because _vercel_headers would declare the body as JSON.
    req.headers.set("Authorization", "Bearer " + token);
    req.headers.set("Content-Type", "application/octet-stream");
    req.headers.set("x-vercel-digest", f.sha);
    req.body_pieces.push_back(net::BodyPiece{{}, f.path});
    req.timeout = kDeployRequestTimeout;
    const net::ClientResponse res = co_await client.fetch(std::move(req));
    // Another status is logged and the loop carries on; it is the creation request below that
    // decides whether the deployment stands.
    if (res.status != 200 && res.status != 409)
      spdlog::warn("File upload issue for {}: {}", net::log_safe(f.file), res.status);
  }
  lines.push_back("Files uploaded.");

  json::array file_list;
  for (const auto& f : files) file_list.push_back(json::object{{"file", f.file}, {"sha", f.sha}, {"size", f.size}});
  json::object body{{"name", name}, {"files", std::move(file_list)}};
  // Empty settings mean that the files are already built. A null framework tells Vercel to apply
  // no framework preset to them.
  if (projectSettings_.empty()) {
    body["projectSettings"] = json::object{{"framework", nullptr}};
  } else {
    body["projectSettings"] = std::move(projectSettings_);
  }
  if (production) body["target"] = "production";
  if (!env.empty()) body["env"] = std::move(env);
  auto create = api_request("POST", api("/v13/deployments"), token, kDeployRequestTimeout);
  create.body = json::serialize(body);
  const net::ClientResponse created = co_await client.fetch(std::move(create));
  if (created.status >= 300) {
    // Replaces all progress lines, so the error is the whole report. The function returns before
    // the record is touched, which leaves the details of the previous deployment in place.
    lines = {"Error creating deployment: " + refusal_text(created)};
    co_return;
  }
  const json::object d = body_object(created);
  const std::string deploy_id = field_of(d, "id");
  const std::string state = first_text(d, {"readyState", "status"}, "unknown");
  const std::string project_id = field_of(d, "projectId");
  std::string address;
  // The project's production address is preferred because it stays the same between deployments,
  // while the deployment's own url is new each time.
  if (!project_id.empty()) address = co_await _get_production_url(client, project_id, token);
  if (address.empty()) address = deployment_address(d);
  const std::string full_url = full_address(address);
  const std::string created_at = field_of(d, "createdAt");

  // Fields are changed one by one in the record that was read, so databaseUrl and any keys unknown
  // here are kept.
  if (!project_id.empty()) record["projectId"] = project_id;
  record["projectName"] = name;
  record["lastDeployId"] = deploy_id;
  record["lastDeployUrl"] = full_url;
  record["lastDeployState"] = state;
  record["lastDeployAt"] = created_at;

  // Stored on the project as well, because the env of the creation request covers that deployment
  // alone. The project id is known only from the answer, hence the place after the creation.
  if (collections && !database_url.empty() && !project_id.empty()) {
    co_await _set_vercel_env_var(client, project_id, "DATABASE_URL", database_url, token);
    lines.push_back("\xF0\x9F\x94\x91 DATABASE_URL set on Vercel project.");
  }
  co_await net::offload([&] {
    write_record(vercel_dir, record);
    return 0;
  });
  // The deployment exists by now, so trouble with the project registry is logged and does not turn
  // the result into a failure.
  try {
    json::object section{{"lastDeployUrl", full_url}, {"lastDeployState", state}};
    if (!project_id.empty()) section["projectId"] = project_id;
    if (!created_at.empty()) section["lastDeployAt"] = created_at;
    co_await net::offload([&] {
      projects::update_project_metadata(name, "vercel", section);
      return 0;
    });
  } catch (const std::exception&) {
    spdlog::debug("Failed to update project metadata for {}", net::log_safe(name));
  }
  lines.push_back("");
  lines.push_back("Deployment created!");
  lines.push_back("- **ID**: `" + deploy_id + "`");
  lines.push_back("- **Status**: " + state);
  if (!full_url.empty()) lines.push_back("- **URL**: " + full_url);

  // Seeding goes through the new site's own API, which cannot answer before the deployment is
  // ready.
  if (collections && !database_url.empty() && !full_url.empty()) {
    lines.push_back("\nWaiting for deployment to be ready...");
    const std::string final_state = co_await _wait_for_ready(client, deploy_id, token);
    if (final_state == "READY") {
      lines.push_back("Deployment is READY. Seeding data...");
      std::vector<std::string> seeded = co_await _seed_remote_data(name, full_url);
      if (seeded.empty()) {
        lines.push_back("\xF0\x9F\x93\x8A No local data to seed.");
      } else {
        lines.push_back("\xF0\x9F\x93\x8A Data seeding results:");
        lines.insert(lines.end(), seeded.begin(), seeded.end());
      }
    } else if (final_state == "ERROR") {
      lines.push_back("\xE2\x9D\x8C Deployment failed \xE2\x80\x94 skipping data seed.");
    } else {
      // Reached with CANCELED, TIMEOUT or UNKNOWN. The deployment may still become ready later,
      // but its data is not sent by this call.
      lines.push_back("\xE2\x8F\xB3 Deployment state: " + final_state + " \xE2\x80\x94 data seed skipped.");
    }
  }
}

}  // namespace

// Checks the folder and the tools, collects the files by one of the two roads, and then leaves the
// network part to deploy_with_client. Foreseen failures come back as text. The token is resolved
// before the try block, so an exception from there goes to the caller.
net::awaitable<std::string> handle_vercel_deploy(tools::ToolContext&, const json::object& args) {
  const auto& s = config::settings();
  const std::string token = co_await llm::resolve_service_token("vercel", s.VERCEL_TOKEN);
  const std::string path_arg = arg_text(args, "path");
  if (path_arg.empty()) co_return std::string("Error: No path provided");
  const fs::path folder = path_arg;
  if (!is_dir(folder)) co_return "Error: Directory not found: " + path_arg;
  std::string name = arg_text(args, "project_name");
  // A path with a trailing slash has an empty filename: for /work/shop/ the parent path is
  // /work/shop, and its last part gives "shop".
  if (name.empty()) name = folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
  const bool production = arg_bool(args, "production", false);
  const bool collections = _has_collections(folder);

  auto pm = co_await _detect_package_manager(folder);
  // Node is checked only for npm. After ensure_node the manager is detected again, because npm may
  // now have a path that it lacked before.
  if (pm.first == "npm") {
    const bool have_node = co_await coding::get_node_manager().is_available();
    if (!have_node) {
      const coding::NodeInfo info = co_await coding::get_node_manager().ensure_node();
      if (info.status == "error") co_return "Error: Node.js is not available: " + info.error.value_or("");
      pm = co_await _detect_package_manager(folder);
    }
  }
  const std::string pm_name = pm.first;
  const std::string pm_exe = pm.second;
  // Catches the bare name that detection gives for a program it could not find, so the user gets
  // this message instead of a failed start.
  if (!fs::path(pm_exe).is_absolute() || !is_file(pm_exe))
    co_return "Error: " + pm_name + " not found on PATH. Install it or add it to your PATH.";

  const std::string api_var = _detect_api_env_var(folder);
  std::string public_url = s.BACKEND_PUBLIC_URL;
  while (public_url.ends_with('/')) public_url.pop_back();
  std::vector<std::string> lines;
  // A site with collections brings its own API, so it needs neither this warning nor the backend's
  // address in its environment.
  if (public_url.empty() && !collections) lines.emplace_back(kBackendUrlWarning);

  std::vector<UploadEntry> files;
  json::object project_settings;
  json::object env;
  if (!public_url.empty() && !collections) env[api_var] = public_url;
  const bool nextjs = _is_nextjs(folder);
  if (nextjs) {
    lines.emplace_back("Detected Next.js project \xE2\x80\x94 uploading source for Vercel to build...");
    files = co_await net::offload([&folder] { return _collect_source_files(folder); });
    if (files.empty()) co_return "Error: No source files found in " + folder.string();
    // These commands run on Vercel's machines, so they use the manager's name and not the local
    // path in pm_exe.
    project_settings = json::object{{"framework", "nextjs"},
                                    {"installCommand", pm_name + " install"},
                                    {"buildCommand", pm_name + " run build"}};
  } else {
    halvo::process::Environment build_env = co_await coding::get_node_manager().get_env();
    build_env.set("NODE_ENV", "production");
    // Optional, because there is something to put back only if .env was changed, and because it
    // can then be triggered before the function ends.
    std::optional<EnvRestore> restore;
    if (!public_url.empty() && !collections) {
      // The address is given both in the child's environment and in .env, as a build tool may read
      // either.
      build_env.set(api_var, public_url);
      const fs::path env_file = folder / ".env";
      _update_env_file(env_file, api_var, public_url);
      restore.emplace(env_file, api_var, "http://localhost:" + std::to_string(s.BACKEND_PORT));
    }
    lines.push_back("Building project with " + pm_name + "...");
    tools::ChildRun run;
    run.spec.argv = {pm_exe, "run", "build"};
    run.spec.env = std::move(build_env);
    run.spec.cwd = folder;
    run.timeout = vercel_timings().build_timeout;
    const tools::ChildResult built = co_await tools::run_child(std::move(run));
    // Runs as soon as the build is over, before its result is examined, so .env does not keep the
    // public address during the long upload. If run_child throws, the destructor does the same
    // work.
    restore.reset();
    if (built.timed_out) co_return std::string("Build failed:\nBuild timed out after 5 minutes");
    if (built.status != 0) co_return "Build failed:\n" + halvo::text::trimmed(halvo::text::repair_utf8(built.err));
    lines.emplace_back("Build succeeded.");
    fs::path output;
    // The first of these folders that exists is taken, so a leftover dist wins over a fresh build
    // or out.
    for (const char* candidate : {"dist", "build", "out"}) {
      if (is_dir(folder / candidate)) {
        output = folder / candidate;
        break;
      }
    }
    if (output.empty())
      co_return std::string("Error: No build output found (expected dist/, build/, or out/ directory)");
    fs::path upload_dir = output;
    if (collections) {
      upload_dir = co_await net::offload([&] { return _build_output_api(folder, output); });
      lines.emplace_back("Built Vercel Build Output API (static + edge functions).");
      files = co_await net::offload([&] { return _collect_files(upload_dir, folder); });
      // Names were relative to the output folder, but Vercel recognises prebuilt output only under
      // this path: static/index.html becomes .vercel/output/static/index.html.
      for (auto& f : files) f.file = ".vercel/output/" + f.file;
    } else {
      files = co_await net::offload([&] { return _collect_files(upload_dir, folder); });
    }
    if (files.empty()) co_return "Error: No files found in " + upload_dir.string();
  }
  lines.push_back("Collected " + std::to_string(files.size()) + " files.");

  const fs::path vercel_dir = folder / ".vercel";
  // A missing or unreadable record gives an empty object, and the deployment then proceeds like a
  // first one.
  json::object record = co_await net::offload([&vercel_dir] {
    fs::create_directories(vercel_dir);
    return object_of_text(is_file(vercel_dir / "project.json") ? read_text(vercel_dir / "project.json") : "");
  });

  // The handlers go from special to general. Aborted and std::system_error are runtime errors
  // themselves, so the std::runtime_error clause has to come last or it would take them too.
  try {
    co_await deploy_with_client(folder, name, production, collections, token, files,
                                std::move(project_settings), std::move(env), record, lines);
  } catch (const Aborted& e) {
    co_return std::string(kAborted) + "\n\n" + e.what();
  } catch (const net::ClientError& e) {
    if (e.timed_out) co_return std::string(kTimedOut);
    co_return std::string("Error communicating with Vercel API: ") + e.what();
  } catch (const llm::CloudRequestError& e) {
    co_return std::string("Error communicating with Vercel API: ") + e.what();
  } catch (const std::system_error& e) {
    co_return std::string("Error communicating with Vercel API: ") + e.what();
  } catch (const std::runtime_error& e) {
    // The token and the database service's refusals: no database for the collections.
    if (collections && !record.contains("databaseUrl")) co_return std::string(kAborted) + "\n\n" + e.what();
    co_return std::string("Error communicating with Vercel API: ") + e.what();
  }
  co_return lines_text(lines);
}

net::awaitable<std::string> handle_vercel_list_deployments(tools::ToolContext&, const json::object& args) {
  const auto& s = config::settings();
  const std::string token = co_await llm::resolve_service_token("vercel", s.VERCEL_TOKEN);
  const int limit = std::min(arg_int(args, "limit", 10), kListLimitMax);
  net::QueryItems query{{"limit", std::to_string(limit)}};
  const std::string project = arg_text(args, "project_name");
  if (!project.empty()) query.emplace_back("projectId", project);
  net::HttpClient client;
  auto req = api_request("GET", net::with_query(api("/v6/deployments"), query), token, kListTimeout);
  const net::ClientResponse res = co_await client.fetch(std::move(req));
  if (res.status >= 300) co_return "Error listing deployments: " + refusal_text(res);
  const json::object body = body_object(res);
  const json::array* deployments = array_of(body, "deployments");
  if (!deployments || deployments->empty()) co_return std::string("No deployments found.");
  // Keeps one answer per project, so ten deployments of the same project cost one extra request.
  // An empty answer is stored too and is not asked for again.
  std::map<std::string, std::string> production;
  for (const auto& v : *deployments) {
    if (!v.is_object()) continue;
    const std::string pid = field_of(v.as_object(), "projectId");
    if (pid.empty() || production.contains(pid)) continue;
    std::string url = co_await _get_production_url(client, pid, token);
    production[pid] = url;
  }
  std::vector<std::string> lines{"**Recent deployments** (" + std::to_string(deployments->size()) + "):", ""};
  for (const auto& v : *deployments) {
    // An entry that is not an object still gets a line made of fallbacks, so the number of lines
    // agrees with the count in the heading.
    const json::object d = v.is_object() ? v.as_object() : json::object{};
    const std::string state = first_text(d, {"readyState", "state"}, "?");
    std::string line = "- " + status_icon(state) + " **" + first_text(d, {"name"}, "unknown") + "** [" +
                       first_text(d, {"target"}, "preview") + "] " + state;
    std::string url;
    if (auto it = production.find(field_of(d, "projectId")); it != production.end()) url = it->second;
    if (url.empty()) url = field_of(d, "url");
    if (!url.empty()) line += " \xE2\x80\x94 https://" + url;
    lines.push_back(std::move(line));
  }
  co_return lines_text(lines);
}

net::awaitable<std::string> handle_vercel_deployment_status(tools::ToolContext&, const json::object& args) {
  const auto& s = config::settings();
  const std::string token = co_await llm::resolve_service_token("vercel", s.VERCEL_TOKEN);
  const std::string id = arg_text(args, "deployment_id");
  if (id.empty()) co_return std::string("Error: deployment_id is required");
  net::HttpClient client;
  auto req = api_request("GET", api("/v13/deployments/" + seg(id)), token, kListTimeout);
  const net::ClientResponse res = co_await client.fetch(std::move(req));
  if (res.status >= 300) co_return "Error fetching deployment: " + refusal_text(res);
  const json::object d = body_object(res);
  std::string url;
  const std::string project_id = field_of(d, "projectId");
  if (!project_id.empty()) url = co_await _get_production_url(client, project_id, token);
  if (url.empty()) url = field_of(d, "url");
  const std::string state = first_text(d, {"readyState", "status"}, "unknown");
  // Falls back to the id that was asked for if the answer has none.
  const std::string shown_id = first_text(d, {"id"}, id);
  std::string creator = "unknown";
  if (const auto* c = object_of(d, "creator")) creator = first_text(*c, {"username"}, "unknown");
  std::vector<std::string> lines{
      status_icon(state) + " **" + first_text(d, {"name"}, "unknown") + "** \xE2\x80\x94 " + state,
      "- **ID**: `" + shown_id + "`",
      "- **Target**: " + first_text(d, {"target"}, "preview"),
      "- **Creator**: " + creator};
  if (!url.empty()) lines.push_back("- **URL**: https://" + url);
  if (d.contains("createdAt")) lines.push_back("- **Created**: " + field_of(d, "createdAt"));
  // The event log is fetched only for a failed deployment. If it cannot be read, the report simply
  // comes without the error line.
  if (state == "ERROR") {
    auto events_req = api_request("GET", api("/v2/deployments/" + seg(id) + "/events"), token, kEventsTimeout);
    const net::ClientResponse events = co_await client.fetch(std::move(events_req));
    if (events.status == 200) {
      boost::system::error_code ec;
      const json::value parsed = json::parse(events.body, ec);
      std::optional<std::string> last_err;
      if (!ec && parsed.is_array()) {
        for (const auto& e : parsed.as_array()) {
          if (!e.is_object() || field_of(e.as_object(), "type") != "error") continue;
          const auto* payload = object_of(e.as_object(), "payload");
          // Overwritten by each error event, so the last one in the list is shown. An error
          // without a text still gives "Unknown error".
          last_err = payload ? first_text(*payload, {"text"}, "Unknown error") : std::string("Unknown error");
        }
      }
      if (last_err) lines.push_back("- **Error**: " + *last_err);
    }
  }
  co_return lines_text(lines);
}

// Pairs each tool name with its coroutine; a further handler needs an entry here to be reachable
// by name.
tools::HandlerMap vercel_handlers() {
  return {{"vercel_deploy", {handle_vercel_deploy}},
          {"vercel_list_deployments", {handle_vercel_list_deployments}},
          {"vercel_deployment_status", {handle_vercel_deployment_status}}};
}

void install_vercel_tools() { tools::install_forwarded_handlers("vercel", vercel_handlers()); }

}  // namespace vexo::skills
