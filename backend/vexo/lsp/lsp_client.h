// The client of one language-server process: the Language Server Protocol over the process's
// standard input and output (JSON-RPC framed by Content-Length headers). It performs the
// handshake, sends whole file texts (open, then changes), keeps the diagnostics the server
// publishes, asks for hover, definitions and references, and answers the server's own requests
// (configuration, capability registration, progress tokens) so that the server goes on.
// Thread: the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "process/spawn.h"

namespace net {
class Notice;
}

namespace vexo::jsonrpc {
class Peer;
}

namespace vexo::lsp {

inline constexpr std::chrono::seconds kRequestTimeout{45};
inline constexpr std::chrono::seconds kShutdownAnswer{5};
inline constexpr std::chrono::seconds kTerminateGrace{3};
// After `exit`, how long the server may take to end by itself before it is terminated.
inline constexpr std::chrono::seconds kExitGrace{1};
// A frame announcing more than this ends the reader.
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;

// "file://" and the resolved absolute path, percent-encoded as UTF-8 (letters, digits and
// "_.-~/:@" as they are).
std::string document_uri(const std::filesystem::path& path);
// The path of a file:// URI, percent-decoded; any other URI as it is.
std::string uri_path(std::string_view uri);
// The key a file's diagnostics are kept under: its resolved absolute path.
std::string path_key(const std::filesystem::path& path);

// A started server: its pid (leading its own process group) and our ends of its pipes.
struct ServerProcess {
  int pid = -1;
  halvo::process::Fd in;   // its standard input
  halvo::process::Fd out;  // its standard output
};

class LSPClient {
 public:
  LSPClient(ServerProcess process, std::string server_id, std::string root);
  ~LSPClient();
  LSPClient(const LSPClient&) = delete;
  LSPClient& operator=(const LSPClient&) = delete;

  // Starts reading the server's output.
  void start();
  // The handshake: `initialize` (its result), then `initialized`. Throws on an error answer,
  // a time-out or the server's end.
  boost::asio::awaitable<boost::json::value> initialize(std::string root_uri);

  boost::asio::awaitable<void> notify_file_opened(const std::string& path, const std::string& text,
                                                  const std::string& language_id);
  boost::asio::awaitable<void> notify_file_changed(const std::string& path, const std::string& text);
  // The latest list published for the file, or an empty list.
  boost::json::array get_diagnostics(const std::string& path) const;

  // The hover result as received, or nothing on any failure.
  boost::asio::awaitable<std::optional<boost::json::value>> hover(const std::string& path, boost::json::value line,
                                                                  boost::json::value character);
  // Locations (a single one as a list of one, null as none); empty on any failure.
  boost::asio::awaitable<boost::json::array> definition(const std::string& path, boost::json::value line,
                                                        boost::json::value character);
  boost::asio::awaitable<boost::json::array> references(const std::string& path, boost::json::value line,
                                                        boost::json::value character);

  // `shutdown` and `exit` when the handshake finished, then the process is stopped (SIGTERM to
  // its group, SIGKILL after kTerminateGrace). Never throws.
  boost::asio::awaitable<void> shutdown();

  // Whether a version was sent for exactly this path text.
  bool has_version(const std::string& path) const { return file_versions_.count(path) > 0; }
  // Whether a list was published for the file after its last text was sent.
  bool fresh(const std::string& path) const;
  // Until `fresh`, at most until `deadline`; its outcome.
  boost::asio::awaitable<bool> wait_fresh(const std::string& path, std::chrono::steady_clock::time_point deadline);
  // Which publication for the file came last (0: none); a later one has a higher number.
  std::uint64_t last_publication(const std::string& path) const;
  // Until a publication for the file later than `after`, at most until `deadline`.
  boost::asio::awaitable<bool> wait_publication(const std::string& path, std::uint64_t after,
                                                std::chrono::steady_clock::time_point deadline);

  const std::string& server_id() const { return server_id_; }
  const std::string& root() const { return root_; }
  bool initialized() const { return initialized_; }
  int pid() const { return pid_; }
  // Whether the server's output has ended.
  bool ended() const;

  std::chrono::steady_clock::duration request_timeout = kRequestTimeout;

 private:
  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::value params);
  boost::asio::awaitable<void> notify(std::string method, boost::json::value params);
  boost::asio::awaitable<boost::json::value> position_request(std::string method, const std::string& path,
                                                              boost::json::value line,
                                                              boost::json::value character, bool references);
  boost::asio::awaitable<boost::json::array> locations(std::string method, const std::string& path,
                                                       boost::json::value line, boost::json::value character,
                                                       bool references);
  void published(const boost::json::value& params);
  void sent(const std::string& path);
  std::uint64_t last_sent(const std::string& path) const;
  boost::asio::awaitable<void> stop_process();

  std::string server_id_;
  std::string root_;
  int pid_;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::shared_ptr<jsonrpc::Peer> peer_;
  std::map<std::string, boost::json::array> diagnostics_;
  std::map<std::string, int> file_versions_;
  std::uint64_t seq_ = 0;
  std::map<std::string, std::uint64_t> sent_at_, published_at_;
  std::map<std::string, std::int64_t> sent_version_;  // by path key: the last version sent
  std::unique_ptr<net::Notice> publish_;
  bool initialized_ = false;
  bool stopped_ = false;
  bool exit_sent_ = false;
};

}  // namespace vexo::lsp
