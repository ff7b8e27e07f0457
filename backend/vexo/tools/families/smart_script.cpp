// Smart scripts: Python scripts that can call the language model through the backend's own
// completion route.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "process/spawn.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/families.h"
#include "vexo/tools/text_files.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::families {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Used when the call gives no timeout; run_smart_script then clamps the value to between 1 and
// kScriptMaxTimeout. The tool definition below repeats both numbers in its text, so they must
// change together.
constexpr long long kScriptDefaultTimeout = 300;  // seconds
constexpr long long kScriptMaxTimeout = 600;
// The name is used twice: script_environment copies the variable to the child, and the prelude
// writes the name into the Python code that reads it.
constexpr const char* kTokenVariable = "HALVO_PHONE_BACKEND_TOKEN";

// Matched anywhere in a stderr line, not just at its start, so a line the script itself prints is
// also dropped if it contains one of these.
constexpr std::string_view kNoisePatterns[] = {
    "python-dotenv could not parse statement", "INFO:     Started server process",
    "INFO:     Waiting for application", "vexo.lifespan:", "vexo.auth:", "vexo.supabase_client:",
    "vexo.hooks.", "vexo.channels.", "vexo.snapshots.", "vexo.security."};

// What the script can rely on: llm() and llm_batch() reaching the backend's completion route
// with the per-launch token, which the script gets from its environment.
std::string prelude(int port) {
  // The Python text is cut open in two places to insert the port and the token variable's name. It
  // first drops sys.path entries ending in "/backend", so imports do not resolve there. llm_batch
  // keeps the order of its items because pool.map does, uses at least one worker, and turns an
  // empty or missing answer into "". An exception in one llm() call surfaces when the results are
  // collected and fails the whole batch.
  return R"PY(import json as _vexo_json
import os as _vexo_os
import sys as _vexo_sys
import urllib.request as _vexo_request
from concurrent.futures import ThreadPoolExecutor as _VexoPool

_vexo_sys.path[:] = [p for p in _vexo_sys.path if not p.replace("\\", "/").endswith("/backend")]
_VEXO_COMPLETE = "http://127.0.0.1:)PY" + std::to_string(port) + R"PY(/api/tools/complete"


def llm(prompt, system=None, temperature=0.7, max_tokens=512, model=None):
    body = {"prompt": prompt, "temperature": temperature, "max_tokens": max_tokens}
    if system is not None:
        body["system"] = system
    if model is not None:
        body["model"] = model
    request = _vexo_request.Request(
        _VEXO_COMPLETE,
        data=_vexo_json.dumps(body).encode("utf-8"),
        headers={"Content-Type": "application/json",
                 "X-Halvo-Zadaz-Token": _vexo_os.environ.get(")PY" + std::string(kTokenVariable) + R"PY(", "")},
        method="POST",
    )
    with _vexo_request.urlopen(request, timeout=120) as answer:
        return _vexo_json.loads(answer.read().decode("utf-8"))["result"]


def llm_batch(items, prompt_fn, system=None, temperature=0.7, max_tokens=512, concurrency=5):
    items = list(items)
    with _VexoPool(max_workers=max(1, int(concurrency))) as pool:
        answers = list(pool.map(lambda item: llm(prompt_fn(item), system, temperature, max_tokens), items))
    return [a or "" for a in answers]
)PY";
}

// Only [A-Za-z0-9_-] reaches the file name: "../../x" saves as "____x".
std::string safe_name(std::string_view name) {
  // Works byte by byte, so a dot or a space becomes one underscore and a two-byte UTF-8 letter
  // becomes two: "a b.py" gives "a_b_py". An empty name stays empty, which is why the caller
  // substitutes default_name() beforehand.
  std::string out;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

std::string default_name() {
  const std::time_t t = std::chrono::system_clock::to_time_t(net::system_now());
  std::tm local{};
  ::localtime_r(&t, &local);
  // The result is 22 characters plus the terminator, so 32 bytes are enough. It is local time to
  // the second, so two unnamed scripts within one second get the same name.
  char buf[32];
  std::strftime(buf, sizeof buf, "script_%Y%m%d_%H%M%S", &local);
  return buf;
}

halvo::process::Environment script_environment() {
  const auto all = config::child_environment();
  // Starts from an empty environment and copies a fixed list, so any other variable of the backend
  // stays out of the script. Something a script newly needs has to be added here.
  halvo::process::Environment env(std::vector<std::string>{});
  env.set("PATH", all.get("PATH").value_or(""));
  env.set("PYTHONDONTWRITEBYTECODE", "1");
  env.set("PYTHONUNBUFFERED", "1");
  // Makes Python write its streams as UTF-8 whatever the locale, matching the UTF-8 decoding of
  // the output after the run.
  env.set("PYTHONIOENCODING", "utf-8");
  env.set("HOME", all.get("HOME").value_or(""));
  env.set("LANG", all.get("LANG").value_or("en_US.UTF-8"));
  if (auto venv = all.get("VIRTUAL_ENV")) env.set("VIRTUAL_ENV", *venv);
  // When the token is absent the variable is left unset, and the prelude then sends an empty
  // header value.
  if (auto token = all.get(kTokenVariable)) env.set(kTokenVariable, *token);
  return env;
}

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  // Text made only of white space has no first character to keep, and would otherwise give a wrong
  // substring.
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string without_noise(std::string_view err) {
  std::string out;
  std::size_t start = 0;
  // The `<=` lets the last line through when it has no newline: `nl` becomes the size, and the
  // following start lies one past it and ends the loop. "a\nvexo.auth: x\nb" comes out as "a\nb".
  while (start <= err.size()) {
    auto nl = err.find('\n', start);
    if (nl == std::string_view::npos) nl = err.size();
    const auto line = err.substr(start, nl - start);
    const bool noise = std::any_of(std::begin(kNoisePatterns), std::end(kNoisePatterns),
                                   [&](std::string_view p) { return line.find(p) != std::string_view::npos; });
    if (!noise) {
      // The separator goes before a line rather than after it, so a dropped line leaves no gap.
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = nl + 1;
  }
  return trimmed(out);
}

// A 0600 temporary file holding `text`, removed with its owner.
class TempScript {
 public:
  explicit TempScript(const std::string& text) {
    std::string pattern = (fs::temp_directory_path() / "vexo-script-XXXXXX.py").string();
    // The 3 is the length of ".py", the suffix mkstemps must keep.
    const int fd = ::mkstemps(pattern.data(), 3);  // mode 0600
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary script");
    path_ = pattern;
    std::string_view rest = text;
    // write() may take only part of the data, so the loop goes on with what is left; an
    // interrupted call is simply repeated.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close() can overwrite errno.
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), path_.string());
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Each object owns one file; a copy's destructor would delete it while the other object still
  // points to it.
  TempScript(const TempScript&) = delete;
  TempScript& operator=(const TempScript&) = delete;
  ~TempScript() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

boost::asio::awaitable<std::string> run_smart_script(ToolContext& ctx, const json::object& args) {
  const auto& settings = config::settings();
  std::string cwd = string_arg(args, "working_directory");
  if (cwd.empty()) cwd = settings.WORKSPACE_DIR.string();
  // A timeout of 0 becomes 1 second and 5000 becomes 600, without an error.
  const long long timeout = std::clamp(int_arg(args, "timeout", kScriptDefaultTimeout), 1LL, kScriptMaxTimeout);
  std::string script = string_arg(args, "script");
  const std::string script_file = string_arg(args, "script_file");
  // Inline text wins: when both arguments are given, script_file is not even looked at.
  if (script.empty() && !script_file.empty()) {
    std::error_code ec;
    if (!fs::exists(script_file, ec)) co_return "Error: Script file not found: " + script_file;
    try {
      // The file is read from the path that validate_path returned, not from the text the caller
      // gave.
      script = read_text(security::validate_path(script_file));
    } catch (const security::SandboxViolation& e) {
      co_return std::string("Error: ") + e.what();
    } catch (const std::exception& e) {
      co_return std::string("Error: ") + e.what();
    }
  }
  if (script.empty()) co_return "Error: No script provided (use 'script' or 'script_file')";
  fs::path workdir;
  try {
    workdir = security::validate_path(cwd);
  } catch (const security::SandboxViolation& e) {
    co_return std::string("Error: ") + e.what();
  }
  const std::string given_name = string_arg(args, "name");
  const fs::path folder = settings.PROJECTS_DIR / "scripts";
  // The copy is written where the check resolved it: the writer follows no link.
  fs::path copy;
  try {
    copy = security::validate_path(
        (folder / (safe_name(given_name.empty() ? default_name() : given_name) + ".py")).string());
  } catch (const security::SandboxViolation& e) {
    co_return std::string("Error: ") + e.what();
  }
  // A copy that cannot be saved fails the call before the run.
  fs::create_directories(folder);
  // The saved copy holds the script alone, without the prelude, so llm() is not defined in it if
  // it is run by hand. It is written before Python is looked for, so it exists even when no
  // interpreter is found.
  write_replacing(copy, script);

  const auto env = script_environment();
  // Searches the same PATH the script will receive, and prefers python3 to python.
  const auto python = [&]() -> std::optional<fs::path> {
    for (const char* name : {"python3", "python"}) {
      if (auto p = halvo::process::find_program(name, env.get("PATH").value_or(""))) return p;
    }
    return std::nullopt;
  }();
  if (!python) co_return "Error: no Python interpreter found on this system (python3/python not in PATH)";

  // Declared outside the try block so that the result outlives the temporary file, which is
  // removed at the end of that block.
  ChildResult r;
  try {
    // The prelude comes first so that llm() and llm_batch() exist when the script's own lines run.
    // Line numbers in a Python traceback therefore include the prelude's lines. `temp` has to live
    // until the child has ended, because the child reads the file by its path.
    const TempScript temp(prelude(settings.BACKEND_PORT) + "\n" + script);
    ChildRun run;
    run.spec.argv = {python->string(), temp.path().string()};
    run.spec.env = env;
    run.spec.cwd = workdir;
    run.timeout = std::chrono::seconds(timeout);
    run.track_as = "smart_script";
    run.sequence_id = ctx.sequence_id();
    r = co_await run_child(std::move(run));
  } catch (const std::system_error& e) {
    spdlog::error("Smart script failed: {}", e.what());
    co_return std::string("Error: ") + e.what();
  }
  if (r.timed_out) co_return "Error: Script timed out after " + std::to_string(timeout) + "s";
  const std::string out = trimmed(utils::utf8_encode(utils::utf8_decode(r.out)));
  // Filtered before the emptiness checks below, so a run whose stderr held only noise shows no
  // Stderr or Warnings part.
  const std::string err = without_noise(trimmed(utils::utf8_encode(utils::utf8_decode(r.err))));
  // A failed run puts stderr ahead of stdout and does not mention the saved copy.
  if (r.status != 0) {
    std::string text = "Script failed (exit code " + std::to_string(r.status) + ")";
    if (!err.empty()) text += "\n\nStderr:\n" + err;
    if (!out.empty()) text += "\n\nStdout:\n" + out;
    co_return text;
  }
  std::string text = "Script saved: " + copy.string() + "\n";
  if (!out.empty()) text += "\nOutput:\n" + out;
  if (!err.empty()) text += "\n\nWarnings:\n" + err;
  co_return text;
}

// The text repeats facts set elsewhere: 5 prompts at a time is the default concurrency in the
// prelude, and 300 and 600 are the timeout constants.
const std::vector<ToolSpec> kSmartScriptDefinitions = {
    {"run_smart_script",
     "Run a Python script on the user's computer. Scripts can call llm(prompt, system=None, "
     "temperature=0.7, max_tokens=512) and llm_batch(items, make_prompt, system=None), which runs "
     "5 prompts at a time, and may use the common modules for data formats, files, regular "
     "expressions, spreadsheets and web requests. Pass short scripts (under about 30 lines) "
     "inline; write long ones to a file with write_file first and pass script_file.",
     R"J({"script":{"type":"string","description":"The script, inline"},
        "script_file":{"type":"string","description":"Path of a script file to run"},
        "name":{"type":"string","description":"Name under which the script is saved"},
        "working_directory":{"type":"string","description":"Working folder (default: the workspace)"},
        "timeout":{"type":"integer","description":"Seconds at most (default 300, at most 600)"}})J"},
};

}  // namespace

Family smart_script() {
  HandlerMap h;
  h["run_smart_script"] = HandlerEntry{run_smart_script};
  // The family keeps a pointer to the definitions, which is valid because the table has static
  // storage.
  return Family{"smart_script", &kSmartScriptDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
