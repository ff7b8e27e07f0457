// The senses in the prompt. First the senses' share of one system prompt with a full sensory hub
// (200 events, 20 terminals, 50 live conversations): what the prompt's senses part reads (the
// eyes' and ears' state), the other live conversations, the cached vital signs and the
// assistant's age; goal: under 30 us. Then the CPU of one vital-signs sample of this machine
// against Python's psutil reading the same figures in the same run
// (bench/reference/vitals_reference.py); goal: at least 20x less CPU. Beside both, the floor: the
// sample's system calls alone (the same files read into a buffer, the disk, the host, the route
// probe), with nothing parsed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "child_process.h"
#include "loop_bench.h"
#include "net/runtime.h"
#include "vexo/agent/agent_context.h"
#include "vexo/config/settings.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/vitals/vitals.h"

namespace {

using bench::pct;
using Clock = std::chrono::steady_clock;

constexpr int kPromptRuns = 5000;
constexpr int kSamples = 300;

std::int64_t process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// User and system CPU of this process so far, in microseconds.
std::pair<double, double> rusage_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec, u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec};
}

// The floor of one sample: what the kernel does for it, with nothing of ours around it. The CPU
// mark and the sample each read proc/stat, as the one-second measure needs.
std::size_t floor_sample() {
  static char buf[16384];
  std::size_t n = 0;
  auto read_all = [&](const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(r);
    ::close(fd);
  };
  read_all("/proc/stat");
  utsname u{};
  ::uname(&u);
  read_all("/sys/devices/virtual/dmi/id/product_name");
  read_all("/proc/stat");
  read_all("/proc/meminfo");
  struct statvfs st {};
  ::statvfs("/", &st);
  if (DIR* d = ::opendir("/sys/class/power_supply")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) n += self.sin_addr.s_addr & 1;
  }
  if (fd >= 0) ::close(fd);
  return n + static_cast<std::size_t>(st.f_bsize) + u.nodename[0];
}

void fill_hub() {
  auto& hub = vexo::senses::get_sensory_hub();
  for (int i = 0; i < 20; ++i) {
    hub.register_terminal_channel("term-" + std::to_string(i), "npm run dev -- --port " + std::to_string(3000 + i));
  }
  for (int i = 0; i < 50; ++i) {
    const std::string id = "conversation-" + std::to_string(i);
    hub.register_sequence(id, i % 3 ? "user" : "telegram");
    hub.set_active_sequence(id);
  }
  for (int i = 0; i < 200; ++i) {
    vexo::senses::SensoryEvent e;
    e.channel_type = vexo::senses::ChannelType::text;
    e.channel_id = i % 2 ? "text_user" : "text_webhook";
    e.event_type = "message";
    e.priority = "normal";
    e.content = "Message " + std::to_string(i) + " about the shop's new landing page";
    e.sequence_id = "conversation-" + std::to_string(i % 50);
    hub.push_event(std::move(e));
  }
}

// What the prompt's senses part reads, in the order it reads it.
std::size_t senses_share(const vexo::AgentContext& ctx) {
  const auto& s = vexo::config::settings();
  const auto& camera = vexo::senses::get_camera_manager();
  const auto& mic = vexo::senses::get_audio_manager();
  std::size_t n = s.CAMERA_MODE.size() + s.AUDIO_MODE.size() + camera.is_active() + mic.is_active();
  if (mic.is_active()) n += static_cast<std::size_t>(mic.total_segments() + mic.total_transcription_chars());
  n += ctx.get_vital_signs_compact().size();
  n += vexo::vitals::format_vexo_age().size();
  n += ctx.get_parallel_sequences_info().size();
  return n;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const auto dir = std::filesystem::temp_directory_path() / ("senses-prompt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}}, dir / "program"));
  ::setenv("VITALS_ONLINE_PROBE", "127.0.0.1", 1);

  // The sampler's first record, as prompts read it once the deferred start-up has run.
  bench::run([]() -> boost::asio::awaitable<void> {
    net::spawn("vitals", vexo::vitals::start_vitals_sampler());
    co_await net::sleep_for(std::chrono::milliseconds(2500));
    net::io().stop();
  }());
  fill_hub();
  vexo::AgentContext ctx;
  ctx.sequence_id = "conversation-0";
  std::size_t sink = 0;
  for (int i = 0; i < 200; ++i) sink += senses_share(ctx);  // warm
  std::vector<double> us;
  us.reserve(kPromptRuns);
  for (int i = 0; i < kPromptRuns; ++i) {
    const auto t = Clock::now();
    sink += senses_share(ctx);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double share_p50 = pct(us, 0.5);
  std::printf("senses' share of a prompt (200 events, 20 terminals, 50 conversations): p50 %.1f us, p99 %.1f us, "
              "goal < 30 us: %s\n",
              share_p50, pct(us, 0.99), share_p50 < 30 ? "met" : "MISSED");

  // One sample of this machine, CPU per sample; the CPU mark is taken as the sampler takes it.
  const vexo::vitals::VitalsSource src = vexo::vitals::this_machine();
  const auto mark = vexo::vitals::read_cpu_mark(src.root);
  for (int i = 0; i < 10; ++i) sink += vexo::vitals::sample_vital_signs(src, mark).hostname.size();
  const std::int64_t cpu0 = process_cpu_ns();
  const auto ru0 = rusage_us();
  for (int i = 0; i < kSamples; ++i) {
    const auto before = vexo::vitals::read_cpu_mark(src.root);
    sink += vexo::vitals::sample_vital_signs(src, before).hostname.size();
  }
  const double ours_us = double(process_cpu_ns() - cpu0) / 1000.0 / kSamples;
  const auto ru1 = rusage_us();
  for (int i = 0; i < 10; ++i) sink += floor_sample();
  const std::int64_t fcpu0 = process_cpu_ns();
  const auto fru0 = rusage_us();
  for (int i = 0; i < kSamples; ++i) sink += floor_sample();
  const double floor_us = double(process_cpu_ns() - fcpu0) / 1000.0 / kSamples;
  const auto fru1 = rusage_us();
  const std::string ref = bench::first_output_line("/usr/bin/python3 " HALVO_BENCH_REFERENCE_DIR "/vitals_reference.py " +
                                     std::to_string(kSamples));
  const double peer_us = std::atof(ref.c_str());
  double peer_user = 0, peer_sys = 0;
  if (const auto sp = ref.find(' '); sp != std::string::npos) std::sscanf(ref.c_str() + sp, "%lf %lf", &peer_user, &peer_sys);
  if (peer_us <= 0) {
    std::fprintf(stderr, "the psutil reference did not run: %s\n", ref.c_str());
    return 1;
  }
  std::printf("one vital-signs sample: %.1f us of CPU (user %.1f, system %.1f), psutil %.1f us (user %.1f, system %.1f): "
              "%.1fx less, goal >= 20x: %s\n",
              ours_us, (ru1.first - ru0.first) / kSamples, (ru1.second - ru0.second) / kSamples, peer_us, peer_user,
              peer_sys, peer_us / ours_us, peer_us / ours_us >= 20 ? "met" : "MISSED");
  std::printf("  floor (the same system calls, nothing parsed): %.1f us (user %.1f, system %.1f): psutil / floor %.1fx; "
              "ours / floor %.2fx\n",
              floor_us, (fru1.first - fru0.first) / kSamples, (fru1.second - fru0.second) / kSamples, peer_us / floor_us,
              ours_us / floor_us);
  std::filesystem::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
