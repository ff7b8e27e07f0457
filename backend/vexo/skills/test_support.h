// Shared by the document tests: settings on a data folder that lives as long as the test
// process (the database engine stays on its first folder), a documents folder of each test's
// own, the tools installed, calls through the dispatcher as the tunnel makes them, and the
// independent readers the tests check outputs with (poppler, qpdf, python-docx, pypdf).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "process/spawn.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/agent/test_support.h"
#include "vexo/database/settings_db.h"
#include "vexo/skills/install.h"
#include "vexo/tools/dispatch.h"

namespace vexo::skills::test_support {

using halvo::testing::run_io;
using halvo::testing::TempDir;

inline const std::filesystem::path& process_data_dir() {
  static const TempDir* base = new TempDir();  // kept for the whole process
  return base->path();
}

// What a program printed on its standard output, and its exit code.
struct Ran {
  int code = -1;
  std::string out;
};
inline Ran run_program(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(120)) {
  halvo::process::Spec spec;
  spec.argv = std::move(argv);
  spec.env = halvo::process::Environment::current();
  spec.err = halvo::process::Stream::null();
  auto r = halvo::process::run_captured(std::move(spec), limit);
  return {r.exit_code, r.output};
}
// A Python 3 script's output (python-docx, pypdf, reportlab).
inline Ran python(const std::string& script) { return run_program({"/usr/bin/python3", "-c", script}); }

// A listener on the loop-back address that no one should reach; `reached` tells whether
// anything connected.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd_, 4);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::string port() const { return std::to_string(port_); }
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

class DocumentsTest : public ::testing::Test {
 protected:
  DocumentsTest() : settings_(vexo::test_support::install_test_settings(process_data_dir() / "data")) {
    settings_.ensure_data_directories();
    database::init_db();
    settings_.DOCUMENTS_DIR = dir_.path() / "documents";
    settings_.KB_UPLOADS_DIR = dir_.path() / "uploads";
    install_document_tools();
  }

  std::string call(const std::string& tool, boost::json::object args) {
    auto ctx = tools::ToolContext::tunnel();
    return run_io(tools::dispatch_tool(ctx, tool, args));
  }
  std::string call(const std::string& tool, const std::string& args_json) {
    return call(tool, boost::json::parse(args_json).as_object());
  }

  std::filesystem::path docs() const { return dir_.path() / "documents"; }

  // The Document rows of this test's documents folder: name, type.
  std::vector<std::pair<std::string, std::string>> rows() {
    std::vector<std::pair<std::string, std::string>> out;
    auto session = database::get_session();
    auto st = session.prepare("SELECT name, doc_type, file_path FROM document ORDER BY id");
    while (st.step()) {
      if (st.column_text(2).rfind(docs().string(), 0) == 0) out.emplace_back(st.column_text(0), st.column_text(1));
    }
    return out;
  }

  TempDir dir_;
  config::Settings& settings_;
};

}  // namespace vexo::skills::test_support
