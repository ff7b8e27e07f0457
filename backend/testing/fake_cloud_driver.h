// Tests against the real fake cloud (tests/fakes/cloud): one fake per test process, started on
// first use and stopped at exit; a blocking client for its admin API (independent of our own
// HTTP stack), also usable from a coroutine while the loop runs; the process-wide settings,
// database and account client pointed at it; and a way to run the client's coroutines on the
// backend's event loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <concepts>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/runtime.h"
#include "net/url.h"
#include "testing/fake_process.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/proxy.h"

// Lets tests compare a JSON value with a text directly (EXPECT_EQ(row.at("id"), id)).
namespace boost::json {
template <class S>
requires std::same_as<S, std::string>
bool operator==(const value& v, const S& s) { return v.is_string() && v.as_string() == s; }
}  // namespace boost::json

namespace vexo::llm::fake_cloud {

namespace fs = std::filesystem;
namespace json = boost::json;

inline constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// The organisation of the gateway tests (any UUID passes the fake's gateway).
inline constexpr const char* kOrgId = "22222222-2222-4222-8222-222222222222";

// Runs `task` to its end on the backend's event loop (one loop for the whole test process, so
// pooled connections never outlive theirs).
template <class T>
T run(net::awaitable<T> task) {
  return halvo::testing::run_io(std::move(task));
}

class FakeCloud {
 public:
  // The process's fake, started on first use (its database on the first start_database()).
  static FakeCloud& get() {
    static FakeCloud fake;
    return fake;
  }

  int port() const { return port_; }
  std::string local_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string remote_url() const { return "http://127.0.0.2:" + std::to_string(port_); }
  std::string gateway_url() const { return local_url() + "/api/v1/openai-proxy/" + kOrgId; }
  std::string tunnel_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& anon_key() const { return anon_key_; }

  // One admin call (`path` under /__admin/); throws on a status other than 2xx.
  json::value admin(const std::string& method, const std::string& path,
                    const json::value& body = nullptr, int limit_s = 60) const {
    const auto [status, text] = http(method, "/__admin/" + path, body, limit_s);
    if (status < 200 || status >= 300) {
      throw std::runtime_error("admin " + method + " " + path + ": " + std::to_string(status) +
                               " " + text);
    }
    return text.empty() ? json::value(nullptr) : json::parse(text);
  }
  // The same from a coroutine: the loop (and whatever the fake waits for there) runs meanwhile.
  net::awaitable<json::value> admin_async(std::string method, std::string path,
                                          json::value body = nullptr) const {
    // The arguments stay in this frame: the work captures only references to them.
    co_return co_await net::offload(
        [this, &method, &path, &body] { return admin(method, path, body); });
  }

  // The database engine, started once (the first start takes a few seconds, far more on a busy
  // machine where several test processes start theirs at once).
  void start_database() {
    if (database_started_) return;
    admin("POST", "rest/start", nullptr, 600);
    database_started_ = true;
  }

  void reset() const { admin("POST", "reset"); }
  // A database JWT of the fake's test user.
  std::string session_token() const {
    return std::string(
        admin("POST", "auth/session", json::object{}).as_object().at("access_token").as_string());
  }
  json::array sql(const std::string& statement, json::array params = {}) const {
    return admin("POST", "rest/sql", json::object{{"sql", statement}, {"params", params}})
        .as_object()
        .at("rows")
        .as_array();
  }
  json::array insert(const std::string& table, json::value rows) const {
    return admin("POST", "rest/insert", json::object{{"table", table}, {"rows", rows}}).as_array();
  }
  json::array rows(const std::string& table) const {
    return admin("GET", "rest/rows?table=" + table).as_array();
  }
  // The request log, filtered as the admin API allows (service, method, path, path_prefix).
  json::array log(const net::QueryItems& filter = {}) const {
    return admin("GET", net::with_query("log", filter)).as_object().at("entries").as_array();
  }
  void script(json::array rules) const { admin("POST", "script", json::object{{"rules", rules}}); }

 private:
  FakeCloud() : process_(start()), port_(process_.port()) {
    anon_key_ = std::string(admin("GET", "config").as_object().at("anon_key").as_string());
  }

  static std::filesystem::path directory() {
    if (const char* d = std::getenv("HALVO_FAKE_CLOUD_DIR")) return d;
    return std::filesystem::path(__FILE__).parent_path() / "../../../tests/fakes/cloud";
  }

  // Starts the fake on a free port.
  static halvo::testing::FakeProcess start() {
    namespace fs = std::filesystem;
    const fs::path dir = directory();
    // Test processes start in parallel: one installs the modules, the others wait on the lock.
    if (!fs::exists(dir / "node_modules" / ".package-lock.json")) {
      const std::string cmd = "cd '" + dir.string() +
                              "' && flock .npm-ci.lock sh -c '[ -f node_modules/.package-lock.json ]"
                              " || npm ci --no-audit --no-fund --loglevel=error >/dev/null'";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("npm ci failed in " + dir.string());
    }
    return halvo::testing::FakeProcess({"node", "--import", "tsx", "src/main.ts", "--port", "0"},
                                       dir, "FAKE_CLOUD_PORT", "fake cloud");
  }

  // A blocking HTTP/1.0 exchange with the fake on 127.0.0.1 (`limit_s` at most per read).
  std::pair<int, std::string> http(const std::string& method, const std::string& target,
                                   const json::value& body, int limit_s) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the fake cloud");
    }
    const std::string payload = body.is_null() ? std::string() : json::serialize(body);
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!payload.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    for (std::size_t sent = 0; sent < req.size();) {
      const auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[16384];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ::close(fd);
        throw std::runtime_error("the fake cloud did not answer " + method + " " + target +
                                 " within " + std::to_string(limit_s) + " s");
      }
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = reply.find("\r\n\r\n");
    if (reply.size() < 12 || head_end == std::string::npos) {
      throw std::runtime_error("malformed admin reply");
    }
    return {std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
  }

  halvo::testing::FakeProcess process_;
  int port_ = 0;
  std::string anon_key_;
  bool database_started_ = false;
};

// The data folder behind the process-wide settings and database engine (the engine keeps its
// first folder), removed at exit.
inline const fs::path& process_dir() {
  static const halvo::testing::TempDir dir("vexo-cloud");
  return dir.path();
}

// A test on the fake: fresh fake state, settings pointed at it (the database on its second
// loop-back address unless `local`), an empty appsetting table, signed out.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().start_database();
    fake().reset();
    configure(false);
  }
  void TearDown() override {
    get_halvo_auth_client().clear_tokens();
    drop_cloud_db_client();
    forget_local_ids();
    clear_proxy_caches();
  }

  static FakeCloud& fake() { return FakeCloud::get(); }

  // Settings on the fake; `local` puts the database on 127.0.0.1 (local-database mode).
  void configure(bool local, config::EnvMap extra = {}) {
    const auto& f = fake();
    const std::string base = local ? f.local_url() : f.remote_url();
    config::EnvMap env{{"HALVO_PHONE_DATA_PATH", (process_dir() / "data").string()},
                       {"HALVO_PHONE_ENV_FILE", (process_dir() / "user.env").string()},
                       {"HALVO_OAUTH_URL", f.remote_url() + "/"},
                       {"HALVO_SUPABASE_URL", base + "/"},
                       {"HALVO_SUPABASE_ANON_KEY", f.anon_key()},
                       {"HALVO_BACKEND_URL", f.remote_url() + "/api/v1/"},
                       {"HALVO_PHONE_PROXY_URL", f.remote_url() + "/proxy/"}};
    for (auto& [k, v] : extra) env[k] = v;
    auto& s = config::install_settings(config::Settings::build(env, process_dir() / "program"));
    s.ensure_data_directories();
    database::init_db();
    auto session = database::get_session();
    session.prepare("DELETE FROM appsetting").run();
    session.commit();
    get_halvo_auth_client().clear_tokens();
    drop_cloud_db_client();
    forget_local_ids();
    clear_proxy_caches();
  }

  // Signs the account client in as the fake's user with a fresh account token and session.
  void sign_in(const std::string& user = kUser) {
    const auto t =
        fake().admin("POST", "account/token", json::object{{"user_id", user}}).as_object();
    auto text = [&](const char* k) {
      const auto* v = t.if_contains(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    AppliedTokens a;
    a.oauth_access_token = text("access_token");
    a.refresh_token = text("refresh_token");
    a.supabase_access_token = text("supabase_access_token");
    a.supabase_refresh_token = text("supabase_refresh_token");
    a.user_id = user;
    a.username = "tester";
    a.email = "tester@example.test";
    get_halvo_auth_client().apply_tokens(a);
  }

  std::shared_ptr<CloudDbClient> client() { return cloud_db_client(); }

  // The requests of the database service since the last reset (admin calls excluded).
  json::array rest_log(const std::string& method = {}, const std::string& path = {}) {
    net::QueryItems q{{"service", "rest"}};
    if (!method.empty()) q.emplace_back("method", method);
    if (!path.empty()) q.emplace_back("path", path);
    return fake().log(q);
  }
};

// A member of a log entry's parsed query as text ("" when absent).
inline std::string query_of(const json::value& entry, const std::string& key) {
  const auto* q = entry.as_object().at("query").as_object().if_contains(key);
  if (!q) return {};
  if (q->is_string()) return std::string(q->as_string());
  return json::serialize(*q);
}

inline std::string header_of(const json::value& entry, const std::string& key) {
  const auto* h = entry.as_object().at("headers").as_object().if_contains(key);
  return h && h->is_string() ? std::string(h->as_string()) : std::string();
}

// One request a test expects the client to send: method, path, the query parameters it must
// carry (decoded; others may be present) and its Prefer header.
struct Expected {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string prefer = "return=representation";
};

// The database requests in `log` match `want`, in order and in number.
inline void expect_requests(const json::array& log, const std::vector<Expected>& want) {
  ASSERT_EQ(log.size(), want.size()) << json::serialize(log);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& e = log[i];
    const auto& w = want[i];
    SCOPED_TRACE("request " + std::to_string(i) + ": " + w.method + " " + w.path);
    EXPECT_EQ(std::string(e.at("method").as_string()), w.method);
    EXPECT_EQ(std::string(e.at("path").as_string()), w.path);
    for (const auto& [k, v] : w.query) EXPECT_EQ(query_of(e, k), v) << k;
    EXPECT_EQ(header_of(e, "prefer"), w.prefer);
  }
}

// Rows of the fake's test user: a personal account and team accounts with memberships.
struct Accounts {
  std::string personal;
  std::vector<std::string> teams;
};

inline std::string seed_personal_account(const FakeCloud& f, const std::string& user = kUser,
                                         json::object extra = {}) {
  json::object row{{"name", "Test User"},
                   {"email", "tester@example.test"},
                   {"is_personal_account", true},
                   {"primary_owner_user_id", user},
                   {"slug", "personal-" + user.substr(0, 8)}};
  for (auto& [k, v] : extra) row[k] = v;
  return std::string(f.insert("accounts", row).at(0).at("id").as_string());
}

// A team owned by `owner` with `member` in it (as "owner" when they are the same).
inline std::string seed_team(const FakeCloud& f, const std::string& name,
                             const std::string& member = kUser, const std::string& owner = kUser,
                             json::object extra = {}) {
  json::object row{{"name", name},
                   {"slug", name + "-slug"},
                   {"email", name + "@teams.test"},
                   {"is_personal_account", false},
                   {"primary_owner_user_id", owner}};
  for (auto& [k, v] : extra) row[k] = v;
  const std::string id(f.insert("accounts", row).at(0).at("id").as_string());
  f.insert("accounts_memberships",
           json::object{{"account_id", id},
                        {"user_id", member},
                        {"account_role", member == owner ? "owner" : "member"}});
  return id;
}

// A test signed in as the fake's user with the team "alpha" active (`org_`); `team_env` adds
// settings before signing in.
class TeamCloudTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (auto env = team_env(); !env.empty()) configure(false, std::move(env));
    sign_in();
    org_ = seed_team(fake(), "alpha");
    run(client()->switch_org(org_));
  }
  virtual config::EnvMap team_env() const { return {}; }

  std::string org_;
};

}  // namespace vexo::llm::fake_cloud
