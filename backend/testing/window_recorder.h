// A window on the event hub for tests: a WebSocket that keeps every message sent to it, parsed.
// Connect it with ws_manager().connect and disconnect it when the test ends.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/websocket.h"

namespace halvo::testing {

class WindowRecorder : public net::WebSocket {
 public:
  std::vector<boost::json::object> messages;

  net::awaitable<std::optional<net::WsMessage>> read() override { co_return std::nullopt; }
  net::awaitable<bool> send_text(std::string text) override {
    co_return post_text(std::move(text));
  }
  net::awaitable<bool> send_binary(std::string) override { co_return true; }
  bool post_text(std::string text) override {
    messages.push_back(boost::json::parse(text).as_object());
    return true;
  }
  net::awaitable<void> close(int, std::string) override { co_return; }
  bool is_open() const override { return true; }
  std::optional<int> close_code() const override { return std::nullopt; }
  std::string close_reason() const override { return {}; }
  std::size_t queued() const override { return 0; }

  // The messages of one `type`, in order.
  std::vector<boost::json::object> of_type(std::string_view type) const {
    std::vector<boost::json::object> out;
    for (const auto& m : messages) {
      const auto* t = m.if_contains("type");
      if (t && t->is_string() && t->as_string() == type) out.push_back(m);
    }
    return out;
  }
};

}  // namespace halvo::testing
