// The application's chat: a placeholder that streams a fixed reply word by word.
#include <boost/json/serialize.hpp>

#include "net/sleep.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/apps/project_folder.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/applications/chat.h"
#include "vexo/routers/applications/concerns.h"

namespace vexo::routers::applications {

namespace {

namespace json = boost::json;
using net::FieldType;

constexpr auto kTokenPause = std::chrono::milliseconds(30);

// Makes one server-sent event: a data line closed by an empty line. The serializer escapes line
// breaks within the text, so the reply's own empty line cannot end an event early.
std::string event(const json::object& o) {
  return "data: " + halvo::text::ascii_escaped(json::serialize(o)) + "\n\n";
}

}  // namespace

net::SleepFn& chat_sleep() {
  // There is one object for the whole process, so a replacement stays in force for later chats
  // until it is cleared.
  static net::SleepFn sleep;
  return sleep;
}

std::vector<std::string> reply_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto blank = text.find(' ', start);
    // The last piece runs to the end of the text. "a  b" gives "a", "" and "b", and an empty text
    // gives one empty piece.
    out.emplace_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return out;
}

net::Router chat_routes() {
  net::Router r;
  r.post("/{name}/chat", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    // The project is checked before the stream is made, while the request can still be answered
    // with an error status.
    apps::_validate_project(name);
    const json::object body = net::validate_body(
        req, {{"message", FieldType::String, true}, {"conversation_id", FieldType::String, false}});
    const std::string reply = "Got your message for project **" + name + "**: \"" +
                              std::string(body.at("message").as_string()) +
                              "\"\n\nThis is a mock response from the application coding assistant. "
                              "The real implementation will have access to the project files and can "
                              "help with coding tasks.";
    const std::string id = vexo::new_uuid4();
    // reply and id are captured by value because the writer can run after this handler has
    // returned and its locals are gone.
    net::Response res = net::Response::sse([reply, id](net::StreamWriter& w) -> net::awaitable<void> {
      const std::string start = event(json::object{{"type", "message_start"}, {"message_id", id}});
      // A false from write ends the stream here, without sending the rest.
      if (!co_await w.write(start)) co_return;
      for (const std::string& piece : reply_pieces(reply)) {
        co_await net::sleep_for(chat_sleep(), kTokenPause);
        // Puts back the blank the text was cut at; the last piece gets one too.
        const std::string token = event(json::object{{"type", "token"}, {"content", piece + " "}});
        if (!co_await w.write(token)) co_return;
      }
      const std::string end = event(json::object{{"type", "message_end"}, {"message_id", id}});
      co_await w.write(end);
    });
    res.headers.set("Cache-Control", "no-cache");
    res.headers.set("Connection", "keep-alive");
    // Asks a proxy in front not to collect the events, which would undo the pauses between words.
    res.headers.set("X-Accel-Buffering", "no");
    co_return res;
  });
  return r;
}

}  // namespace vexo::routers::applications
