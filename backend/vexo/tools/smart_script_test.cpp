// Smart scripts run by the real Python interpreter in a temporary workspace: the saved copy
// and its name, the answers for success, warnings and failure, and the refusals.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

class SmartScriptTest : public test_support::ToolWorkspaceTest {
 protected:
  SmartScriptTest() { fs::create_directories(settings_.WORKSPACE_DIR); }
  std::string run(json::object args) { return call("run_smart_script", std::move(args)); }
};

TEST_F(SmartScriptTest, AnswersSavesAndRefuses) {
  const fs::path scripts = settings_.PROJECTS_DIR / "scripts";
  EXPECT_EQ(run({{"script", "print('hello')\nimport sys; print('INFO:     Started server process 1', file=sys.stderr); print('careful', file=sys.stderr)"},
                 {"name", "report"}}),
            "Script saved: " + (scripts / "report.py").string() + "\n\nOutput:\nhello\n\nWarnings:\ncareful");
  EXPECT_EQ(run({{"script", "print('again')"}, {"name", "report"}}),
            "Script saved: " + (scripts / "report.py").string() + "\n\nOutput:\nagain");
  std::ifstream copy(scripts / "report.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "print('again')");
  // A name cannot leave the scripts folder.
  EXPECT_THAT(run({{"script", "pass"}, {"name", "../../x"}}),
              StartsWith("Script saved: " + (scripts / "______x.py").string()));
  EXPECT_EQ(run({{"script", "import sys\nprint('out')\nprint('bad', file=sys.stderr)\nsys.exit(2)"}}),
            "Script failed (exit code 2)\n\nStderr:\nbad\n\nStdout:\nout");
  // The run's file is private to the user.
  EXPECT_THAT(run({{"script", "import os, stat, sys\nprint(oct(stat.S_IMODE(os.stat(sys.argv[0]).st_mode)))"}}),
              HasSubstr("Output:\n0o600"));
  EXPECT_EQ(run({{"script", "import time\ntime.sleep(30)"}, {"timeout", 1}}), "Error: Script timed out after 1s");
  EXPECT_EQ(run({}), "Error: No script provided (use 'script' or 'script_file')");
  EXPECT_EQ(run({{"script_file", (settings_.WORKSPACE_DIR / "none.py").string()}}),
            "Error: Script file not found: " + (settings_.WORKSPACE_DIR / "none.py").string());
  std::ofstream(settings_.WORKSPACE_DIR / "long.py") << "print('from file')";
  EXPECT_THAT(run({{"script_file", (settings_.WORKSPACE_DIR / "long.py").string()}}), HasSubstr("Output:\nfrom file"));
  // An inline script wins over a file.
  EXPECT_THAT(run({{"script", "print('inline')"}, {"script_file", "/etc/passwd"}}), HasSubstr("Output:\ninline"));
  EXPECT_THAT(run({{"script", "pass"}, {"working_directory", "/etc"}}), StartsWith("Error: Access denied: '/etc'"));
}

}  // namespace
}  // namespace vexo::tools
