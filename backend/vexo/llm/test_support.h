// Shared by the llm tests: settings pointing at a scripted cloud, a real SQLite file in a
// temporary data folder, a clock the test moves, and a way to run a coroutine to its end.
#pragma once

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <map>

#include "net/runtime.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/database/db.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/pkce.h"

namespace vexo::llm::test_support {

using halvo::testing::LogCapture;
using halvo::testing::run_io;
using halvo::testing::TempDir;

inline constexpr double kT0 = 1'700'000'000;  // the test clock's start, epoch seconds
inline constexpr const char* kCloud = "https://cloud.test";

// An unsigned JWT with these claims.
inline std::string make_jwt(const boost::json::object& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(boost::json::serialize(claims)) + ".c2ln";
}

inline net::ClientResponse reply(int status, const boost::json::value& body) {
  net::ClientResponse r;
  r.status = status;
  r.body = boost::json::serialize(body);
  return r;
}

// The cloud as a table of answers by path (the part of the URL after kCloud, query included).
// Unscripted paths answer 404. Every request is kept.
class ScriptedCloud {
 public:
  using Answer = std::function<net::ClientResponse(const net::ClientRequest&)>;

  void on(const std::string& path, Answer a) { answers_[path] = std::move(a); }
  void on(const std::string& path, int status, boost::json::value body) {
    on(path, [status, body](const net::ClientRequest&) { return reply(status, body); });
  }

  HalvoAuthClient::Transport transport() {
    return [this](net::ClientRequest req) -> net::awaitable<net::ClientResponse> {
      seen_.push_back(req);
      const std::string path = req.url.substr(std::string_view(kCloud).size());
      auto it = answers_.find(path);
      if (it == answers_.end()) co_return reply(404, boost::json::object{{"error", "not_found"}});
      co_return it->second(seen_.back());
    };
  }

  const std::vector<net::ClientRequest>& seen() const { return seen_; }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& r : seen_) n += r.url == kCloud + path;
    return n;
  }
  static boost::json::object body_of(const net::ClientRequest& r) {
    return boost::json::parse(r.body).as_object();
  }

 private:
  std::map<std::string, Answer> answers_;
  std::vector<net::ClientRequest> seen_;
};

inline constexpr const char* kTokenPath = "/api/oauth/token";
inline constexpr const char* kAccountRefreshPath = "/api/oauth/refresh-vexo";
inline constexpr const char* kJwtRefreshPath = "/auth/v1/token?grant_type=refresh_token";
inline constexpr const char* kUserPath = "/auth/v1/user";

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : saved_clock_(net::clock()) {
    const auto data = dir_.path() / "data";
    config::install_settings(
        config::Settings::build(config::EnvMap{{"HALVO_PHONE_DATA_PATH", data.string()},
                                               {"HALVO_OAUTH_URL", std::string(kCloud) + "/"},
                                               {"HALVO_SUPABASE_URL", kCloud},
                                               {"HALVO_SUPABASE_ANON_KEY", "anon-key"},
                                               {"BACKEND_PORT", "18741"}},
                                dir_.path()));
    std::filesystem::create_directories(data);
    engine_ = std::make_unique<database::Engine>(data);
    database::init_db(*engine_);
    net::clock().now_system = [this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(now_)));
    };
  }
  ~AuthTest() override { net::clock() = saved_clock_; }

  // A client on the scripted cloud and this test's database (a second one is a restart).
  std::unique_ptr<HalvoAuthClient> make_client() {
    auto c = std::make_unique<HalvoAuthClient>(cloud_.transport(),
                                               [this]() -> database::Engine& { return *engine_; });
    c->refresh_retry_delay = std::chrono::milliseconds(1);
    return c;
  }

  // A database JWT of the fake session with `life` seconds left.
  std::string jwt(double life, const char* aal = "aal1", const char* id = "a") {
    return make_jwt({{"sub", "user-1"}, {"aal", aal}, {"exp", now_ + life}, {"jti", id}});
  }

  // Signs `c` in with stored tokens as the callback's token form would.
  void sign_in(HalvoAuthClient& c, const std::string& supabase_jwt,
               std::string supabase_refresh = "db-refresh-0") {
    c.get_authorize_url();
    AppliedTokens t;
    t.oauth_access_token = "acct-0";
    t.refresh_token = "acct-refresh-0";
    t.supabase_access_token = supabase_jwt;
    t.supabase_refresh_token = std::move(supabase_refresh);
    t.user_id = "user-1";
    t.username = "tester";
    t.email = "tester@example.test";
    c.apply_tokens(t);
  }

  TempDir dir_;
  std::unique_ptr<database::Engine> engine_;
  ScriptedCloud cloud_;
  double now_ = kT0;
  net::Clock saved_clock_;
};

}  // namespace vexo::llm::test_support
