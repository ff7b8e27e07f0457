// resolve_project_name over a real folder of 1,000 project folders for 50 misspelt names, timed
// per name beside Python's difflib.get_close_matches(name, names, 5, 0.6) over the same listing
// (the folder listed for each name on both sides), in the same run. Goal: at least 10x faster.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "child_process.h"
#include "vexo/tools/project_names.h"

namespace fs = std::filesystem;

namespace {

constexpr int kProjects = 1000;
constexpr int kNames = 50;
constexpr int kRepetitions = 5;

const char* kWords[] = {"shop", "portfolio", "blog", "landing", "admin", "studio", "cafe",
                        "atlas", "harbour", "nova", "pixel", "garden", "ledger", "orbit"};


double json_number(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + key.size() + 3);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("project-names-bench-" + std::to_string(::getpid()));
  const fs::path projects = dir / "projects";
  fs::create_directories(projects);
  std::mt19937 rng(42);
  std::vector<std::string> names;
  for (int i = 0; i < kProjects; ++i) {
    std::string n = std::string(kWords[rng() % std::size(kWords)]) + "-" +
                    kWords[rng() % std::size(kWords)] + "-" + std::to_string(1000 + i);
    names.push_back(n);
    fs::create_directories(projects / n);
  }
  // Misspelt: one letter of the word part dropped and two swapped, so that neither the exact,
  // the case nor the containment step decides.
  std::vector<std::string> wanted;
  for (int i = 0; i < kNames; ++i) {
    std::string n = names[static_cast<std::size_t>(i) * 19 % names.size()];
    n.erase(1, 1);
    std::swap(n[2], n[3]);
    wanted.push_back(n);
  }
  const fs::path names_file = dir / "names.txt";
  {
    std::ofstream out(names_file);
    for (const auto& w : wanted) out << w << "\n";
  }

  std::size_t resolved = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRepetitions; ++r) {
    resolved = 0;
    for (const auto& w : wanted) resolved += vexo::tools::resolve_project_name(w, projects).error.empty();
  }
  const double ours =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (kRepetitions * kNames);

  const std::string cmd = "/usr/bin/python3 " HALVO_BENCH_REFERENCE_DIR "/project_names_reference.py '" +
                          projects.string() + "' '" + names_file.string() + "' " + std::to_string(kRepetitions);
  const double reference = json_number(bench::first_output_line(cmd), "seconds_per_name");
  fs::remove_all(dir);
  std::printf("resolve_project_name over %d folders: %.1f us per name (%zu of %d resolved to one)\n",
              kProjects, ours * 1e6, resolved, kNames);
  if (reference <= 0) {
    std::printf("reference: did not run (%s)\n", cmd.c_str());
    return 1;
  }
  std::printf("difflib.get_close_matches reference: %.1f us per name; ratio %.1fx (goal >= 10)\n",
              reference * 1e6, reference / ours);
  return 0;
}
