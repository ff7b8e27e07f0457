/*
 * Builds a Markdown profile of the machine by running many small programs at once and reading
 * their output. scan_computer puts the probes in one list and later finds each output by its
 * position, so the order of pushing and the indexes used for reading must change together.
 * run_probe turns the expected failures into empty text, and the later steps drop empty values, so
 * a missing tool leaves no line. The remaining items are grouped and written out by markdown.
 */
#include "vexo/routers/computer_profile.h"

#include <sys/utsname.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/tools/child_run.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace {

namespace asio = boost::asio;

struct Probe {
  std::vector<std::string> argv;
  // Set for Java, whose "java -version" prints to standard error; for other probes that stream is
  // ignored.
  bool with_stderr = false;
};

std::string trim_probe(std::string_view s) {
  return halvo::text::trimmed(s, halvo::text::kWhitespace);
}

// Keeps a reference to host across the await, so host must outlive the probe; the probe itself is
// taken by value and lives in the coroutine. The exit status is not consulted, so a program's
// error text can be returned, and probe_version is what filters it for the tools.
net::awaitable<std::string> run_probe(const ScanHost& host, Probe probe) {
  tools::ChildRun run;
  run.spec.argv = std::move(probe.argv);
  run.spec.env = host.env;
  run.timeout = host.probe_timeout;
  run.cap = 1u << 20;
  try {
    auto res = co_await tools::run_child(std::move(run));
    // Output gathered before the timeout is dropped, so half a line is never read as a version.
    if (res.timed_out) co_return std::string();
    std::string out = std::move(res.out);
    if (probe.with_stderr) out += res.err;
    if (!halvo::text::valid_utf8(out)) co_return std::string();
    co_return trim_probe(out);
  } catch (const std::system_error&) {
    co_return std::string();
  }
}

// Every probe at once; outputs in the probes' order.
net::awaitable<std::vector<std::string>> run_probes(const ScanHost& host,
                                                    std::vector<Probe> probes) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, run_probe(host, Probe{}), asio::deferred));
  std::vector<Op> ops;
  // A deferred operation does not start here; the group below launches them together. Passing host
  // by reference works because this coroutine waits for all of them before it returns.
  for (auto& p : probes) ops.push_back(asio::co_spawn(ex, run_probe(host, std::move(p)), asio::deferred));
  // errors and outputs are indexed like ops, whatever order the probes finish in; order holds the
  // completion order, which is not needed.
  auto [order, errors, outputs] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // An exception that run_probe does not catch arrives here as a non-null exception pointer, and
    // then counts as empty output like other failures.
    if (errors[i]) outputs[i].clear();
  }
  co_return outputs;
}

std::vector<std::string> fields_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string first_line(std::string_view s) {
  // Without a newline, find gives npos and substr takes the whole text.
  return std::string(s.substr(0, s.find('\n')));
}

struct Item {
  std::string label;
  std::string value;
};

void add_item(std::vector<Item>& items, std::string label, std::string value) {
  if (!value.empty()) items.push_back({std::move(label), std::move(value)});
}

// Reads the row under the df heading: "/dev/sda1 100G 40G 60G 40% /" gives "100G total (60G
// free)", from fields 1 and 3. Fewer than two lines or four fields give an empty text, which
// add_item drops.
std::string disk_item(const std::string& df) {
  const auto lines = utils::split_lines(df);
  if (lines.size() < 2) return {};
  const auto f = fields_of(lines[1]);
  if (f.size() < 4) return {};
  return f[1] + " total (" + f[3] + " free)";
}

// Takes the second field of the first line containing "Mem:", so "Mem: 15Gi 4Gi 9Gi" gives "15Gi".
std::string ram_linux(const std::string& free_out) {
  for (const auto& line : utils::split_lines(free_out)) {
    if (line.find("Mem:") == std::string::npos) continue;
    const auto f = fields_of(line);
    return f.size() >= 2 ? f[1] : std::string();
  }
  return {};
}

std::string os_linux() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return trim_probe(std::string(u.sysname) + " " + u.release);
}

constexpr std::pair<const char*, const char*> kDevTools[] = {
    {"Node.js", "node --version"}, {"Python", "python3 --version"}, {"Git", "git --version"},
    {"Docker", "docker --version"}, {"pnpm", "pnpm --version"},     {"npm", "npm --version"},
    {"bun", "bun --version"},       {"Go", "go version"},             {"Rust", "rustc --version"},
    {"Java", "java -version"},      {"Ruby", "ruby --version"},       {"Deno", "deno --version"}};

std::vector<std::string> words(std::string_view command) { return fields_of(command); }

std::string markdown(const std::vector<std::pair<std::string, std::vector<Item>>>& groups) {
  std::string out;
  for (const auto& [name, items] : groups) {
    // A group without items leaves no heading behind.
    if (items.empty()) continue;
    out += "# " + name + "\n";
    for (const auto& it : items) {
      // An item with an empty value prints as its bare label, which is how applications are
      // listed.
      out += "- " + it.label + (it.value.empty() ? "" : ": " + it.value) + "\n";
    }
    out += "\n";
  }
  return trim_probe(out);
}

}  // namespace

ScanHost this_machine() {
  ScanHost host;
  host.env = config::child_environment();
#ifdef __APPLE__
  host.macos = true;
#endif
  return host;
}

std::optional<std::string> probe_version(std::string_view output) {
  if (output.empty()) return std::nullopt;
  const std::string lower = halvo::text::ascii_lower(output);
  // The text is lowered first, so "Error" and "ERROR" match too. A match anywhere in the output
  // rejects all of it, even when it also holds a version number.
  for (const char* bad : {"error", "not found", "couldn't be completed", "unable to locate"}) {
    if (lower.find(bad) != std::string::npos) return std::nullopt;
  }
  // Static, so the pattern is compiled once. "Python 3.11.4" gives "3.11.4", and "go version
  // go1.22.1 linux/amd64" gives "1.22.1".
  static const std::regex version(R"(\d+\.\d+(\.\d+)*)");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(output.begin(), output.end(), m, version)) return m.str();
  return std::string(output);
}

// Divides by 1024 until the value is below 1024: 17179869184 becomes 16 after three divisions and
// prints as "16.0 GB". B and KB print without decimals, so 1536 gives "2 KB". What is still 1024
// or more in TB ends up in PB.
std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  for (int i = 0; i < 5; ++i) {
    if (bytes < 1024.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, i < 2 ? "%.0f %s" : "%.1f %s", bytes, units[i]);
      return buf;
    }
    bytes /= 1024.0;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f PB", bytes);
  return buf;
}

net::awaitable<std::string> scan_computer(const ScanHost& host) {
  // The probes, all run at once: the system ones first, then the tools and package managers.
  std::vector<Probe> probes;
  if (host.macos) {
    for (const char* key : {"-productName", "-productVersion", "-buildVersion"}) {
      probes.push_back({{"sw_vers", key}});
    }
    probes.push_back({{"uname", "-r"}});
    probes.push_back({{"sysctl", "-n", "machdep.cpu.brand_string"}});
    probes.push_back({{"sysctl", "-n", "hw.ncpu"}});
    probes.push_back({{"sysctl", "-n", "hw.memsize"}});
  } else {
    probes.push_back({{"lscpu"}});
    probes.push_back({{"free", "-h"}});
  }
  // Marks where the probes shared by both systems begin: 7 on macOS, 2 elsewhere. With the two
  // shared probes and twelve tools, tools_at is then 9 or 4 and packages_at 21 or 16.
  const std::size_t common = probes.size();
  probes.push_back({{"uname", "-m"}});
  probes.push_back({{"df", "-h", "/"}});
  const std::size_t tools_at = probes.size();
  for (const auto& [label, command] : kDevTools) {
    probes.push_back({words(command), std::string_view(label) == "Java"});
  }
  const std::size_t packages_at = probes.size();
  probes.push_back({{"brew", "--version"}});
  probes.push_back({{"brew", "list", "--formula"}});
  probes.push_back({{"pip3", "--version"}});

  const auto out = co_await run_probes(host, std::move(probes));

  std::vector<Item> system;
  if (host.macos) {
    // With all four outputs present this reads like "macOS 14.5 (23F79) (Darwin 23.5.0)"; a
    // missing part is left out along with its brackets.
    std::string os = trim_probe(out[0] + " " + out[1]);
    if (!os.empty() && !out[2].empty()) os += " (" + out[2] + ")";
    if (!os.empty() && !out[3].empty()) os += " (Darwin " + out[3] + ")";
    add_item(system, "OS", os);
  } else {
    add_item(system, "OS", os_linux());
  }
  add_item(system, "Architecture", out[common]);
  if (host.macos) {
    std::string cpu = out[4];
    if (!cpu.empty() && !out[5].empty()) cpu += " (" + out[5] + " cores)";
    add_item(system, "CPU", cpu);
    const std::string& mem = out[6];
    // The digit check keeps std::stod from throwing on text that is not a number.
    if (!mem.empty() && std::all_of(mem.begin(), mem.end(), [](unsigned char c) { return std::isdigit(c); })) {
      add_item(system, "RAM", human_bytes(std::stod(mem)));
    }
  } else {
    add_item(system, "CPU", first_line(out[0]));
    add_item(system, "RAM", ram_linux(out[1]));
  }
  add_item(system, "Disk", disk_item(out[common + 1]));
  add_item(system, "Shell", host.env.get("SHELL").value_or(""));

  std::vector<Item> dev;
  for (std::size_t i = 0; i < std::size(kDevTools); ++i) {
    // Tool i of the table has its output at tools_at + i, because the probes were pushed in table
    // order.
    if (auto v = probe_version(out[tools_at + i])) add_item(dev, kDevTools[i].first, *v);
  }

  std::vector<Item> packages;
  if (auto brew = probe_version(out[packages_at])) {
    const auto& list = out[packages_at + 1];
    // The output is already trimmed, so the last name has no newline after it and the count is
    // newlines plus one: "git\nwget" gives 2. The empty list needs its own case, or it would count
    // as 1.
    const std::size_t formulae =
        list.empty() ? 0 : static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) + 1;
    add_item(packages, "Homebrew", *brew + " (" + std::to_string(formulae) + " formulae)");
  }
  if (auto pip = probe_version(out[packages_at + 2])) add_item(packages, "pip", *pip);

  std::vector<Item> apps;
  std::error_code ec;
  if (host.macos && std::filesystem::is_directory(host.applications, ec)) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(host.applications, ec)) {
      const std::string name = e.path().filename().string();
      // Skips hidden entries and anything that is not an app bundle; the line after cuts the four
      // characters of ".app", so "Safari.app" becomes "Safari".
      if (name.starts_with(".") || !name.ends_with(".app")) continue;
      names.push_back(name.substr(0, name.size() - 4));
    }
    // Directory iteration has no defined order, so sorting keeps the profile the same from scan to
    // scan.
    std::sort(names.begin(), names.end());
    // Pushed directly because add_item would drop an item with an empty value.
    for (auto& n : names) apps.push_back({std::move(n), ""});
  }

  co_return markdown({{"System", std::move(system)},
                      {"Dev Tools", std::move(dev)},
                      {"Package Managers", std::move(packages)},
                      {"Applications", std::move(apps)}});
}

}  // namespace vexo::routers
