// The integrations' test support: settings pointing the clients at the fake messaging service,
// with a data folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_messaging.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"

namespace vexo::integrations::test_support {

inline constexpr const char* kBotToken = "4242:test-token";

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    config::EnvMap env{{"HALVO_PHONE_DATA_PATH", (dir_ / "data").string()},
                       {"TELEGRAM_API_BASE", fake().telegram_base()},
                       {"TWILIO_API_BASE", fake().twilio_base()},
                       {"TELEGRAM_BOT_TOKEN", kBotToken},
                       {"HALVO_PHONE_PROXY_URL", ""}};
    auto& s = config::install_settings(config::Settings::build(env, dir_ / "program"));
    s.ensure_data_directories();
    fake().admin("telegram/bot", {{"token", kBotToken}});
  }

  static halvo::testing::FakeMessaging& fake() { return halvo::testing::FakeMessaging::get(); }
  void chat(std::int64_t id, const char* type = "private") const {
    fake().admin("telegram/chat", {{"id", id}, {"type", type}, {"first_name", "Ana"}});
  }
  // The parameters of each logged call of a Bot API method (JSON bodies, else the query).
  std::vector<boost::json::object> calls(const std::string& method) const {
    std::vector<boost::json::object> out;
    for (auto& r : fake().requests_to("/" + method)) {
      const std::string body(r.at("body").as_string());
      out.push_back(body.empty() ? boost::json::object{{"path", r.at("path")}}
                                 : boost::json::parse(body).as_object());
    }
    return out;
  }

  halvo::testing::TempDir dir_;
};

}  // namespace vexo::integrations::test_support
