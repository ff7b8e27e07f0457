#include "vexo/senses/discovery.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/services/process.h"
#include "vexo/utils/utf8.h"

namespace vexo::senses {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace hp = halvo::process;

namespace {

// A regular file's first `max_chars` characters as UTF-8, undecodable bytes dropped; empty
// when missing or unreadable.
std::string read_text(const fs::path& p, std::size_t max_chars = 4096) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return "";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::string raw(max_chars * 4, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<std::size_t>(in.gcount()));
  std::string clean;
  clean.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = halvo::text::utf8_sequence_length(std::string_view(raw).substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    clean.append(raw, i, n);
    i += n;
  }
  return std::string(utils::utf8_prefix(clean, max_chars));
}

// Entry names of a folder, hidden ones skipped, in the order the system lists them; empty on
// any error.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) continue;
    out.push_back(*it);
  }
  return out;
}

json::array names_upto(const fs::path& dir, std::size_t n) {
  std::vector<std::string> names;
  for (const auto& e : entries(dir)) {
    if (names.size() >= n) break;
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  json::array out;
  for (auto& s : names) out.emplace_back(s);
  return out;
}

bool is_regular(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Scanner {
 public:
  explicit Scanner(const DiscoveryHost& h) : host_(h) {}

  // One program's trimmed standard output; empty when it cannot start or times out.
  std::string run(const std::vector<std::string>& argv) const {
    try {
      services::RunOptions opts;
      opts.discard_stderr = true;
      opts.env = host_.env;
      const auto r = services::run_command(argv, host_.program_timeout, {}, opts);
      if (r.timed_out) return "";
      return halvo::text::trimmed(r.output);
    } catch (const std::exception&) {
      return "";
    }
  }

  bool found(const std::string& name) const {
    return hp::find_program(name, host_.env.get("PATH").value_or("")).has_value();
  }

  std::string env(const char* key) const { return host_.env.get(key).value_or(""); }

  json::object identity() const {
    json::object id;
    id["full_name"] = run({"id", "-F"});
    id["git_name"] = run({"git", "config", "--global", "user.name"});
    id["git_email"] = run({"git", "config", "--global", "user.email"});
    const fs::path npmrc = host_.home / ".npmrc";
    std::error_code ec;
    if (fs::exists(npmrc, ec)) {
      for (const auto& line : lines_of(read_text(npmrc))) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string value = halvo::text::trimmed(line.substr(eq + 1));
        if (line.starts_with("init-author-name")) id["npm_author"] = value;
        if (line.starts_with("init-author-email")) id["npm_email"] = value;
      }
    }
    const std::string user = env("USER");
    id["username"] = user;
    if (host_.macos && !user.empty()) {
      const auto lines = lines_of(run({"dscl", ".", "-read", "/Users/" + user, "RealName"}));
      if (!lines.empty()) id["real_name"] = halvo::text::trimmed(lines.back());
    }
    for (const char* key : {"id_rsa.pub", "id_ed25519.pub"}) {
      const fs::path p = host_.home / ".ssh" / key;
      if (!fs::exists(p, ec)) continue;
      std::istringstream in(read_text(p));
      std::vector<std::string> fields;
      for (std::string f; in >> f;) fields.push_back(f);
      if (fields.size() >= 3 && fields.back().find('@') != std::string::npos)
        id["ssh_email"] = fields.back();
      break;
    }
    return id;
  }

  json::object environment() const {
    json::object e;
    utsname u{};
    if (uname(&u) == 0) {
      e["hostname"] = u.nodename;
      e["os"] = std::string(u.sysname) + " " + u.release;
    }
    e["timezone"] = run({"date", "+%Z"});
    e["language"] = env("LANG");
    e["shell"] = env("SHELL");
    if (host_.macos) {
      std::string machine;
      for (const auto& line : lines_of(run({"system_profiler", "SPHardwareDataType"}))) {
        if (line.find("Model Name") == std::string::npos) continue;
        if (const auto at = line.find(": "); at != std::string::npos)
          machine = halvo::text::trimmed(line.substr(at + 2));
        break;
      }
      e["machine"] = machine;
      e["region"] = run({"defaults", "read", "-g", "AppleLocale"});
    }
    return e;
  }

  json::object dev() const {
    static const char* kTools[] = {"node",  "python3", "docker", "go",     "rustc",    "java",
                                   "swift", "ruby",    "php",    "cargo",  "npm",      "yarn",
                                   "pnpm",  "pip3",    "brew",   "git",    "gh",       "code",
                                   "cursor", "vim",    "nvim",   "tmux",   "kubectl",  "terraform",
                                   "aws",   "gcloud",  "heroku", "vercel", "ffmpeg",   "magick",
                                   "pandoc"};
    json::object d;
    json::array tools;
    std::set<std::string> have;
    for (const char* t : kTools) {
      if (found(t)) {
        tools.emplace_back(t);
        have.insert(t);
      }
    }
    bool managed = false;
    if ((!have.contains("node") || !have.contains("npm")) && host_.managed_node) {
      for (const char* t : {"node", "npm"}) {
        if (!have.contains(t)) {
          tools.emplace_back(t);
          have.insert(t);
        }
      }
      d["node_source"] = "managed";
      managed = true;
    }
    if (have.contains("node")) {
      std::string v = found("node") ? run({"node", "--version"}) : "";
      if (v.empty() && managed) v = run({host_.managed_node->string(), "--version"});
      d["node_version"] = v;
    }
    if (have.contains("python3")) d["python_version"] = run({"python3", "--version"});
    d["tools"] = std::move(tools);
    for (const char* rc : {".zshrc", ".bashrc"}) {
      const fs::path p = host_.home / rc;
      std::error_code ec;
      if (!fs::exists(p, ec)) continue;
      const std::string text = read_text(p, 8192);
      long long aliases = 0;
      json::array exports;
      int export_lines = 0;
      for (const auto& raw : lines_of(text)) {
        const std::string line(halvo::text::trim(raw, " \t"));
        if (line.starts_with("alias ")) ++aliases;
        if (!line.starts_with("export ") || export_lines >= 15) continue;
        const std::string up = upper(line);
        if (up.find("KEY") != std::string::npos || up.find("TOKEN") != std::string::npos ||
            up.find("SECRET") != std::string::npos || up.find("PASSWORD") != std::string::npos)
          continue;
        ++export_lines;
        std::string name = line.substr(0, line.find('='));
        name = halvo::text::trimmed(name.substr(7));
        exports.emplace_back(name);
      }
      d["shell_aliases"] = aliases;
      d["shell_exports"] = std::move(exports);
      break;
    }
    return d;
  }

  json::object files() const {
    json::object f;
    f["desktop"] = names_upto(host_.home / "Desktop", 20);
    f["documents"] = names_upto(host_.home / "Documents", 20);
    std::vector<std::pair<fs::file_time_type, std::string>> downloads;
    for (const auto& e : entries(host_.home / "Downloads")) {
      if (!is_regular(e)) continue;
      std::error_code ec;
      const auto t = e.last_write_time(ec);
      if (!ec) downloads.emplace_back(t, e.path().filename().string());
    }
    std::stable_sort(downloads.begin(), downloads.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    json::array recent;
    for (std::size_t i = 0; i < downloads.size() && i < 15; ++i) recent.emplace_back(downloads[i].second);
    f["recent_downloads"] = std::move(recent);

    json::array projects;
    for (const char* parent : {"Projects", "Developer", "repos", "workspace", "code", "dev", "src",
                               "work", "sites"}) {
      if (projects.size() >= 30) break;
      const fs::path dir = host_.home / parent;
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      std::vector<fs::path> subs;
      for (const auto& e : entries(dir)) {
        if (e.is_directory(ec)) subs.push_back(e.path());
      }
      std::sort(subs.begin(), subs.end());
      for (const auto& p : subs) {
        if (projects.size() >= 30) break;
        std::string lang;
        static const std::pair<const char*, const char*> kMarkers[] = {
            {"package.json", "javascript/typescript"}, {"Cargo.toml", "rust"},
            {"go.mod", "go"}, {"requirements.txt", "python"}, {"pyproject.toml", "python"},
            {"Gemfile", "ruby"}, {"pom.xml", "java"}};
        for (const auto& [file, l] : kMarkers) {
          if (fs::exists(p / file, ec)) {
            lang = l;
            break;
          }
        }
        projects.push_back(json::object{{"name", p.filename().string()},
                                        {"parent", parent},
                                        {"git", fs::exists(p / ".git", ec)},
                                        {"lang", lang}});
      }
    }
    f["projects"] = std::move(projects);
    if (host_.macos) f["applications"] = names_upto(host_.applications, 50);
    json::array hosts;
    for (const auto& raw : lines_of(read_text(host_.home / ".ssh" / "config"))) {
      if (hosts.size() >= 20) break;
      const std::string low = halvo::text::ascii_lower(halvo::text::trimmed(raw));
      if (!low.starts_with("host ") || raw.find('*') != std::string::npos) continue;
      std::istringstream in(raw);
      std::string first, second;
      if (in >> first >> second) hosts.emplace_back(second);
    }
    f["ssh_hosts"] = std::move(hosts);
    return f;
  }

  // Runs `sql` (one text column) on a private read-only copy of an SQLite file; the copy is
  // removed in every case.
  std::vector<std::string> query_copy(const fs::path& db, const char* sql) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_regular_file(db, ec)) return out;
    std::string tmpl = (fs::temp_directory_path(ec) / "halvo_history_XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return out;
    ::fchmod(fd, 0600);
    ::close(fd);
    const fs::path copy = tmpl;
    try {
      fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
      sqlite3* h = nullptr;
      const std::string uri = copy.string();
      if (sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
          while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            if (t) out.emplace_back(reinterpret_cast<const char*>(t));
          }
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(h);
    } catch (const std::exception&) {
      out.clear();
    }
    fs::remove(copy, ec);
    return out;
  }

  json::object interests() const {
    json::object in;
    const fs::path lib = host_.home / "Library";
    json::array chrome;
    try {
      const fs::path file = lib / "Application Support/Google/Chrome/Default/Bookmarks";
      const std::string text = read_text(file, 32768);
      if (!text.empty()) {
        const json::value v = json::parse(text);
        std::function<void(const json::value&)> walk = [&](const json::value& node) {
          const auto* o = node.if_object();
          if (!o) return;
          const auto* type = o->if_contains("type");
          const auto* name = o->if_contains("name");
          if (type && type->is_string() && type->get_string() == "url" && name && name->is_string())
            chrome.emplace_back(name->get_string());
          if (const auto* kids = o->if_contains("children"); kids && kids->is_array()) {
            for (const auto& k : kids->get_array()) walk(k);
          }
        };
        if (const auto* roots = v.as_object().if_contains("roots"); roots && roots->is_object()) {
          for (const auto& kv : roots->get_object()) {
            if (kv.value().is_object()) walk(kv.value());
          }
        }
        if (chrome.size() > 30) chrome.erase(chrome.begin() + 30, chrome.end());
      }
    } catch (const std::exception&) {
      chrome.clear();
    }
    in["chrome_bookmarks"] = std::move(chrome);

    json::array safari;
    if (host_.macos) {
      try {
        const std::string out = run({"plutil", "-extract", "Children", "json", "-o", "-",
                                     (lib / "Safari/Bookmarks.plist").string()});
        const json::value v = json::parse(out);
        for (const auto& item : v.as_array()) {
          if (safari.size() >= 20) break;
          const auto* o = item.if_object();
          if (!o) continue;
          std::string title;
          if (const auto* uri = o->if_contains("URIDictionary"); uri && uri->is_object()) {
            if (const auto* t = uri->get_object().if_contains("title"); t && t->is_string()) title = t->get_string();
          }
          if (title.empty()) {
            if (const auto* t = o->if_contains("Title"); t && t->is_string()) title = t->get_string();
          }
          if (!title.empty()) safari.emplace_back(title);
        }
      } catch (const std::exception&) {
        safari.clear();
      }
    }
    in["safari_bookmarks"] = std::move(safari);

    json::array chrome_history;
    for (auto& t : query_copy(lib / "Application Support/Google/Chrome/Default/History",
                              "SELECT title FROM urls ORDER BY last_visit_time DESC LIMIT 30")) {
      if (!t.empty()) chrome_history.emplace_back(t);
    }
    in["chrome_history"] = std::move(chrome_history);

    json::array safari_history;
    std::set<std::string> hosts;
    for (const auto& url : query_copy(lib / "Safari/History.db",
                                      "SELECT url FROM history_items ORDER BY visit_count DESC LIMIT 30")) {
      auto start = url.find("://");
      if (start == std::string::npos) continue;
      start += 3;
      std::string host = url.substr(start, url.find_first_of("/?#", start) - start);
      if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
      if (const auto colon = host.find(':'); colon != std::string::npos) host = host.substr(0, colon);
      if (!host.empty()) hosts.insert(halvo::text::ascii_lower(host));
    }
    for (const auto& h : hosts) {
      if (safari_history.size() >= 20) break;
      safari_history.emplace_back(h);
    }
    in["safari_history"] = std::move(safari_history);

    json::array resumes;
    for (const char* folder : {"Documents", "Desktop", "Downloads"}) {
      for (const auto& e : entries(host_.home / folder)) {
        if (resumes.size() >= 5) break;
        if (!is_regular(e)) continue;
        const std::string low = halvo::text::ascii_lower(e.path().filename().string());
        for (const char* word : {"resume", "cv", "curriculum", "lebenslauf"}) {
          if (low.find(word) != std::string::npos) {
            resumes.emplace_back((fs::path(folder) / e.path().filename()).string());
            break;
          }
        }
      }
    }
    in["resume_files"] = std::move(resumes);
    return in;
  }

 private:
  const DiscoveryHost& host_;
};

std::string text_of(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

std::string first_of(const json::object& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = text_of(o, k);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

DiscoveryHost this_user() {
  DiscoveryHost h;
  h.env = config::child_environment();
  h.home = h.env.get("HOME").value_or("");
#ifdef __APPLE__
  h.macos = true;
#endif
  return h;
}

json::object discover_user(const DiscoveryHost& host) {
  const Scanner s(host);
  json::object result;
  json::object identity = s.identity();
  json::object dev = s.dev();
  json::object files = s.files();
  result["name"] = first_of(identity, {"git_name", "full_name", "real_name"});
  result["email"] = first_of(identity, {"git_email", "npm_email", "ssh_email"});
  result["username"] = text_of(identity, "username");
  const std::size_t tools = dev.at("tools").as_array().size();
  const std::size_t projects = files.at("projects").as_array().size();
  const auto* apps = files.if_contains("applications");
  spdlog::info("Discovered user: name={} email={} tools={} projects={} applications={}",
               text_of(result, "name").empty() ? "(none)" : "found",
               text_of(result, "email").empty() ? "(none)" : "found", tools, projects,
               apps ? apps->as_array().size() : 0);
  result["identity"] = std::move(identity);
  result["environment"] = s.environment();
  result["dev"] = std::move(dev);
  result["files"] = std::move(files);
  result["interests"] = s.interests();
  return result;
}

}  // namespace vexo::senses
