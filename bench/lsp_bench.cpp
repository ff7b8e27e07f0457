// The language servers' start to first diagnostics: from the first request for a file to its
// first diagnostics in the cache, through the manager, against a minimal direct client of the same
// server (spawn, initialize, open, first publication), for typescript-language-server and
// pyright from tests/lsp-servers, 5 alternating runs each. Goal: the manager's median within 3 %
// + 10 ms of the direct client's.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "process/spawn.h"
#include "vexo/lsp/lsp_manager.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Stops as soon as this task's result is ready, though the loop may still hold other work; that
// work can go on in the next call. restart clears the stopped state that an earlier call may have
// left.
template <class T>
T on_loop(boost::asio::awaitable<T> task) {
  auto& io = net::io();
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one();
  return f.get();
}

const std::string kPath = std::string(HALVO_LSP_SERVERS_DIR) + ":/usr/bin:/bin";

halvo::process::Environment bench_env() {
  auto env = halvo::process::Environment::current();
  env.set("PATH", kPath);
  return env;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Seconds from the first notice of the file to its diagnostics, or -1 when no client came or
// wait_fresh gave false. Each call has its own manager, and the time is taken before shutdown, so
// the server's end is not counted.
double through_manager(const std::string& file, const std::string& text) {
  vexo::lsp::LSPManager m;
  m.environment = bench_env;
  const auto t0 = Clock::now();
  const bool got = on_loop([](vexo::lsp::LSPManager& m, std::string f, std::string t) -> boost::asio::awaitable<bool> {
    co_await m.notify_file_changed(f, t);
    auto c = co_await m.ensure_client(f);
    co_return c && co_await c->wait_fresh(f, Clock::now() + 60s);
  }(m, file, text));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  on_loop(m.shutdown());
  return got ? s : -1;
}

// A minimal direct client: blocking reads of whole frames.
struct Direct {
  halvo::process::Child child;
  // Bytes read but not yet returned by next; they may hold part of a frame or several whole ones.
  std::string buf;
  void send(const json::object& msg) {
    const std::string body = json::serialize(msg);
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t done = 0; done < frame.size();) {
      const auto n = ::write(child.in.get(), frame.data() + done, frame.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  // Returns the next whole message, reading only when buf lacks one. For a head of
  // "Content-Length: 52", end is 18, the number is cut from the 3 characters at 15, and the frame
  // is whole at 18 + 4 + 52 = 74 bytes. With fewer, another read follows and the head is parsed
  // again.
  json::object next() {
    for (;;) {
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = buf.find("Content-Length:");
        const std::size_t len = std::stoul(buf.substr(at + 15, end - at - 15));
        if (buf.size() >= end + 4 + len) {
          auto v = json::parse(buf.substr(end + 4, len));
          buf.erase(0, end + 4 + len);
          return v.as_object();
        }
      }
      char chunk[65536];
      const auto n = ::read(child.out.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("server ended");
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Answers the server's own requests so that it goes on.
  bool answer(const json::object& m) {
    // In JSON-RPC a request has both id and method; a reply lacks the method and a notification
    // the id, and both are left to the caller.
    if (!m.contains("id") || !m.contains("method")) return false;
    json::value result = nullptr;
    if (m.at("method") == "workspace/configuration") {
      // This request wants one result per item asked for, so three items get three nulls.
      json::array nulls;
      nulls.resize(m.at("params").at("items").as_array().size());
      result = std::move(nulls);
    }
    send({{"jsonrpc", "2.0"}, {"id", m.at("id")}, {"result", result}});
    return true;
  }
};

double direct(const std::vector<std::string>& argv, const fs::path& root, const std::string& file,
              const std::string& language, const std::string& text) {
  halvo::process::Spec spec;
  spec.argv = argv;
  spec.env = bench_env();
  spec.cwd = root;
  spec.in = halvo::process::Stream::pipe();
  spec.out = halvo::process::Stream::pipe();
  // Discarded, since nothing here reads it and a full pipe would block the server.
  spec.err = halvo::process::Stream::null();
  const auto t0 = Clock::now();
  Direct d{halvo::process::spawn(spec), {}};
  const std::string root_uri = vexo::lsp::document_uri(root);
  const std::string uri = vexo::lsp::document_uri(file);
  json::object caps{{"workspace", json::object{{"configuration", true}}},
                    {"textDocument", json::object{{"publishDiagnostics", json::object{}}}}};
  d.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
          {"params", json::object{{"processId", nullptr}, {"rootUri", root_uri}, {"capabilities", caps}}}});
  for (;;) {
    auto m = d.next();
    // Comes before the id test: each side numbers its own requests, so a request from the server
    // may also carry id 1 and must not pass for the reply.
    if (d.answer(m)) continue;
    if (m.contains("id") && m.at("id") == 1) break;
  }
  // The protocol wants this after the initialize reply and before a document is opened.
  d.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object{}}});
  d.send({{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
          {"params", json::object{{"textDocument", json::object{{"uri", uri}, {"languageId", language},
                                                               {"version", 0}, {"text", text}}}}}});
  double s = -1;
  for (;;) {
    auto m = d.next();
    if (d.answer(m)) continue;
    if (m.contains("method") && m.at("method") == "textDocument/publishDiagnostics" &&
        m.at("params").at("uri") == json::value(uri)) {
      // The first publication for this file counts, even with an empty list; those for other files
      // are passed over.
      s = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
  }
  ::kill(-d.child.pid, SIGKILL);
  // The negative pid above signals a whole process group, so that helpers the server started in it
  // end too. The wait comes before the return, so that this server does not run on into the next
  // measurement.
  halvo::process::wait(d.child.pid);
  return s;
}

// Five runs give index 2, the middle; an even count would give the upper of the two middle values.
// The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const fs::path dir = fs::temp_directory_path() / ("halvo-lsp-bench-" + std::to_string(::getpid()));
  const std::string ts_text = "const x: number = \"a\";\nexport function f(a: string) { return a.lenght; }\n";
  const std::string py_text = "import os\nx: int = \"a\"\nprint(os.nope)\n";
  struct Server {
    const char* name;
    std::vector<std::string> argv;
    fs::path root;
    fs::path file;
    const char* language;
    std::string text;
  };
  std::vector<Server> servers = {
      {"typescript-language-server", {std::string(HALVO_LSP_SERVERS_DIR) + "/typescript-language-server", "--stdio"},
       dir / "tsapp", dir / "tsapp/src/a.ts", "typescript", ts_text},
      {"pyright", {std::string(HALVO_LSP_SERVERS_DIR) + "/pyright-langserver", "--stdio"}, dir / "pyapp",
       dir / "pyapp/b.py", "python", py_text},
  };
  put(dir / "tsapp/package.json", "{\"name\":\"tsapp\",\"private\":true}\n");
  put(dir / "tsapp/tsconfig.json", "{\"compilerOptions\":{\"strict\":true},\"include\":[\"src\"]}\n");
  put(dir / "tsapp/src/a.ts", ts_text);
  put(dir / "pyapp/requirements.txt", "");
  put(dir / "pyapp/b.py", py_text);
  int status = 0;
  for (const auto& s : servers) {
    std::vector<double> mgr, dir_runs;
    // The two sides take turns, so that slow changes in the machine's load or caches touch both.
    for (int run = 0; run < 5; ++run) {
      mgr.push_back(through_manager(s.file.string(), s.text));
      dir_runs.push_back(direct(s.argv, s.root, s.file.string(), s.language, s.text));
    }
    const double m = median(mgr), d = median(dir_runs);
    // A direct median of 1.000 s allows the manager 1.030 + 0.010 = 1.040 s. The manager's median
    // is -1 once three of its five runs fail.
    const bool ok = m >= 0 && d >= 0 && m <= d * 1.03 + 0.010;
    std::printf("%s first diagnostics: manager median %.0f ms, direct median %.0f ms, added %+.0f ms (%s; goal <= 3%% + 10 ms)\n",
                s.name, m * 1000, d * 1000, (m - d) * 1000, ok ? "met" : "missed");
    // Only a failed median changes the exit code; a missed goal is just printed.
    if (m < 0 || d < 0) status = 1;
  }
  fs::remove_all(dir);
  return status;
}
