/*
 * Serves one window's WebSocket: a read loop parses each text frame as JSON and acts on its type,
 * until the socket closes or a text is not JSON. Short requests are handled inside the loop, while
 * chats go into a queue that a background task works through, so approvals and pings still get
 * through during a turn. The loop and that task share the queue through a shared_ptr, since either
 * may finish first. The hub holds the connection from before the first read until the loop ends.
 */
#include "vexo/hub/event_socket.h"

#include <deque>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/approval.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/senses/switches.h"
#include "vexo/voice/transcription_manager.h"

namespace vexo {

namespace json = boost::json;

namespace {

struct PendingChat {
  std::string message;
  std::optional<std::string> sequence_id;
};

// The chats of one connection, run one after another by one task while the socket reads on.
struct ChatQueue {
  net::WebSocketPtr ws;
  // Empty when the route was set up without a chat handler; on_message checks this before it
  // queues anything.
  ChatTurn turn;
  std::deque<PendingChat> pending;
  // True from before the drain task is started until its loop has ended, so that a second task is
  // not started beside it.
  bool running = false;
};

net::awaitable<bool> send(const net::WebSocketPtr& ws, const json::object& msg) {
  co_return co_await ws->send_text(json::serialize(msg));
}

net::awaitable<void> run_one(ChatQueue& q, PendingChat chat) {
  // An unknown id yields a session under a new id, so the id sent in chat_start and chat_end can
  // differ from the one the window asked for.
  auto session = get_or_create_session(chat.sequence_id);
  const std::string sequence_id = session.first;
  const AgentContextPtr ctx = session.second;
  const json::object start{{"type", "chat_start"}, {"sequence_id", sequence_id}};
  if (!co_await send(q.ws, start)) co_return;
  // Holds the result of the latest chunk send. The sink captures it by reference, which relies on
  // this frame staying alive while the turn is awaited.
  bool open = true;
  std::string failure;
  const net::WebSocketPtr ws = q.ws;
  const ChatChunkSink emit = [&open, ws](std::string_view chunk) -> net::awaitable<bool> {
    const json::object m{{"type", "chat_chunk"}, {"content", chunk}};
    std::string text = json::serialize(m);
    open = co_await ws->send_text(std::move(text));
    co_return open;
  };
  try {
    co_await q.turn(*ctx, std::move(chat.message), emit);
  } catch (const std::exception& e) {
    // The text is kept for after the handler because C++ allows no co_await inside a catch block.
    failure = e.what();
    spdlog::error("Chat turn of {} failed: {}", sequence_id, failure);
  }
  if (!open) co_return;
  if (!failure.empty()) {
    const std::string line = "\n\n❌ **Erreur:** " + failure + "\n\n";
    const json::object chunk{{"type", "chat_chunk"}, {"content", line}};
    if (!co_await send(q.ws, chunk)) {
      co_return;
    }
  }
  const json::object end{{"type", "chat_end"}, {"sequence_id", sequence_id}};
  co_await send(q.ws, end);
}

net::awaitable<void> drain(std::shared_ptr<ChatQueue> q) {
  while (!q->pending.empty() && q->ws->is_open()) {
    // The chat leaves the queue before it runs: pending can grow or be cleared while run_one is
    // suspended, and a reference to its front would not survive a clear.
    PendingChat next = std::move(q->pending.front());
    q->pending.pop_front();
    co_await run_one(*q, std::move(next));
  }
  // No suspension lies between the loop's last check and the reset of the flag, so on the loop
  // thread no chat can be queued in between and left without a task.
  q->pending.clear();
  q->running = false;
}

std::string text_field(const json::object& msg, std::string_view key) {
  const json::value* v = msg.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The approval and question answers of a window; true when `type` is one of them. A message
// without its id does nothing and gets no reply.
net::awaitable<bool> on_answer(const net::WebSocketPtr& ws, std::string_view type,
                               const json::object& msg) {
  const bool terminal = type == "terminal_approve" || type == "terminal_reject";
  const bool plan = type == "plan_approve" || type == "plan_reject";
  const bool input = type == "user_input_submit" || type == "user_input_cancel";
  if (!terminal && !plan && !input) co_return false;
  const std::string id = text_field(msg, input ? "request_id" : "approval_id");
  if (id.empty()) co_return true;
  json::object reply;
  if (terminal) {
    const bool approve = type == "terminal_approve";
    auto& m = get_approval_manager();
    const bool ok = approve ? m.approve(id) : m.reject(id);
    // "approved" repeats what the window asked for, while "success" is the manager's answer: a
    // terminal_reject gives approved false, and success true if reject(id) returned true.
    reply = {{"type", "terminal_approval_result"},
             {"approval_id", id},
             {"approved", approve},
             {"success", ok}};
  } else if (plan) {
    const bool approve = type == "plan_approve";
    auto& m = get_plan_approval_manager();
    const bool ok = approve ? m.approve(id) : m.reject(id);
    reply = {{"type", "plan_approval_result"},
             {"approval_id", id},
             {"approved", approve},
             {"success", ok}};
  } else {
    const bool submit = type == "user_input_submit";
    auto& m = get_user_input_manager();
    const bool ok = submit ? m.submit(id, text_field(msg, "answer")) : m.cancel(id);
    reply = {{"type", "user_input_result"},
             {"request_id", id},
             {"submitted", submit},
             {"success", ok}};
  }
  co_await send(ws, reply);
  co_return true;
}

// Handles one message from a window; false ends the connection.
net::awaitable<bool> on_message(const net::WebSocketPtr& ws, const std::string& text,
                                const std::shared_ptr<ChatQueue>& chats) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) {
    spdlog::warn("Event socket: message is not JSON, closing the connection");
    co_return false;
  }
  const json::object* msg = v.if_object();
  if (!msg) co_return true;
  const json::value* type = msg->if_contains("type");
  if (!type || !type->is_string()) co_return true;
  // Points into v, which lives in this coroutine's frame, so the view stays valid across the
  // awaits below.
  const std::string_view t = type->as_string();
  auto& hub = ws_manager();
  if (co_await on_answer(ws, t, *msg)) co_return true;
  if (t == "ping") {
    co_await ws->send_text(R"({"type":"pong"})");
  } else if (t == "set_active_sequence") {
    const json::value* id = msg->if_contains("sequence_id");
    if (id && id->is_string()) {
      hub.active_sequence_id = std::string(id->as_string());
    } else {
      hub.active_sequence_id.reset();
    }
  } else if (t == "audio_playback_ended") {
    // The spoken reply has finished playing: the ears hear again half a second later, once
    // the speakers' echo has died away.
    hub.is_speaking = false;
    // Spawned rather than awaited, so reading goes on during the 500 ms. The lambda has no
    // captures: its closure is a temporary that is gone before the sleep ends, and captures would
    // go with it.
    net::spawn("unmute after playback", []() -> net::awaitable<void> {
      co_await net::sleep_for(voice::transcription_timings().sleep, std::chrono::milliseconds(500));
      voice::get_transcription_manager().unmute();
    }());
  } else if (t == "chat" && chats->turn) {
    PendingChat chat;
    if (const json::value* m = msg->if_contains("message"); m && m->is_string()) {
      chat.message = std::string(m->get_string());
    }
    if (const json::value* id = msg->if_contains("sequence_id"); id && id->is_string()) {
      chat.sequence_id = std::string(id->get_string());
    }
    chats->pending.push_back(std::move(chat));
    // The flag is set here and not in drain, so a second chat read before the task first runs
    // joins the queue instead of starting another task.
    if (!chats->running) {
      chats->running = true;
      start_background_task("chat", drain(chats));
    }
  } else if (t == "sense_activated") {
    const std::string sense = text_field(*msg, "sense");
    if (sense == "camera" || sense == "audio") {
      if (sense == "camera") {
        senses::open_camera();
      } else {
        co_await senses::open_ears();
      }
      const json::object ack{{"type", "sense_ack"}, {"sense", sense}, {"active", true}};
      co_await send(ws, ack);
    }
  } else if (t == "sense_deactivated") {
    const std::string sense = text_field(*msg, "sense");
    if (sense == "camera") senses::close_camera();
    if (sense == "audio") senses::close_ears();
  } else if (t == "activate_sense_request") {
    json::object out{{"type", "activate_sense"}};
    if (const json::value* sense = msg->if_contains("sense")) {
      out["sense"] = *sense;
    } else {
      out["sense"] = nullptr;
    }
    hub.broadcast(out);
  }
  co_return true;
}

}  // namespace

net::awaitable<void> serve_event_socket(net::WebSocketPtr ws, EventSocketOptions options) {
  auto& hub = ws_manager();
  auto chats = std::make_shared<ChatQueue>();
  chats->ws = ws;
  chats->turn = std::move(options.chat);
  hub.connect(ws);
  try {
    while (auto m = co_await ws->read()) {
      if (m->binary) continue;
      if (!co_await on_message(ws, m->data, chats)) break;
    }
  } catch (...) {
    // Drops the chats not yet started. A turn already running keeps the queue alive through
    // drain's shared_ptr.
    chats->pending.clear();
    hub.disconnect(ws);
    throw;
  }
  chats->pending.clear();
  hub.disconnect(ws);
}

void add_event_socket_routes(net::Router& router, EventSocketOptions options) {
  // The handler outlives this call, so it holds its own copy of the options, and each connection
  // receives a copy of that.
  router.websocket("/ws", [options](net::WebSocketPtr ws, net::Request&) -> net::awaitable<void> {
    co_await serve_event_socket(std::move(ws), options);
  });
}

}  // namespace vexo
