// take_screenshot from the call to the answer (the fake screencapture writes a 3024 x 1964
// PNG; resizing, the optimised PNG and base64 are ours) against Pillow on the same file; and one
// focus-keeping run (three fake osascript children through run_child) against three bare
// spawns and waits of the same program.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "process/spawn.h"
#include "testing/run_io.h"
#include "timing.h"
#include "vexo/config/child_env.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/osa_process.h"

namespace fs = std::filesystem;

namespace {

// A capture-like picture: flat panels with text-like noise in bands.
void make_capture(const std::string& path) {
  VipsImage *xyz = nullptr, *r = nullptr, *g = nullptr, *b = nullptr, *noise = nullptr, *joined = nullptr,
            *u = nullptr;
  // Each pixel of this two-band image holds its own x and y. The remainders below turn them into
  // repeating ramps: the pixel at x = 300, y = 100 gets 300 % 256 = 44 in r and 100 % 97 = 3 in g.
  vips_xyz(&xyz, 3024, 1964, nullptr);
  VipsImage* x = nullptr;
  VipsImage* y = nullptr;
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_extract_band(xyz, &y, 1, nullptr);
  vips_remainder_const1(x, &r, 256, nullptr);
  vips_remainder_const1(y, &g, 97, nullptr);
  vips_gaussnoise(&noise, 3024, 1964, "sigma", 20.0, "mean", 200.0, nullptr);
  vips_cast_uchar(noise, &b, nullptr);
  VipsImage* bands[3] = {r, g, b};
  vips_bandjoin(bands, &joined, 3, nullptr);
  vips_cast_uchar(joined, &u, nullptr);
  vips_pngsave(u, path.c_str(), nullptr);
  // vips works lazily, so the save above is what computes the pixels; the nine references held
  // here are dropped after it.
  for (VipsImage* i : {xyz, x, y, r, g, b, noise, joined, u}) g_object_unref(i);
}

}  // namespace

int main() {
  if (VIPS_INIT("screenshot_bench") != 0) return 1;
  // The process id keeps simultaneous runs apart; create_symlink below throws if its link already
  // exists.
  const fs::path dir = fs::temp_directory_path() / ("screenshot_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  const fs::path fakes = HALVO_BENCH_FAKES_DIR;
  fs::create_symlink(fakes / "screencapture", dir / "bin" / "screencapture");
  fs::create_symlink(fakes / "osascript", dir / "bin" / "osascript");
  const std::string capture = (dir / "capture.png").string();
  make_capture(capture);
  ::setenv("TMPDIR", dir.c_str(), 1);
  // The folder of links comes first, so a lookup by bare name finds the fakes before the programs
  // in /usr/bin.
  vexo::config::set_child_variable("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  vexo::config::set_child_variable("FAKE_SCREENCAPTURE_PNG", capture);

  constexpr int kRuns = 7;
  std::size_t our_size = 0;
  const double ours = bench::median_ms(kRuns, [&] {
    auto ctx = vexo::tools::ToolContext::tunnel();
    const std::string answer =
        halvo::testing::run_io(vexo::tools::handler_map().at("take_screenshot").run(ctx, boost::json::object{}));
    const auto comma = answer.find(";base64,");
    // comma is the index of the semicolon that starts the 8-character marker. Base64 spends 4
    // characters on 3 bytes, so 4,000 characters after the marker count as 3,000 bytes; whatever
    // closes the answer is counted too, so this is an estimate.
    our_size = comma == std::string::npos ? 0 : (answer.size() - comma - 8) * 3 / 4;
  });
  const std::string cmd = "/usr/bin/python3 " HALVO_BENCH_REFERENCE_DIR "/screenshot_reference.py " + capture + " " +
                          std::to_string(kRuns);
  double theirs = 0;
  std::size_t their_size = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // The script has to print its time, then its size. Unless both are read the time is 0, and the
    // ratio prints as 0.00x.
    if (std::fscanf(p, "%lf %zu", &theirs, &their_size) != 2) theirs = 0;
    ::pclose(p);
  }
  // Time is Pillow's over ours, so above 1 means ours is faster; size is ours over Pillow's, so
  // below 1 means ours is smaller. The dimensions are fixed text: 1964 * 1568 / 3024 = 1018.
  std::printf("screenshot 3024x1964 -> 1568x1018: ours %.1f ms, Pillow %.1f ms (%.2fx); PNG ours %zu B, Pillow %zu B (%.2fx)\n",
              ours, theirs, theirs / ours, our_size, their_size,
              their_size ? static_cast<double>(our_size) / their_size : 0.0);

  // The runner: three children per focus-keeping run, against three bare spawns and waits.
  halvo::process::Environment env = vexo::config::child_environment();
  const fs::path table = dir / "table.json";
  {
    std::FILE* f = std::fopen(table.c_str(), "w");
    // The raw string keeps \n as two characters for JSON to decode. Closing the file flushes it
    // before a child can read it.
    std::fputs(R"([{"match":"frontmost is true","stdout":"Finder\n"}])", f);
    std::fclose(f);
  }
  env.set("FAKE_OSASCRIPT_TABLE", table.string());
  vexo::tools::ProcessOsaRunner osa(env);
  constexpr int kRunnerRuns = 21;
  const double runner = bench::median_ms(kRunnerRuns, [&] {
    halvo::testing::run_io(osa.run_keeping_focus("return 1", 30));
  });
  const double bare = bench::median_ms(kRunnerRuns, [&] {
    // Each child is waited for before the next starts, so the figure covers three whole lifetimes
    // in a row.
    for (int i = 0; i < 3; ++i) {
      halvo::process::Spec spec;
      spec.argv = {(dir / "bin" / "osascript").string(), "-e", "return 1"};
      spec.env = env;
      spec.out = halvo::process::Stream::null();
      spec.err = halvo::process::Stream::null();
      auto child = halvo::process::spawn(spec);
      int st = 0;
      ::waitpid(child.pid, &st, 0);
    }
  });
  std::printf("focus-keeping run (3 children): %.1f ms, 3 bare spawns: %.1f ms (%.2fx)\n", runner, bare, runner / bare);
  // This removes the links themselves, not the fakes they point to.
  fs::remove_all(dir);
  return 0;
}
