/*
 * Starts the backend process for a port and returns its process id, or nothing on failure.
 * spawn_backend first ends leftover backends that still listen on the port, then looks for a
 * packaged executable under the resource directory. If there is one, it prepares the log, the env
 * file and the data folder in that order, and passes their locations to the child through
 * environment variables. Otherwise it falls back to the development executable, whose output is
 * inherited. The remaining functions are steps of this path: finding executables, extending PATH,
 * copying the initial data and reaping.
 */
#include "supervisor/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "supervisor/env_sync.h"
#include "supervisor/logs.h"
#include "supervisor/process_util.h"
#include "supervisor/supervision.h"
#include "text_util.h"
#include "timing.h"

namespace halvo::shell {

namespace fs = std::filesystem;

namespace {

// Uses the overload that doesn't throw; a path that can't be examined counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Entry names in directory order, quoted and joined by ", "; nothing when unreadable.
std::optional<std::string> list_names(const fs::path& dir, size_t limit = SIZE_MAX) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::string out;
  size_t n = 0;
  // A failure midway ends the listing and the names gathered so far are returned; nothing is
  // returned just when the directory can't be opened.
  for (; it != fs::directory_iterator() && n < limit; it.increment(ec)) {
    if (ec) break;
    if (n++) out += ", ";
    out += quote_for_log(it->path().filename());
  }
  return out;
}

void say_not_ours(pid_t pid, uint16_t port) {
  print_err("[HalvoPhone] PID " + std::to_string(pid) + " listens on port " + std::to_string(port) +
            " but is not this program's backend; it is left running");
}

}  // namespace

// Puts a few usual program folders in front of PATH, skipping those already listed or not present
// on disk. With PATH=/usr/bin and only /snap/bin present among the candidates, the result is
// /snap/bin:/usr/bin.
std::string get_enriched_path(const fw::EnvLookup& env) {
  std::string path = env("PATH").value_or("");
  std::string home = env("HOME").value_or("");
  std::vector<std::string> entries;
  // With <=, the part after the last colon is taken too, even when empty: "/bin:" gives "/bin" and
  // "".
  for (size_t pos = 0; pos <= path.size();) {
    size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    entries.push_back(path.substr(pos, colon - pos));
    pos = colon + 1;
  }
  std::string kept;
  for (const std::string& candidate :
       {std::string("/usr/local/bin"), std::string("/usr/local/sbin"), std::string("/snap/bin"),
        home + "/.local/bin"}) {
    // Compares exact text, so "/usr/local/bin/" with a trailing slash does not count as
    // "/usr/local/bin".
    if (std::find(entries.begin(), entries.end(), candidate) != entries.end()) continue;
    if (!path_exists(candidate)) continue;
    if (!kept.empty()) kept += ':';
    kept += candidate;
  }
  // Returned unchanged here because a leading colon would add an empty entry, which stands for the
  // current directory.
  if (kept.empty()) return path;
  return kept + ":" + path;
}

// Merges the source into the destination and overwrites files of the same name. The first error
// ends the copy, and what was copied up to then stays.
fw::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fw::make_error(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fw::make_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fw::make_error(ec.message());
    const fs::path target = destination / it->path().filename();
    // Follows symbolic links, so a link to a directory is copied as a real directory with its
    // content.
    bool is_dir = fs::is_directory(it->path(), ec);
    if (ec) return fw::make_error(ec.message());
    if (is_dir) {
      fw::Status s = copy_dir_recursive(it->path(), target);
      if (!s) return s;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fw::make_error(ec.message());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop with the
  // error still set; without this check a partial copy would pass as complete.
  if (ec) return fw::make_error(ec.message());
  return fw::ok_status();
}

// A non-empty override from the environment wins. Otherwise the path is worked out from this
// program's own folder: /x/app gives /x/backend/main/main. Nothing is looked up on disk, so
// callers test for existence.
fs::path dev_backend_executable(const fw::EnvLookup& env) {
  if (auto bin = env(kBackendBinEnv); bin && !bin->empty()) return fs::path(*bin);
  auto dir = fw::executable_dir();
  fs::path base = dir ? *dir : fs::path(".");
  return (base / ".." / "backend" / "main" / "main").lexically_normal();
}

// Lists both packaged layouts and the development executable, since a leftover process may come
// from either kind of run. In one layout "main" is a folder holding the executable, in the other
// it is the executable.
std::vector<fs::path> backend_executables(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "backend-bundle" / "main" / "main");
    out.push_back(*resource_dir / "backend-bundle" / "main");
  }
  out.push_back(dev_backend_executable());
  return out;
}

void reap_orphans(uint16_t port, const std::vector<fs::path>& executables) {
  auto pids = listening_pids(port);
  // If the listeners can't be determined, no process is signalled.
  if (!pids) return;
  std::vector<pid_t> ours;
  for (pid_t pid : *pids) {
    // Holding the port is not enough to be ended: the process must also run one of the given
    // executables. Others are reported and left alone.
    if (!is_own_backend_process(pid, executables)) {
      say_not_ours(pid, port);
      continue;
    }
    print_err("[HalvoPhone] Reaping orphan process " + std::to_string(pid) + " on port " +
              std::to_string(port));
    ::kill(pid, SIGTERM);
    ours.push_back(pid);
  }
  if (ours.empty()) return;
  // One wait serves the whole list, giving the processes time to act on SIGTERM before SIGKILL. It
  // is skipped when there was nothing to end.
  std::this_thread::sleep_for(intervals().reap_wait);
  for (pid_t pid : ours) ::kill(pid, SIGKILL);
}

std::optional<BackendChild> spawn_backend(uint16_t port, const std::optional<fs::path>& R,
                                          const std::optional<fs::path>& A) {
  // Strings, paths and some file system calls can throw; here that becomes the same empty answer
  // as a failed spawn.
  try {
    // Has to come before the spawn, because a leftover backend would still occupy the port.
    reap_orphans(port, backend_executables(R));
    const std::string port_text = std::to_string(port);

    if (R && A) {
      std::error_code ec;
      fs::create_directories(*A, ec);
      const fs::path log = *A / kStartupLog;
      // The previous log must be copied before the next line empties it. On a first run there is
      // nothing to copy, and the error is ignored.
      fs::copy_file(log, *A / kStartupPrevLog, fs::copy_options::overwrite_existing, ec);
      // Opened just to create or empty the log; the lines below go through write_log. A failure
      // here doesn't stop the launch.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);

      write_log(log, "Halvo Zadaz starting — resource_dir=" + quote_for_log(*R), false);
      write_log(log, "app_data_dir=" + quote_for_log(*A), false);
      write_log(log, "port=" + port_text, false);

      std::optional<fs::path> exe;
      // Tested before the single-file layout because backend-bundle/main also exists here, as the
      // folder around the executable.
      const fs::path onedir = *R / "backend-bundle" / "main" / "main";
      bool onedir_exists = path_exists(onedir);
      write_log(log,
                "Checking onedir: " + quote_for_log(onedir) +
                    " exists=" + (onedir_exists ? "true" : "false"),
                false);
      if (onedir_exists) {
        exe = onedir;
      } else {
        const fs::path onefile = *R / "backend-bundle" / "main";
        bool onefile_exists = path_exists(onefile);
        write_log(log,
                  "Checking onefile: " + quote_for_log(onefile) +
                      " exists=" + (onefile_exists ? "true" : "false"),
                  false);
        if (onefile_exists) exe = onefile;
      }

      // Without an executable, the folder contents are logged to show what was installed, and
      // control then leaves this block for the development run below.
      if (!exe) {
        const fs::path bundle = *R / "backend-bundle";
        if (path_exists(bundle)) {
          if (auto names = list_names(bundle)) {
            write_log(log, "backend-bundle/ contents: [" + *names + "]", false);
          }
          if (fs::is_directory(bundle / "main", ec)) {
            if (auto names = list_names(bundle / "main", 20)) {
              write_log(log, "backend-bundle/main/ contents (first 20): [" + *names + "]", false);
            }
          }
        } else {
          write_log(log, "backend-bundle/ dir does NOT exist at " + quote_for_log(bundle), false);
        }
        if (auto names = list_names(*R)) {
          write_log(log, "Resource dir contents: [" + *names + "]", false);
        }
        write_log(log, "No backend binary found in resources — falling back to dev mode", false);
      } else {
        write_log(log, "Found backend binary: " + quote_for_log(*exe), false);
        // Runs after the log was emptied, so its messages belong to this start. An empty answer
        // doesn't stop the launch; the child then gets no env file variable.
        std::optional<fs::path> env_file = sync_user_env(*R, *A);

        const fs::path data = *A / "data";
        // Initial data is copied just when the folder doesn't exist, so data from earlier runs is
        // not overwritten by an update.
        if (!path_exists(data)) {
          if (path_exists(*R / "data")) {
            (void)copy_dir_recursive(*R / "data", data);
            // The database that came with the copied folder is taken out again, so the new data
            // folder doesn't begin with it.
            fs::remove(data / "halvo_phone.db", ec);
          } else {
            fs::create_directories(data, ec);
          }
        }
        write_log(log, "Data dir: " + quote_for_log(data), false);

        SpawnSpec spec;
        spec.program = *exe;
        spec.cwd = exe->has_parent_path() ? exe->parent_path() : *R;
        // Gives the child pipes for its output; their read ends are the two descriptors handed to
        // the log readers below.
        spec.pipe_output = true;
        spec.env = {
            {"PATH", get_enriched_path()},
            {std::string(kUnbufferedEnv), "1"},
            {"BACKEND_PORT", port_text},
            {"BACKEND_HOST", "127.0.0.1"},
            {"HALVO_PHONE_BACKEND_TOKEN", ensure_backend_token()},
            {"HALVO_PHONE_DATA_PATH", data.native()},
            {"HALVO_PHONE_RESOURCE_DIR", R->native()},
        };
        if (env_file) {
          write_log(log, "HALVO_PHONE_ENV_FILE=" + quote_for_log(*env_file), false);
          spec.env.emplace_back("HALVO_PHONE_ENV_FILE", env_file->native());
        }
        const fs::path opencode = *R / "opencode-bin" / "opencode-linux-x64" / "bin" / "opencode";
        // An optional tool: the variable is set just when the bundled program is there.
        if (path_exists(opencode)) spec.env.emplace_back("OPENCODE_BINARY_PATH", opencode.native());

        write_log(log, "Spawning backend process...", false);
        auto child = spawn_child(spec);
        if (!child) {
          write_log(log, "Failed to spawn backend: " + child.error(), true);
          // A packaged backend that can't be started ends the attempt; the development executable
          // is not tried in its place.
          return std::nullopt;
        }
        write_log(log, "Backend started (PID: " + std::to_string(child->pid) + ")", false);
        // Both pipes need a reader, since a child that fills an unread pipe blocks on its next
        // write.
        start_log_reader(log, child->stdout_fd, "stdout");
        start_log_reader(log, child->stderr_fd, "stderr");
        return BackendChild{child->pid};
      }
    }

    // Development run: the backend executable of the build tree, output inherited.
    const fs::path exe = dev_backend_executable();
    if (!path_exists(exe)) {
      print_err("[HalvoPhone] Backend executable not found at " + quote_for_log(exe) + " (set " +
                std::string(kBackendBinEnv) + ")");
      return std::nullopt;
    }
    print_err("[HalvoPhone] Starting dev backend on port " + port_text + " from " +
              quote_for_log(exe));
    // Sets neither pipes nor the variables for data, resource and env file locations, which belong
    // to a packaged run. The port, host and token are passed as there.
    SpawnSpec spec;
    spec.program = exe;
    spec.cwd = exe.parent_path();
    spec.env = {
        {"PATH", get_enriched_path()},
        {std::string(kUnbufferedEnv), "1"},
        {"BACKEND_PORT", port_text},
        {"BACKEND_HOST", "127.0.0.1"},
        {"HALVO_PHONE_BACKEND_TOKEN", ensure_backend_token()},
    };
    auto child = spawn_child(spec);
    if (!child) {
      print_err("[HalvoPhone] Failed to spawn backend: " + child.error());
      return std::nullopt;
    }
    print_err("[HalvoPhone] Backend process started (PID: " + std::to_string(child->pid) + ")");
    return BackendChild{child->pid};
  } catch (const std::exception& e) {
    print_err(std::string("[HalvoPhone] Failed to spawn backend: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace halvo::shell
