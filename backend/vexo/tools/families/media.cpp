// Screen, senses, vital signs, speech, pictures, notifications and the canvas panel.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/race.h"
#include "net/runtime.h"
#include "net/task.h"
#include "text/text.h"
#include "vexo/agent/canvas.h"
#include "vexo/automation/env_settings.h"
#include "vexo/tools/families/screenshot.h"
#include "vexo/utils/files.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/pkce.h"
#include "vexo/config/home_path.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/tools/document_pages.h"
#include "vexo/tools/families.h"
#include "vexo/tools/text_files.h"
#include "vexo/utils/utc_text.h"
#include "vexo/utils/utf8.h"
#include "vexo/vitals/vitals.h"
#include "vexo/voice/audio_files.h"
#include "vexo/voice/transcription_manager.h"
#include "vexo/voice/tts.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Defines the media tool family: a table of schemas shown to the model and one handler for each,
// joined by tool name in media() at the bottom. A handler reads its JSON arguments, answers bad
// input with an error text, changes its state or calls a service, and returns the text the model
// will read. The canvas handlers share the CanvasState of the calling agent, while speech and the
// senses act on process-wide managers. Handlers reach the user interface by broadcasting JSON
// messages, whose "type" field names the event. Speech has the strictest order: it mutes the
// transcription first, then streams, then falls back to one blocking request, and finally arranges
// the unmute.
const std::vector<ToolSpec> kMediaDefinitions = {
    {"loud_speaking",
     "Dis le texte \xC3\xA0 voix haute par les haut-parleurs de l'ordinateur, dans un style parl\xC3\xA9 "
     "naturel, sans Markdown. N\xC3\xA9" "cessite une cl\xC3\xA9 de synth\xC3\xA8se vocale dans les r\xC3\xA9glages.",
     R"J({"text":{"type":"string","description":"Le texte \u00e0 dire"},
        "emotion":{"type":"string","enum":["neutral","happy","sad","excited","calm","serious"],"description":"Ton de la voix (neutral par d\u00e9faut)"}})J",
     "text"},
    {"control_sense",
     "Open, close or query one sense: the microphone (ears), the camera (eyes) or the screen "
     "capture. An open sense feeds its events into the context.",
     R"J({"channel_id":{"type":"string","enum":["audio_mic","video_camera","video_screen"],"description":"The sense"},
        "action":{"type":"string","enum":["activate","deactivate","status"],"description":"What to do"}})J",
     "channel_id,action"},
    {"get_sensory_status", "State of all senses, their recent events and the parallel conversations."},
    {"check_vitals",
     "The machine's vital signs: processor, memory, disk, battery, uptime and overall health."},
    {"canvas_open", "Open the canvas side panel for free HTML or a slide deck.",
     R"J({"type":{"type":"string","enum":["html","slides"],"description":"Kind of canvas"},
        "title":{"type":"string","description":"Title of the panel"}})J",
     "type"},
    {"canvas_update",
     "Replace the content of an html canvas. Inline styles and scripts are allowed, and libraries "
     "from script tags; write large pages to a file and pass source_file.",
     R"J({"content":{"type":"string","description":"The whole HTML page"},
        "source_file":{"type":"string","description":"Path of an HTML file to show instead of content"}})J"},
    {"canvas_add_slide", "Append a slide to a slides canvas.",
     R"J({"title":{"type":"string","description":"Slide title"},
        "content":{"type":"string","description":"HTML of the slide body"},
        "layout":{"type":"string","enum":["default","centered","split"],"description":"Slide layout"}})J",
     "title,content"},
    {"canvas_navigate", "Show one slide of a slides canvas.",
     R"J({"slide":{"type":"integer","description":"Slide number, counted from 0"}})J", "slide"},
    {"canvas_close", "Close the canvas panel."},
    {"canvas_preview_document",
     "Show a document (docx, pptx, xlsx, pdf, html, md, txt) in the canvas panel.",
     R"J({"path":{"type":"string","description":"Path of the document"}})J", "path"},
    {"take_screenshot",
     "Capture the screen; the image is added to what you see on your next step.",
     R"J({"app":{"type":"string","description":"Capture this application's window (default: the whole main display)"}})J"},
    {"generate_picture", "Generate an image from a description and return its file path.",
     R"J({"prompt":{"type":"string","description":"Description of the image"},
        "size":{"type":"string","enum":["1024x1024","1792x1024","1024x1792"],"description":"Size (default 1024x1024)"},
        "quality":{"type":"string","enum":["standard","hd"],"description":"Quality (default standard)"}})J",
     "prompt"},
    {"create_notification",
     "Send the user a notification: alerts, finished tasks, urgent information.",
     R"J({"title":{"type":"string","description":"Title"},
        "message":{"type":"string","description":"Text of the notification"},
        "type":{"type":"string","enum":["info","success","warning","error"],"description":"Kind (default info)"}})J",
     "title,message"},
};

// The canvas panel: each tool changes the conversation's canvas, tells every window, saves the
// canvas where it says so and ends its answer with the canvas marker.

void tell_windows(json::object msg) { ws_manager().broadcast(msg); }

// Strips ASCII blanks from both ends by narrowing the view, so the text is copied once, at the
// return. Text made only of blanks gives an empty string, which canvas_update then treats as no
// content.
std::string edge_trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Starts from a fresh state: content, slides and position of the previous canvas are dropped
// without being saved. The type is stored as given, without a check against the schema's enum.
boost::asio::awaitable<std::string> canvas_open(ToolContext& ctx, const json::object& args) {
  auto state = get_canvas_state(ctx.agent());
  const std::string type = string_arg(args, "type", "html");
  const std::string title = string_arg(args, "title", "Canvas");
  *state = CanvasState{};
  state->is_open = true;
  state->canvas_type = type;
  state->title = title;
  tell_windows({{"type", "canvas_open"}, {"canvas_type", type}, {"title", title}});
  co_return "Canvas opened (type=" + type + ", title=" + title + ")" + state->to_marker();
}

// The text of the file a canvas update names: read as the file tools read (the sandbox, their
// size limit), with bytes that are not UTF-8 replaced rather than refused.
std::string read_source_file(const std::filesystem::path& path) {
  // Latin-1 maps each byte to the code point of the same value, so no byte is refused and the loop
  // below can recover the file's exact bytes. For example, C3 A9 arrives as U+00C3 U+00A9, is cast
  // back to C3 A9, and so reads as é.
  const std::string latin1 = read_text(path, "latin-1");
  std::string bytes;
  // The decoded bytes can't outnumber the encoded ones, since each code point takes at least one
  // byte in UTF-8.
  bytes.reserve(latin1.size());
  for (const char32_t c : utils::utf8_decode(latin1)) bytes += static_cast<char>(c);
  // The repair must come after the bytes are rebuilt. Applied to the Latin-1 form it would find
  // valid UTF-8 and change nothing.
  return halvo::text::repair_utf8(bytes);
}

// Takes the page from source_file when one is named, else from content; the file wins if both are
// given. All failures return before the canvas state is touched, so the page already shown stays
// as it was.
boost::asio::awaitable<std::string> canvas_update(ToolContext& ctx, const json::object& args) {
  std::string content = string_arg(args, "content");
  const std::string source = string_arg(args, "source_file");
  if (!source.empty()) {
    std::filesystem::path path;
    try {
      // The validated path replaces the raw argument from here on; the raw text serves only for
      // the error message below.
      path = security::validate_path(source);
    } catch (const security::SandboxViolation& e) {
      co_return std::string("Error: ") + e.what();
    }
    // The overload with an error code doesn't throw, so a path that can't be examined is reported
    // as not found.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) co_return "Error: source_file not found: " + source;
    try {
      const std::function<std::string()> read = [&path] { return read_source_file(path); };
      // The lambdas hold references to locals, which live in the coroutine frame and stay valid
      // because the coroutine is suspended here until the read has finished.
      const std::string text = co_await net::offload([&read] { return read(); });
      // Only text from a file is trimmed; inline content is shown exactly as passed.
      content = edge_trimmed(text);
    } catch (const std::exception& e) {
      co_return std::string("Error reading source_file: ") + e.what();
    }
  }
  // Also reached when the named file is empty or holds only blanks.
  if (content.empty()) co_return "Error: 'content' or 'source_file' is required.";
  auto state = get_canvas_state(ctx.agent());
  // An update on a closed panel opens it as html. A canvas that is already open keeps its type,
  // even if that is slides.
  if (!state->is_open) {
    state->is_open = true;
    state->canvas_type = "html";
  }
  state->content = content;
  tell_windows({{"type", "canvas_update"}, {"content", content}});
  // Only an html canvas is written to disk here; on a slides canvas the new content reaches the
  // state and the windows alone.
  if (state->canvas_type == "html") state->save_to_file();
  // The size is counted in characters rather than bytes, so é adds 1 although it takes two bytes.
  co_return "Canvas updated (" + std::to_string(utils::utf8_length(content)) + " chars)" +
      state->to_marker();
}

// Appends one slide and saves the canvas. On a closed panel it first opens a slides canvas, so
// canvas_open isn't required before the first slide; the type of an open canvas is left alone.
boost::asio::awaitable<std::string> canvas_add_slide(ToolContext& ctx, const json::object& args) {
  auto state = get_canvas_state(ctx.agent());
  if (!state->is_open) {
    state->is_open = true;
    state->canvas_type = "slides";
  }
  CanvasSlide slide{string_arg(args, "title"), string_arg(args, "content"),
                    string_arg(args, "layout", "default")};
  state->slides.push_back(slide);
  // The index sent to the windows counts from 0 and the answer counts from 1: the first slide is
  // broadcast as index 0 with total 1 and reported as "Slide 1 added".
  const std::size_t index = state->slides.size() - 1;
  tell_windows({{"type", "canvas_add_slide"},
            {"slide", {{"title", slide.title}, {"content", slide.content}, {"layout", slide.layout}}},
            {"index", index},
            {"total", state->slides.size()}});
  state->save_to_file();
  co_return "Slide " + std::to_string(index + 1) + " added: " + slide.title + state->to_marker();
}

// Moves to a slide counted from 0, as in the tool's schema, and reports it counted from 1. With
// three slides, 0 to 2 are accepted, and slide 2 answers "Navigated to slide 3/3".
boost::asio::awaitable<std::string> canvas_navigate(ToolContext& ctx, const json::object& args) {
  auto state = get_canvas_state(ctx.agent());
  const long long slide = int_arg(args, "slide", 0);
  const long long count = static_cast<long long>(state->slides.size());
  // The comparison is made in long long, before the narrowing to int below, so a huge argument is
  // refused instead of wrapping into range. With no slides, every number is refused.
  if (slide < 0 || slide >= count) {
    co_return "Error: slide " + std::to_string(slide) + " out of range (0-" + std::to_string(count - 1) + ")";
  }
  state->current_slide = static_cast<int>(slide);
  tell_windows({{"type", "canvas_navigate"}, {"slide", slide}});
  co_return "Navigated to slide " + std::to_string(slide + 1) + "/" + std::to_string(count) +
      state->to_marker();
}

// Ends with the fixed closed marker instead of the state's own one, and succeeds whether or not a
// panel was open.
boost::asio::awaitable<std::string> canvas_close(ToolContext& ctx, const json::object&) {
  auto state = get_canvas_state(ctx.agent());
  // The save must come before the clearing below, or the saved canvas would have lost its content
  // and slides.
  state->save_to_file();
  state->is_open = false;
  state->content.clear();
  state->slides.clear();
  state->current_slide = 0;
  tell_windows({{"type", "canvas_close"}});
  co_return "Canvas closed\n" + std::string(kCanvasClosedMarker);
}

// A document rendered to one dark page and shown in the canvas; nothing is saved.
boost::asio::awaitable<std::string> canvas_preview_document(ToolContext& ctx,
                                                            const json::object& args) {
  // The file is located, validated and rendered before the canvas is touched, so any error leaves
  // the current canvas as it was.
  const std::string given = string_arg(args, "path");
  if (given.empty()) co_return "Error: path is required";
  namespace fs = std::filesystem;
  std::error_code ec;
  // The path is first tried as given, with the home directory expanded, and then under
  // DOCUMENTS_DIR. A bare "report.pdf" thus resolves against the working directory first and the
  // documents folder second.
  fs::path found = config::expand_home(given);
  if (!fs::exists(found, ec)) found = config::settings().DOCUMENTS_DIR / given;
  if (!fs::exists(found, ec)) co_return "Error: file not found \xE2\x80\x94 " + given;
  fs::path file;
  try {
    // The check is made on the path that was found, not on the argument, because the documents
    // folder may have been put in front. Everything after this line uses the validated path.
    file = security::validate_path(found.string());
  } catch (const security::SandboxViolation& e) {
    co_return std::string("Error: ") + e.what();
  }
  // The extension serves only for the error message; document_page makes its own choice from the
  // path.
  const std::string ext = halvo::text::ascii_lower(file.extension().string());
  const std::string base =
      "http://127.0.0.1:" + std::to_string(config::settings().BACKEND_PORT);
  // Two kinds of failure are kept apart: an exception fills failure, while an empty optional
  // without one means the file type isn't supported.
  std::optional<DocumentPage> built;
  std::string failure;
  try {
    built = co_await net::offload([&file, &base] { return document_page(file, base); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    spdlog::warn("Failed to preview document {}: {}", file.string(), failure);
    co_return "Error previewing document: " + failure;
  }
  if (!built) {
    co_return "Error: unsupported file type '" + ext +
        "'. Supported: docx, pptx, xlsx, pdf, html, md, txt";
  }
  const std::string name = file.filename().string();
  auto state = get_canvas_state(ctx.agent());
  *state = CanvasState{};
  state->is_open = true;
  state->canvas_type = "html";
  state->title = name;
  state->content = built->html;
  // The windows get the open message before the content, the same sequence that canvas_open
  // followed by canvas_update would give them.
  tell_windows({{"type", "canvas_open"}, {"canvas_type", "html"}, {"title", name}});
  tell_windows({{"type", "canvas_update"}, {"content", built->html}});
  // A slide count is present only for some documents; without one the answer names the file alone.
  if (built->slides) {
    co_return "Previewing " + name + " (" + std::to_string(*built->slides) + " slides)" +
        state->to_marker();
  }
  co_return "Previewing " + name + " in canvas" + state->to_marker();
}

// ---- Pictures and notifications ----

constexpr std::size_t kPictureBytes = 32u << 20;

// The error message of an image-service answer: its error.message, else its body's start.
std::string picture_service_error(const net::ClientResponse& res) {
  // Prefers the message inside the JSON error object. The excerpt of the body is used when parsing
  // throws, as with an HTML page from a proxy, and is cut to 200 to keep the answer short.
  std::string message;
  try {
    const auto v = res.json();
    if (const auto* e = v.is_object() ? v.get_object().if_contains("error") : nullptr;
        e && e->is_object()) {
      if (const auto* m = e->get_object().if_contains("message"); m && m->is_string())
        message = std::string(m->get_string());
    }
  } catch (const std::exception&) {
    message = std::string(utils::utf8_prefix(res.body, 200));
  }
  return "HTTP " + std::to_string(res.status) + ": " + message;
}

// The key never reaches a result or a log line, whatever a service echoes.
std::string without_key(std::string text, const std::string& key) {
  // An empty search string matches at every position, so without this return the loop would insert
  // asterisks forever.
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// Writes `bytes` to `dir`/`stem`.png, or `stem`_1.png, `stem`_2.png… when the name is taken
// (never over an existing file). Returns the path written.
std::filesystem::path write_new_picture(const std::filesystem::path& dir, const std::string& stem,
                                        std::string_view bytes) {
  std::filesystem::create_directories(dir);
  for (int n = 0;; ++n) {
    const auto path = dir / (stem + (n == 0 ? "" : "_" + std::to_string(n)) + ".png");
    // O_EXCL makes the test for an existing file and its creation one atomic step, so two calls
    // with the same stem can't both obtain the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number. Retrying on other errors, such as a missing
      // permission, would never end.
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    try {
      utils::write_all(fd, bytes, path.string());
    } catch (...) {
      ::close(fd);
      // The partly written file is removed so that a failed write doesn't leave a broken picture
      // under a valid name. The error code keeps a failed removal from replacing the original
      // exception.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      throw;
    }
    ::close(fd);
    return path;
  }
}

// Runs in two requests: one asks the service for a picture and gets a URL, the next downloads it,
// after which the bytes are written under DATA_DIR. Errors of either request and of the write are
// thrown to the single catch at the end.
boost::asio::awaitable<std::string> generate_picture(ToolContext&, const json::object& args) {
  const std::string prompt = string_arg(args, "prompt");
  if (prompt.empty()) co_return "Error: No prompt provided";
  const auto& s = config::settings();
  const std::string key = s.OPENAI_API_KEY;
  if (key.empty()) co_return "❌ OpenAI API key not configured. Add it in Settings > API Keys.";
  const std::string size = string_arg(args, "size", "1024x1024");
  const std::string quality = string_arg(args, "quality", "standard");
  std::string failure;
  try {
    // Trailing slashes are dropped so the joined address has exactly one: a base ending in "/v1//"
    // becomes "/v1" and then "/v1/images/generations".
    std::string base = automation::env_setting("OPENAI_BASE_URL", "https://api.openai.com/v1");
    while (base.ends_with('/')) base.pop_back();
    json::object body;
    body["model"] = "dall-e-3";
    body["prompt"] = prompt;
    body["n"] = 1;
    body["size"] = size;
    body["quality"] = quality;
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + "/images/generations";
    req.headers.set("Authorization", "Bearer " + key);
    req.headers.set("Content-Type", "application/json");
    req.body = json::serialize(body);
    req.timeout = std::chrono::seconds(100);
    const auto res = co_await net::http_client().fetch(std::move(req));
    if (!res.ok()) throw std::runtime_error(picture_service_error(res));
    const auto reply = res.json();
    const auto* data = reply.is_object() ? reply.get_object().if_contains("data") : nullptr;
    // The reply is checked level by level, since a successful status doesn't guarantee the
    // expected shape, and each lookup below relies on the one before it.
    if (!data || !data->is_array() || data->get_array().empty() || !data->get_array()[0].is_object())
      co_return "❌ Image generation returned no data.";
    const auto& first = data->get_array()[0].get_object();
    const auto* url = first.if_contains("url");
    if (!url || !url->is_string() || url->get_string().empty())
      co_return "❌ Image generation returned no URL.";
    // The service may rewrite the prompt; the answer shows the rewritten text if there is one,
    // else the user's own.
    std::string revised = prompt;
    if (const auto* r = first.if_contains("revised_prompt"); r && r->is_string() && !r->get_string().empty())
      revised = std::string(r->get_string());

    net::ClientRequest get;
    // A separate request without the Authorization header, so the API key isn't sent to the host
    // that serves the image. Its own limits apply: 30 seconds, three redirects and 32 MiB.
    get.url = std::string(url->get_string());
    get.timeout = std::chrono::seconds(30);
    get.max_body_bytes = kPictureBytes;
    get.max_redirects = 3;
    const auto image = co_await net::http_client().fetch(std::move(get));
    if (!image.ok()) throw std::runtime_error("image download answered HTTP " + std::to_string(image.status));

    // The name carries the UTC time to the second, such as generated_20260102_030405. Two pictures
    // in the same second share a stem and are told apart by the number write_new_picture adds.
    const auto now = std::chrono::system_clock::to_time_t(net::system_now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    const auto dir = s.DATA_DIR / "media" / "images";
    const std::string stem = std::string("generated_") + stamp;
    const std::string bytes = image.body;
    const auto path = co_await net::offload([&dir, &stem, &bytes] { return write_new_picture(dir, stem, bytes); });
    co_return "🖼️ Image generated and saved to `" + path.string() + "`\n\n**Prompt used:** " +
        std::string(utils::utf8_prefix(revised, 200)) + "\n**Size:** " + size +
        " | **Quality:** " + quality;
  } catch (const std::exception& e) {
    // The key is masked once here, and both the log line and the answer below use the masked text.
    failure = without_key(e.what(), key);
  }
  spdlog::warn("Image generation failed: {}", failure);
  co_return "❌ Image generation failed: " + failure;
}

boost::asio::awaitable<std::string> create_notification(ToolContext&, const json::object& args) {
  const std::string title = string_arg(args, "title");
  const std::string message = string_arg(args, "message");
  if (title.empty() || message.empty()) co_return "Error: title and message are required";
  std::string level = string_arg(args, "type", "info");
  // An unknown kind falls back to info instead of failing, so a notification with type "critical"
  // is still sent.
  if (level != "info" && level != "success" && level != "warning" && level != "error") level = "info";
  json::object msg;
  msg["type"] = "notification";
  msg["title"] = title;
  msg["message"] = message;
  msg["level"] = level;
  tell_windows(std::move(msg));
  co_return "✅ Notification sent: [" + level + "] " + title + " — " + message;
}

// The senses: open, close or inspect one channel of the hub with its store.

std::string_view sense_state_word(senses::ChannelState s) {
  // The switch has no default, which lets compilers warn when a new state lacks a word; the return
  // after it covers values outside the enum.
  switch (s) {
    case senses::ChannelState::active: return "actif 🟢";
    case senses::ChannelState::listening: return "en écoute 🟡";
    case senses::ChannelState::inactive: return "éteint ⚫";
    case senses::ChannelState::error: return "erreur 🔴";
  }
  return "inconnu";
}

std::string channel_status(const senses::Channel& ch) {
  // The time is formatted in UTC; a channel that has never been active shows "jamais".
  const std::string last =
      ch.last_activity ? utils::utc_text(*ch.last_activity, "%H:%M:%S") : std::string("jamais");
  std::string out = "📊 **" + ch.name + "**: " + std::string(sense_state_word(ch.state)) +
                    "\n   Dernière activité: " + last +
                    "\n   Événements récents: " + std::to_string(ch.events.size());
  // The microphone and the camera add counters from their own managers, while other channels show
  // only what the hub holds.
  if (ch.channel_id == "audio_mic") {
    const json::object st = senses::get_audio_manager().get_status();
    out += "\n   Segments: " + json::serialize(st.at("total_segments")) +
           "\n   Audio total: " + json::serialize(st.at("total_audio_kb")) + "KB";
  } else if (ch.channel_id == "video_camera") {
    const auto& camera = senses::get_camera_manager();
    out += "\n   Frames: " + std::to_string(camera.frame_count()) + "/" +
           std::to_string(senses::CameraManager::kMaxFrames) +
           "\n   Receiving: " + (camera.is_receiving() ? "True" : "False");
  }
  return out;
}

// A change passes through fixed stages: the user's mode setting, the hub's channel state, the
// device itself and, on activation of microphone or camera, a message to the windows. A missing
// action counts as status, which changes nothing.
boost::asio::awaitable<std::string> control_sense(ToolContext&, const json::object& args) {
  const std::string id = string_arg(args, "channel_id");
  const std::string action = string_arg(args, "action", "status");
  if (id.empty()) co_return "Error: No channel_id provided";
  auto& hub = senses::get_sensory_hub();
  const senses::Channel* ch = hub.get_channel(id);
  if (!ch) co_return "Error: Channel '" + id + "' not found";
  const auto& s = config::settings();
  if (action == "activate") {
    // The settings are tested before the hub is touched, so a refused sense isn't marked as
    // active. Mode "off" blocks activation and mode "always_on" blocks deactivation; other values
    // allow both.
    if (id == "video_camera" && s.CAMERA_MODE == "off") {
      co_return "❌ **Permission refusée** — L'utilisateur a désactivé l'accès à la caméra dans les paramètres.";
    }
    if (id == "audio_mic" && s.AUDIO_MODE == "off") {
      co_return "❌ **Permission refusée** — L'utilisateur a désactivé l'accès au microphone dans les paramètres.";
    }
    hub.activate_channel(id);
    if (id == "audio_mic") {
      co_await senses::open_ears(senses::EarsFor::Tool);
      tell_windows({{"type", "activate_sense"}, {"sense", "audio"}});
      co_return "👂 **Microphone activé** — Tes oreilles sont maintenant ouvertes.\n\n"
                "L'audio de l'environnement sera capturé et transcrit en temps réel.\n"
                "Tu recevras les transcriptions des 10 dernières minutes à chaque réveil.";
    }
    if (id == "video_camera") {
      senses::open_camera();
      tell_windows({{"type", "activate_sense"}, {"sense", "camera"}});
      co_return "👁️ **Caméra activée** — Tes yeux sont maintenant ouverts.\n\n"
                "Les images du navigateur sont stockées dans une fenêtre glissante de 20 frames.\n"
                "La dernière image sera utilisée pour le contexte.\n"
                "Note: the frontend camera takes ~3-5 seconds to initialize — frames will start "
                "arriving shortly. Continue working in the meantime.";
    }
    // The screen has no device to open: only its hub state changes, and pictures come from the
    // take_screenshot tool.
    if (id == "video_screen") co_return "🖥️ **Capture écran activée** — Tu peux voir l'écran (utilise take_screenshot).";
    co_return "✅ Channel " + id + " activated";
  }
  if (action == "deactivate") {
    if (id == "video_camera" && s.CAMERA_MODE == "always_on") {
      co_return "⚠️ **Impossible** — La caméra est configurée en mode 'toujours allumée'. L'utilisateur doit changer les paramètres.";
    }
    if (id == "audio_mic" && s.AUDIO_MODE == "always_on") {
      co_return "⚠️ **Impossible** — Le microphone est configuré en mode 'toujours allumé'. L'utilisateur doit changer les paramètres.";
    }
    hub.deactivate_channel(id);
    if (id == "audio_mic") {
      senses::close_ears();
      co_return "🔇 **Microphone désactivé** — Tes oreilles sont maintenant fermées.";
    }
    if (id == "video_camera") {
      senses::close_camera();
      co_return "😴 **Caméra désactivée** — Tes yeux sont maintenant fermés.";
    }
    if (id == "video_screen") co_return "🖥️ **Capture écran désactivée**";
    co_return "⚫ Channel " + id + " deactivated";
  }
  if (action == "status") co_return channel_status(*ch);
  co_return "Error: Unknown action '" + action + "'";
}

boost::asio::awaitable<std::string> get_sensory_status(ToolContext&, const json::object&) {
  const auto& hub = senses::get_sensory_hub();
  const double load = hub.estimate_context_load();
  // The bar truncates while the percentage rounds: a load of 0.37 fills 3 of 10 cells and prints
  // 37%. The clamp keeps the bar at ten cells if the load passes 1, though the percentage then
  // shows above 100%.
  const int filled = std::clamp(static_cast<int>(load * 10), 0, 10);
  std::string bar;
  for (int i = 0; i < 10; ++i) bar += i < filled ? "█" : "░";
  char pct[16];
  std::snprintf(pct, sizeof pct, "%.0f%%", load * 100);
  co_return "**Résumé:** " + hub.get_context_summary() + "\n\n**Charge du contexte:** [" + bar +
      "] " + pct + "\n\n" + hub.format_sensory_state();
}

// "02 January 2026 à 03:04": day, English month name, year and time in UTC, whatever the
// process's locale.
std::string birth_text(std::chrono::system_clock::time_point t) {
  // Indexed directly by tm_mon, which counts from 0, so the order of the names matters. The table
  // replaces strftime's month name, which depends on the locale.
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d %s %04d à %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

// Adds the assistant's own birth time and age to the machine's readings, so the answer describes
// both.
boost::asio::awaitable<std::string> check_vitals(ToolContext&, const json::object&) {
  const std::string block = vitals::get_vital_signs().format_for_context();
  co_return block + "\n\n### 🎂 Mon Identité\n**Né le:** " + birth_text(vitals::get_vexo_birth()) +
      "\n**Âge:** " + vitals::format_vexo_age();
}

// Limits for the streamed attempt and for the whole-file attempt that follows it. They add up, so
// a call can take about 27 seconds before it answers. The third delay starts only once speech has
// been produced.
constexpr std::chrono::seconds kStreamLimit{12};
constexpr std::chrono::seconds kWholeLimit{15};
constexpr std::chrono::seconds kSafetyUnmute{15};

// Speech of the assistant through the speakers of the main window: streamed to it as it arrives,
// else in one piece as an audio marker. The live transcription is muted meanwhile, so that the
// assistant does not hear itself; the window's audio_playback_ended unmutes it, or a safety
// timer 15 s later.
boost::asio::awaitable<std::string> loud_speaking(ToolContext&, const json::object& args) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string text = string_arg(args, "text");
  if (text.empty()) co_return "Error: No text provided to speak";
  auto& tts = voice::get_elevenlabs_tts();
  if (!tts.is_configured())
    co_return "❌ ElevenLabs n'est pas configuré. Ajoute ta clé API dans Settings > API Keys > ElevenLabs.";
  const std::string emotion = string_arg(args, "emotion", "neutral");
  // Ties the start, chunk and end messages of one speech together for the windows that receive
  // them.
  const std::string stream_id = new_uuid4().substr(0, 12);
  // A text of exactly 100 characters gets no dots; one of 101 does.
  const bool longer = utils::utf8_length(text) > 100;
  const std::string summary = "🗣️ *Prononcé à voix haute:* \"" +
                              std::string(utils::utf8_prefix(text, 100)) + (longer ? "..." : "") + "\"";
  auto& ears = voice::get_transcription_manager();
  // Muting comes before any sound is sent. From here on, both the mute and is_speaking have to be
  // undone, by the window or timer after success and at once after failure, so a new return in
  // between would leave the microphone deaf.
  ears.mute();
  ws_manager().is_speaking = true;

  bool produced = false;
  std::string answer;
  std::string failure;
  {
    // Collects the pieces as they are broadcast, so the whole speech can be stored and its length
    // estimated once the stream ends.
    std::string all;
    auto stream = [&]() -> net::awaitable<void> {
      tell_windows({{"type", "audio_stream_start"}, {"stream_id", stream_id}});
      voice::SpeechSink sink = [&](std::string_view piece) -> net::awaitable<bool> {
        all += piece;
        tell_windows({{"type", "audio_stream_chunk"}, {"stream_id", stream_id},
                      {"chunk", llm::base64_encode(piece)}});
        co_return true;
      };
      // A copy, because the call consumes its argument and the fallback below may need the text
      // again.
      std::string said = text;
      auto options = voice::options_for_emotion(emotion);
      co_await tts.stream_speech(std::move(said), std::move(options), std::move(sink));
      const auto path = voice::store_audio_file("speech", "mp3", true, all);
      // Estimates the length from the size at 16 bytes per millisecond, which is 128 kbit/s: 48000
      // bytes give 3000 ms. At another bit rate the divisor would have to change.
      const auto duration = static_cast<std::int64_t>(all.size() / 16);
      tell_windows({{"type", "audio_stream_end"}, {"stream_id", stream_id}, {"duration_ms", duration}});
      spdlog::info("🔊 Streamed speech: {} bytes, ~{} ms ({})", all.size(), duration, path.filename().string());
    };
    // Races the stream against the limit. The operator cancels the loser and waits for it to
    // finish, so the references held by the coroutine don't outlive this block. settled_void turns
    // an exception into a value, because the operator passes over a side that throws and would
    // otherwise wait out the full limit.
    auto bounded = co_await (net::settled_void(stream()) ||
                             net::sleep_for(voice::transcription_timings().sleep, kStreamLimit));
    // Index 1 means the timer finished first; index 0 holds the stream's exception, or null if it
    // succeeded. The message repeats the limit as text and must be changed along with
    // kStreamLimit.
    if (bounded.index() == 1) {
      failure = "timeout: streaming took more than 12 s";
    } else if (auto e = std::get<0>(bounded)) {
      failure = net::describe(e, true);
    } else {
      produced = true;
      answer = summary + "\n";
    }
  }
  // The second attempt asks for the complete audio in one piece, under its own time limit, and
  // carries it in the answer instead of in window messages.
  if (!produced) {
    spdlog::warn("🔊 Streaming failed ({}), falling back to blocking TTS", failure);
    std::string said = text;
    auto options = voice::options_for_emotion(emotion);
    auto whole = co_await (net::settled(tts.generate_speech(std::move(said), std::move(options))) ||
                           net::sleep_for(voice::transcription_timings().sleep, kWholeLimit));
    // A timeout or an exception still delivers the words as text. produced stays false, so the
    // microphone is reopened right away.
    if (whole.index() == 1 || std::get<0>(whole).error) {
      spdlog::error("🔊 Blocking TTS failed too");
      answer = summary + "\n\n❌ Audio generation failed, text delivered as text only.\n";
    } else {
      auto r = std::move(std::get<0>(whole)).get();
      if (!r.success) {
        answer = "❌ Erreur TTS: " + (r.error.empty() ? std::string("Unknown error") : r.error);
      } else {
        produced = true;
        // The marker holds the base64 audio and its length in milliseconds between two speaker
        // signs, separated by a colon.
        answer = summary + "\n\n🔊AUDIO:" + r.audio_base64 + ":" + std::to_string(r.duration_ms) + "🔊\n";
      }
    }
  }
  if (produced) {
    // Runs detached, so the answer returns without waiting for it. The lambda captures nothing,
    // because the closure is destroyed at the end of this statement while its coroutine goes on
    // and could not use captures.
    net::spawn("speech safety unmute", []() -> net::awaitable<void> {
      co_await net::sleep_for(voice::transcription_timings().sleep, kSafetyUnmute);
      // If the flag has already been cleared, playback has ended and there is nothing left to
      // undo.
      if (!ws_manager().is_speaking) co_return;
      spdlog::info("🔊 Safety timeout: auto-unmuting after {}s", kSafetyUnmute.count());
      ws_manager().is_speaking = false;
      voice::get_transcription_manager().unmute();
    }());
  } else {
    // Nothing will be played, so no end of playback will be reported, and the mute has to be
    // lifted here.
    ws_manager().is_speaking = false;
    ears.unmute();
  }
  co_return answer;
}

}  // namespace

// Every name in kMediaDefinitions has its handler here under the same spelling, and a new tool
// needs an entry in both places. The family keeps a pointer to the table, which is valid for the
// whole run because the table has static storage, and takes ownership of the handler map.
Family media() {
  HandlerMap handlers;
  handlers.insert_or_assign("take_screenshot", HandlerEntry{handle_take_screenshot});
  handlers.insert_or_assign("loud_speaking", HandlerEntry{loud_speaking});
  handlers.insert_or_assign("generate_picture", HandlerEntry{generate_picture});
  handlers.insert_or_assign("create_notification", HandlerEntry{create_notification});
  handlers.insert_or_assign("control_sense", HandlerEntry{control_sense});
  handlers.insert_or_assign("get_sensory_status", HandlerEntry{get_sensory_status});
  handlers.insert_or_assign("check_vitals", HandlerEntry{check_vitals});
  handlers.insert_or_assign("canvas_open", HandlerEntry{canvas_open});
  handlers.insert_or_assign("canvas_update", HandlerEntry{canvas_update});
  handlers.insert_or_assign("canvas_add_slide", HandlerEntry{canvas_add_slide});
  handlers.insert_or_assign("canvas_navigate", HandlerEntry{canvas_navigate});
  handlers.insert_or_assign("canvas_close", HandlerEntry{canvas_close});
  handlers.insert_or_assign("canvas_preview_document", HandlerEntry{canvas_preview_document});
  return Family{"media", &kMediaDefinitions, std::move(handlers)};
}

}  // namespace vexo::tools::families
