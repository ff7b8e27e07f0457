// libFuzzer target over the request path without a network: target parsing and percent-decoding,
// the middleware and route dispatch (parameters, a static mount on a scratch folder with links
// leading out of it), the WebSocket lookup, and JSON body validation.
//
// Input layout: byte 0 picks the method (and HTTP/1.0 with 0x40), then the request target up to
// the first '\n', then lines "Host: …" and "Origin: …" taken as those headers while they lead,
// then the body. Invariants checked: no answer is a 500, a file answer never lies outside the
// mount, every JSON answer parses back, a request for another host is refused before anything
// else (an upgrade from a foreign origin too), and validated integers are signed 64-bit values
// within their field's bounds.
//
// The body's lines are also taken as integer text (a JSON number and a JSON string for an Int
// field: an integer in decimal digits is accepted exactly when it lies within 64 bits, with
// its own value, in both forms) and as the member names of an archive (each accepted name
// keeps within its bounds and inside the extraction folder; a refused one is beyond them; a
// file that is also a folder is found exactly when there is one).
#include "net/app.h"
#include "net/host_gate.h"
#include "net/validate.h"
#include "vexo/routers/archive_members.h"

// This target does not link halvo_net (no Beast): Asio's compiled part comes in here.
#include <boost/asio/impl/src.hpp>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
using net::Request;
using net::Response;

[[noreturn]] void fault(const char* what, const Request& req, const Response* res = nullptr) {
  std::fprintf(stderr, "invariant broken: %s\n  method=%s target=%s\n", what, req.method.c_str(),
               req.target.c_str());
  if (res) std::fprintf(stderr, "  status=%d body=%s\n", res->status, res->body.c_str());
  std::abort();
}

const net::Schema kSchema = {
    {"name", net::FieldType::String, true},
    {"count", net::FieldType::Int, false, 1},
    {"ratio", net::FieldType::Number, false},
    {"flag", net::FieldType::Bool, false, false},
    {"meta", net::FieldType::Object, false},
    {"tags", net::FieldType::Array, false},
    {"any", net::FieldType::Any, true, nullptr, false},
    {"size", net::FieldType::Int, false, nullptr, true, 0.0, 100.0},
};

constexpr const char* kHosts[] = {"127.0.0.1:18741", "localhost:18741", "[::1]:18741", "fuzz"};
constexpr const char* kOrigins[] = {"halvo://localhost", "http://localhost:5173"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Fixture {
  fs::path root;
  fs::path audio;
  fs::path real_audio;
  net::App app;

  Fixture() {
    spdlog::set_level(spdlog::level::off);
    root = fs::temp_directory_path() / ("net_fuzz_" + std::to_string(::getpid()));
    audio = root / "audio";
    fs::remove_all(root);
    fs::create_directories(audio / "sub");
    fs::create_directories(root / "audio2");
    std::ofstream(audio / "a.mp3") << "a";
    std::ofstream(audio / "sub" / "b.txt") << "b";
    std::ofstream(root / "secret.txt") << "secret";
    std::ofstream(root / "audio2" / "c.txt") << "c";
    fs::create_symlink("../secret.txt", audio / "out");
    fs::create_symlink("../audio2", audio / "outdir");
    fs::create_symlink("a.mp3", audio / "in");
    real_audio = fs::canonical(audio);

    app.use([](Request& r, const net::Next& next) -> net::awaitable<Response> {
      if (r.method == "OPTIONS") co_return Response::empty(200);
      if (!r.path.starts_with("/media/") && r.header("X-Deny"))
        co_return Response::error(401, "no");
      co_return co_await next(r);
    });
    net::Router items("/items");
    items.get("/{id}", [](Request& r) -> net::awaitable<Response> {
      co_return Response::text(r.path_param("id"));
    });
    items.get("/special",
              [](Request&) -> net::awaitable<Response> { co_return Response::text("special"); });
    items.post("", [](Request& r) -> net::awaitable<Response> {
      co_return Response::json(net::validate_body(r, kSchema), 201);
    });
    items.put("/{id}/tags/{tag}", [](Request& r) -> net::awaitable<Response> {
      co_return Response::json(json::object{{"limit", net::query_int(r, "limit", 10)},
                                            {"all", net::query_bool(r, "all", false)}});
    });
    net::Router misc;
    misc.get("/files/{p:path}", [](Request& r) -> net::awaitable<Response> {
      co_return Response::text(r.path_param("p"));
    });
    misc.get("/slash/", [](Request&) -> net::awaitable<Response> { co_return Response::empty(); });
    misc.post("/raw",
              [](Request& r) -> net::awaitable<Response> { co_return Response::json(r.json()); });
    misc.websocket("/ws/{channel}",
                   [](net::WebSocketPtr, Request&) -> net::awaitable<void> { co_return; });
    app.include(items);
    app.include(misc);
    app.mount_static("/media/audio", audio);
    app.set_upgrade_guard([](const Request& r) -> std::optional<Response> {
      if (r.query_param("token") == "t") return std::nullopt;
      return Response::error(401, "no");
    });
    gate.allow_loopback(18741);
    gate.allow_host("fuzz");
    gate.allow_origins({kOrigins[0], kOrigins[1]});
    app.set_gate([this](const Request& r) { return gate.check(r); });
  }
  net::HostGate gate;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Response run(const net::App& app, Request& req) {
  static asio::io_context io;
  io.restart();
  std::optional<Response> out;
  asio::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await app.handle(req); }, asio::detached);
  io.run();
  if (!out) fault("no answer", req);
  return std::move(*out);
}

void check_answer(const Fixture& f, const Request& req, const Response& res) {
  if (res.status == 500) fault("500 answer", req, &res);
  if (res.file) {
    std::error_code ec;
    fs::path real = fs::canonical(*res.file, ec);
    if (ec) fault("file answer that does not exist", req, &res);
    auto [a, b] = std::mismatch(f.real_audio.begin(), f.real_audio.end(), real.begin(), real.end());
    if (a != f.real_audio.end()) fault("file answer outside the mount", req, &res);
  }
  if (auto type = res.headers.get("Content-Type"); type && *type == "application/json") {
    boost::system::error_code ec;
    json::parse(res.body, ec);
    if (ec) fault("JSON answer that does not parse", req, &res);
  }
}

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"};

[[noreturn]] void text_fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s\n  text=%.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// The Int field's verdict on one value: the integer, or nothing when refused.
std::optional<std::int64_t> validated_int(const json::value& input) {
  static const net::Schema schema = {{"n", net::FieldType::Int, true}};
  try {
    const json::object out = net::validate_object(json::object{{"n", input}}, schema);
    if (!out.at("n").is_int64()) return std::nullopt;
    return out.at("n").get_int64();
  } catch (const net::HttpError& e) {
    if (e.status() != 422) text_fault("integer refused without 422", json::serialize(input));
    return std::nullopt;
  }
}

// Decimal digits with an optional minus: accepted exactly within 64 bits, as a JSON number
// (through the body parser) and as a JSON string, with the value the digits spell.
void check_integer_text(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 40 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return;
  std::string_view magnitude = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  const std::string_view bound = negative ? "9223372036854775808" : "9223372036854775807";
  const bool in_range = magnitude.size() < bound.size() ||
                        (magnitude.size() == bound.size() && magnitude <= bound);
  const std::string spelled =
      magnitude.empty() ? "0" : (negative ? "-" : "") + std::string(magnitude);

  Request body;
  body.body = "{\"n\":" + std::string(text) + "}";
  std::optional<std::int64_t> as_number;
  bool json_ok = true;
  try {
    const json::object out = net::validate_body(body, {{"n", net::FieldType::Int, true}});
    as_number = out.at("n").is_int64() ? std::optional(out.at("n").get_int64()) : std::nullopt;
  } catch (const net::HttpError&) {
    // JSON has no leading zeros: such a literal is a decode error, not a verdict.
    json_ok = !(digits.size() > 1 && digits.front() == '0');
  }
  const auto as_string = validated_int(json::string(text));
  for (const auto& [verdict, judged] : {std::pair{as_number, json_ok}, std::pair{as_string, true}}) {
    if (!judged) continue;
    if (verdict.has_value() != in_range) text_fault("integer range judged wrongly", text);
    if (verdict && std::to_string(*verdict) != spelled) text_fault("integer value changed", text);
  }
  // A fraction of zeros is the same integer; any other fraction is refused.
  const auto with_zeros = validated_int(json::string(std::string(text) + ".000"));
  if (with_zeros != as_string) text_fault("zero fraction changed the verdict", text);
  if (validated_int(json::string(std::string(text) + ".5"))) text_fault("fraction accepted", text);
}

// The parts of a name that land below the extraction folder, split here on their own.
std::vector<std::string> kept_parts(std::string_view name) {
  std::vector<std::string> out;
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (!part.empty() && part != "." && part != "..") out.push_back(part);
      part.clear();
    } else {
      part += name[i];
    }
  }
  return out;
}

void check_member_names(const std::vector<std::string_view>& lines) {
  namespace backup = vexo::routers::backup;
  const backup::MemberLimits limits{.max_name = 48, .max_depth = 4, .max_part = 12};
  backup::MemberNames names(limits);
  std::set<std::string> files, folders;
  for (const auto name : lines) {
    const auto parts = kept_parts(name);
    bool beyond = name.size() > limits.max_name || parts.size() > limits.max_depth;
    for (const auto& p : parts) beyond = beyond || p.size() > limits.max_part;
    try {
      names.add(name);
    } catch (const backup::InvalidBackup& e) {
      if (!beyond || std::string_view(e.what()) != "invalid archive member")
        text_fault("member name refused within its bounds", name);
      continue;
    }
    if (beyond) text_fault("member name beyond its bounds accepted", name);
    const auto target = backup::member_target(name);
    if (target.has_value() == parts.empty()) text_fault("member target and parts disagree", name);
    if (!target) continue;
    if (target->is_absolute() || target->string() != [&] {
          std::string joined;
          for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
          return joined;
        }())
      text_fault("member target outside the extraction folder", name);
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      path += (i ? "/" : "") + parts[i];
      (i + 1 < parts.size() || name.ends_with('/') ? folders : files).insert(path);
    }
  }
  bool conflict = false;
  for (const auto& f : files) conflict = conflict || folders.contains(f);
  try {
    names.finish();
    if (conflict) text_fault("a file that is also a folder passed", lines.front());
  } catch (const backup::InvalidBackup&) {
    if (!conflict) text_fault("a conflict found where there is none", lines.front());
  }
  if (names.size() != [&] {
        std::set<std::string> all = files;
        all.insert(folders.begin(), folders.end());
        return all.size();
      }())
    text_fault("member nodes are not one per folder or file", lines.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::string decoded;
  (void)net::percent_decode(target, decoded);

  Request req;
  if (!net::parse_target(target, req)) return 0;
  if (req.path.empty() || req.path.front() != '/') fault("parsed path not absolute", req);
  req.method = kMethods[data[0] % std::size(kMethods)];
  req.version = (data[0] & 0x40) ? 10 : 11;
  // Leading header lines of the body; without one the request names a host of ours.
  int hosts = 0, origins = 0;
  for (;;) {
    const auto line_end = body.find('\n');
    const std::string_view line = body.substr(0, line_end);
    std::string_view value;
    if (line.starts_with("Host:")) {
      value = line.substr(5);
      ++hosts;
    } else if (line.starts_with("Origin:")) {
      value = line.substr(7);
      ++origins;
    } else {
      break;
    }
    req.headers.add(std::string(line.substr(0, line.find(':'))), std::string(value));
    body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
  }
  if (hosts == 0 && !(data[0] & 0x20)) {
    req.headers.add("Host", "fuzz");
    hosts = 1;
  }
  if (data[0] & 0x80) req.headers.add("X-Deny", "1");
  req.body = std::string(body);

  // What the gate must decide, worked out here independently of it.
  bool host_ok = hosts == 0 ? req.version == 10 : hosts == 1;
  if (hosts == 1) {
    const std::string h = lower(*req.header("Host"));
    host_ok = std::any_of(std::begin(kHosts), std::end(kHosts), [&](const char* k) { return h == k; });
  }
  const bool origin_ok =
      origins == 0 ||
      (origins == 1 && std::any_of(std::begin(kOrigins), std::end(kOrigins),
                                   [&](const char* o) { return *req.header("Origin") == o; }));
  const std::string bad_host = R"({"detail":"Invalid host header"})";

  const Response res = run(f.app, req);
  check_answer(f, req, res);
  if (!host_ok && (res.status != 400 || res.body != bad_host)) fault("foreign host served", req, &res);
  if (host_ok && res.body == bad_host) fault("our host refused", req, &res);

  std::optional<Response> refusal;
  Request up = req;
  up.is_websocket_upgrade = true;
  const net::WsHandler* h = f.app.find_websocket(up, refusal);
  if (!h == !refusal) fault("WebSocket lookup gave neither or both", up);
  if (h && up.path_param("channel").empty()) fault("WebSocket route without its parameter", up);
  if (h && (!host_ok || !origin_ok)) fault("upgrade from a foreign host or origin accepted", up);
  if (!host_ok && refusal->status != 400) fault("upgrade for a foreign host not refused first", up);
  if (host_ok && !origin_ok && refusal->status != 403) fault("foreign origin not refused", up);

  try {
    json::object out = net::validate_body(req, kSchema);
    if (!out.contains("name") || !out["name"].is_string()) fault("validated without name", req);
    for (const char* key : {"count", "size"}) {
      const auto& v = out[key];
      if (!v.is_null() && !v.is_int64()) fault("validated integer that is not a signed 64-bit value", req);
    }
    if (const auto& v = out["size"]; v.is_int64() && (v.get_int64() < 0 || v.get_int64() > 100))
      fault("validated integer outside its bounds", req);
  } catch (const net::HttpError& e) {
    if (e.status() != 422 || !e.detail().is_array() || e.detail().as_array().empty())
      fault("validation error without a detail list", req);
    boost::system::error_code ec;
    json::parse(json::serialize(e.detail()), ec);
    if (ec) fault("validation detail does not serialize to JSON", req);
  }

  std::vector<std::string_view> lines;
  for (std::string_view rest = body; !rest.empty() && lines.size() < 64;) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const auto line : lines) check_integer_text(line);
  if (!lines.empty()) check_member_names(lines);
  return 0;
}
