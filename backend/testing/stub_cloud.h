// Tests: a cloud whose every answer the test scripts, installed for the object's lifetime.
// Unscripted answers are those of an unconfigured, signed-out machine without a tunnel, and the
// probe fails.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "vexo/llm/cloud.h"

namespace vexo::llm {

// Stands in for the installed cloud so that code under test gets answers chosen by the test.
// Constructing it saves the cloud installed before and puts itself in its place; destroying it
// puts the saved one back. Each override only forwards to the function of the same name in
// `script`, which is public, so a test assigns just the answers it cares about, even between two
// calls. Stubs may nest, provided they are destroyed in reverse order of creation.
class StubCloud : public Cloud {
 public:
  // One answer per operation of Cloud, by the operation's name.
  struct Script {
    // Each default is a callable function, so an untouched operation can be called. Assigning an
    // empty std::function instead makes that operation throw std::bad_function_call.
    std::function<bool()> is_configured = [] { return false; };
    std::function<bool()> is_signed_in = [] { return false; };
    std::function<void()> load_tokens_from_db = [] {};
    // A scripted coroutine lambda with captures reads them from the closure stored here, so don't
    // replace the entry while an awaitable it returned is still pending.
    std::function<net::awaitable<bool>()> refresh_supabase_token = []() -> net::awaitable<bool> {
      co_return false;
    };
    std::function<net::awaitable<TokenRefreshResults>(bool)> refresh_all_tokens =
        [](bool) -> net::awaitable<TokenRefreshResults> { co_return TokenRefreshResults{}; };
    std::function<bool()> has_supabase_token = [] { return false; };
    std::function<void()> sign_out_in_memory = [] {};
    std::function<void()> forget_signed_in_state = [] {};
    std::function<net::awaitable<std::string>()> ensure_worker_settings =
        []() -> net::awaitable<std::string> { co_return std::string(); };
    std::function<net::awaitable<std::optional<boost::json::object>>()> get_profile =
        []() -> net::awaitable<std::optional<boost::json::object>> { co_return std::nullopt; };
    std::function<bool()> is_orbek_proxy_available = [] { return false; };
    std::function<bool()> is_proxy_active = [] { return false; };
    std::function<std::string()> cached_org_id = [] { return std::string(); };
    std::function<std::optional<std::string>()> orbek_base_url = [] {
      return std::optional<std::string>();
    };
    std::function<net::awaitable<std::map<std::string, std::string>>()> orbek_auth_headers =
        []() -> net::awaitable<std::map<std::string, std::string>> {
          co_return std::map<std::string, std::string>{};
        };
    std::function<bool()> tunnel_is_configured = [] { return false; };
    std::function<void()> start_tunnel = [] {};
    std::function<void()> restart_tunnel = [] {};
    std::function<void()> stop_tunnel = [] {};
    std::function<TunnelStatus()> tunnel_status = [] { return TunnelStatus{}; };
    std::function<net::awaitable<bool>(std::string, std::chrono::milliseconds)> probe =
        [](std::string, std::chrono::milliseconds) -> net::awaitable<bool> { co_return false; };
  };
  // Read afresh on each call, so a new assignment takes effect from the next call on.
  Script script;

  // The previous cloud is read before install_cloud replaces it; the other way round, the stub
  // would save itself and the destructor would restore a dead object.
  StubCloud() : previous_(installed_cloud()) { install_cloud(this); }
  ~StubCloud() override { install_cloud(previous_); }
  // A copy would not be the installed object, yet its destructor would still reinstall the
  // previous cloud while the original is in use.
  StubCloud(const StubCloud&) = delete;
  StubCloud& operator=(const StubCloud&) = delete;

  bool is_configured() override { return script.is_configured(); }
  bool is_signed_in() override { return script.is_signed_in(); }
  void load_tokens_from_db() override { script.load_tokens_from_db(); }
  // Hands on the script's awaitable without awaiting it, so this layer adds no coroutine frame of
  // its own.
  net::awaitable<bool> refresh_supabase_token() override { return script.refresh_supabase_token(); }
  net::awaitable<TokenRefreshResults> refresh_all_tokens(bool force) override {
    return script.refresh_all_tokens(force);
  }
  bool has_supabase_token() override { return script.has_supabase_token(); }
  void sign_out_in_memory() override { script.sign_out_in_memory(); }
  void forget_signed_in_state() override { script.forget_signed_in_state(); }
  net::awaitable<std::string> ensure_worker_settings() override {
    return script.ensure_worker_settings();
  }
  net::awaitable<std::optional<boost::json::object>> get_profile() override {
    return script.get_profile();
  }
  bool is_orbek_proxy_available() override { return script.is_orbek_proxy_available(); }
  bool is_proxy_active() override { return script.is_proxy_active(); }
  std::string cached_org_id() override { return script.cached_org_id(); }
  std::optional<std::string> orbek_base_url() override { return script.orbek_base_url(); }
  net::awaitable<std::map<std::string, std::string>> orbek_auth_headers() override {
    return script.orbek_auth_headers();
  }
  bool tunnel_is_configured() override { return script.tunnel_is_configured(); }
  void start_tunnel() override { script.start_tunnel(); }
  void restart_tunnel() override { script.restart_tunnel(); }
  void stop_tunnel() override { script.stop_tunnel(); }
  TunnelStatus tunnel_status() override { return script.tunnel_status(); }
  net::awaitable<bool> probe(std::string url, std::chrono::milliseconds timeout) override {
    // The URL travels by value, so a scripted coroutine owns its copy across suspensions.
    return script.probe(std::move(url), timeout);
  }

 private:
  // Not owned; it must outlive this stub, because the destructor installs it again.
  Cloud* previous_;
};

}  // namespace vexo::llm
