/*
 * Carries a call from a window's page to the program's commands and brings one answer back.
 * GtkApp::handle_call checks the page's origin, has the message parsed and its nonce compared,
 * then passes the command to the framework or to the registered handler along with a Responder.
 * Copies of a Responder share one State: its flag lets the first answer through, and its
 * references keep the WebKit reply alive until the main thread has sent it. The script builders
 * supply the page's side.
 */
#include "framework/bridge.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <exception>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/asset_scheme.h"
#include "framework/bridge_contract_js.h"
#include "framework/framework_commands.h"
#include "framework/permissions.h"
#include "framework/window.h"

namespace halvo::fw {

namespace json = boost::json;

namespace {

// Returns the text as a JSON string with its quotes and escapes, so the result can stand in a
// script as a literal: a"b becomes "a\"b".
std::string js_string(std::string_view s) { return json::serialize(json::string(s)); }

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again. The placeholder must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string contract_script(std::string_view label, std::string_view nonce) {
  std::string s(kContractScriptTemplate);
  replace_all(s, "@GLOBAL@", js_string(kContractGlobal));
  replace_all(s, "@HANDLER@", js_string(kBridgeHandlerName));
  replace_all(s, "@NONCE@", js_string(nonce));
  // The label goes in last, so a label that happens to contain another placeholder's text stays as
  // it is.
  replace_all(s, "@LABEL@", js_string(label));
  return s;
}

std::string event_script(std::string_view event, const json::value& payload) {
  std::string fn = "window." + std::string(kContractGlobal) + "_DISPATCH";
  return "(function(){var d=" + fn + ";if(typeof d==='function')d(" + js_string(event) + "," +
         json::serialize(payload) + ");})();";
}

Result<BridgeCall> parse_bridge_message(std::string_view text, std::string_view expected_nonce) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return make_error("command bridge: malformed call");
  const json::object& o = v.get_object();
  const json::value* nonce = o.if_contains("nonce");
  // Tested ahead of the command and its arguments, so a message with the wrong nonce gets the same
  // refusal whatever else it holds.
  if (!nonce || !nonce->is_string() || nonce->get_string() != expected_nonce) {
    return make_error("command bridge: call refused");
  }
  const json::value* command = o.if_contains("command");
  if (!command || !command->is_string()) return make_error("command bridge: malformed call");
  BridgeCall call;
  call.command = std::string(command->get_string());
  const json::value* args = o.if_contains("args");
  // Missing and null arguments both leave an empty object; an array or a number is an error that
  // names the command.
  if (args && !args->is_null()) {
    if (!args->is_object()) {
      return make_error("invalid arguments for command " + call.command +
                        ": expected a JSON object");
    }
    call.args = args->get_object();
  }
  return call;
}

std::string reply_ok(const json::value& value) {
  json::object o;
  o["ok"] = true;
  o["value"] = value;
  return json::serialize(o);
}

std::string reply_error(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return json::serialize(o);
}

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::State {
  std::function<void(Result<json::value>)> sink;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> answered{false};

  ~State() {
    if (!reply && !js) return;
    // Plain copies, because the State is gone by the time a release queued for the main thread
    // runs.
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    auto release = [r, c] {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      release();
    } else {
      run_on_main(release);
    }
  }
};

Responder::Responder(std::function<void(Result<json::value>)> sink)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::answer(Result<json::value> result) const {
  // exchange sets the flag and reads its old value in one step, so of two threads answering at
  // once just one goes on.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) {
    state_->sink(std::move(result));
    return;
  }
  std::string text = result ? reply_ok(*result) : reply_error(result.error());
  // The lambda holds the State, so reply and js stay referenced until it has run, even when the
  // last Responder is gone.
  auto state = state_;
  run_on_main([state, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(state->js, text.c_str());
    webkit_script_message_reply_return_value(state->reply, v);
    g_object_unref(v);
  });
}

// ---------------------------------------------------------------------------------------------
// A call posted by a window's page

void GtkApp::handle_call(GtkAppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Responder::State>();
  // Both references belong to the State, since the answer may come after this function has
  // returned; ~State drops them.
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder responder(state);

  const char* uri = window.view_ ? webkit_web_view_get_uri(window.view_) : nullptr;
  if (!uri || !is_app_origin(uri)) {
    responder.reject("command bridge: calls are accepted only from the program's own pages");
    return;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("command bridge: malformed call");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto call = parse_bridge_message(text ? text : "", window.nonce());
  g_free(text);
  if (!call) {
    responder.reject(call.error());
    return;
  }
  CommandCall c{call->command, std::move(call->args), window.label()};
  if (is_framework_command(c.command)) {
    // Our own pages only reach this point, so the content is local.
    if (auto refused = check_framework_command(c.command, window.label(), /*local=*/true)) {
      responder.reject(*refused);
      return;
    }
    run_framework_command(*this, window, c, responder);
    return;
  }
  try {
    bool known = handler_ && handler_(*this, c, responder);
    if (!known) responder.reject(command_not_found_error(c.command));
  } catch (const std::exception& e) {
    // If the handler had already answered before it threw, this rejection is dropped.
    responder.reject(std::string("command ") + c.command + " failed: " + e.what());
  }
}

}  // namespace halvo::fw
