// The command bridge between a window's page and the program: the contract injected into every
// page (its script is src/assets/bridge/contract.js), the message format, the replies, and the
// one answer each call gets.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/result.h"

namespace halvo::fw {

// Name of the script message handler the contract posts to.
inline constexpr std::string_view kBridgeHandlerName = "halvoBridge";
// Global under which pages find the contract: { invoke, listen, label }.
inline constexpr std::string_view kContractGlobal = "__HALVO_PHONE__";

// The user script injected into the top frame of every window's pages. `nonce` is a secret of
// the window that the native side checks on every call, so frames that did not get the
// script cannot call.
std::string contract_script(std::string_view label, std::string_view nonce);

// The script that delivers one event to the contract's listeners.
std::string event_script(std::string_view event, const boost::json::value& payload);

// A call as posted by the contract: {"nonce": ..., "command": ..., "args": {...}}.
struct BridgeCall {
  std::string command;
  boost::json::object args;
};
// Fails with a text for the page when the message is not a well-formed call of this window.
Result<BridgeCall> parse_bridge_message(std::string_view text, std::string_view expected_nonce);

// The reply text the contract unwraps: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_ok(const boost::json::value& value);
std::string reply_error(std::string_view message);

// One answer to one bridge call, deliverable from any thread; later answers are dropped.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Responder(std::function<void(Result<boost::json::value>)> sink);  // for tests
  void answer(Result<boost::json::value> result) const;
  void resolve(boost::json::value value) const { answer(std::move(value)); }
  void reject(std::string message) const { answer(make_error(std::move(message))); }

 private:
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string command;
  boost::json::object args;
  std::string window_label;
};

// Returns false for a command it does not know; the framework then answers "not found".
using CommandHandler = std::function<bool(AppHandle&, const CommandCall&, const Responder&)>;

}  // namespace halvo::fw
