// Main-text extraction (web_fetch's Markdown) of 50 article pages made here, each of a different
// length and layout, timed per page beside Python's html.parser reference extraction of the
// same pages and beside the floor, libxml2's HTML parser alone with empty callbacks and building
// its tree (bench/floors/html_floor.cpp), in the same run.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vexo/tools/html_extract.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPages = 50;
// Also passed to the reference and floor programs, so that all sides repeat equally often. Odd, so
// that the median is a measured run.
constexpr int kRepetitions = 5;
// The whole text, so that both sides write all of it (web_fetch keeps 10,000 characters).
constexpr std::size_t kNoLimit = std::size_t(-1);

const char* kWords[] = {"harbour", "tide", "gauge", "measure", "storm", "surge", "pier", "level",
                        "record", "minute", "public", "service", "report", "study", "water",
                        "north", "south", "authority", "installed", "spring", "reading", "data"};

// `words` must be at least 1, because the first letter is made a capital. The generator is passed
// by reference, so each call goes on with its sequence and gives other words.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  s[0] = static_cast<char>(std::toupper(s[0]));
  return s + ".";
}

// One page: head with scripts and styles, a navigation bar, an article of `paragraphs`
// paragraphs with links, emphasis, a table and a list, a sidebar and a footer.
std::string page(int n) {
  // Seeded from the page number alone, so a rerun of the same build times the same pages.
  std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1u);
  // Lengths grow in steps of three, from 5 paragraphs on page 0 to 152 on page 49.
  const int paragraphs = 5 + n * 3;
  std::string h = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Article " +
                  std::to_string(n) + "</title><style>body{margin:0}.x{color:red}</style>"
                  "<script>window.dataLayer=[];function track(){return 1}</script></head><body>"
                  "<header class=\"site-header\"><nav><ul>";
  for (int i = 0; i < 12; ++i) h += "<li><a href=\"/s" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
  h += "</ul></nav></header><div class=\"cookie-banner\">We use cookies.</div><main><article><h1>" +
       sentence(rng, 6) + "</h1>";
  for (int p = 0; p < paragraphs; ++p) {
    // Headings, tables and lists come at periods of 7, 11 and 13 paragraphs, so their mix shifts
    // along a page and between pages. Page 0, with paragraphs 0 to 4, gets one heading and no
    // table or list; page 1, with 0 to 7, gets a table as well.
    if (p % 7 == 3) h += "<h2>" + sentence(rng, 4) + "</h2>";
    h += "<p>" + sentence(rng, 12) + " <a href=\"https://example.org/" + std::to_string(p) + "\">" +
         sentence(rng, 3) + "</a> <em>" + sentence(rng, 5) + "</em> " + sentence(rng, 18) + "</p>";
    if (p % 11 == 5) {
      h += "<table><thead><tr><th>Gauge</th><th>Level</th><th>Time</th></tr></thead><tbody>";
      for (int r = 0; r < 8; ++r)
        h += "<tr><td>" + sentence(rng, 2) + "</td><td>" + std::to_string(rng() % 400) + "</td><td>" +
             std::to_string(rng() % 24) + ":00</td></tr>";
      h += "</tbody></table>";
    }
    if (p % 13 == 8) {
      h += "<ul>";
      for (int i = 0; i < 5; ++i) h += "<li>" + sentence(rng, 6) + "</li>";
      h += "</ul><img src=\"/pic.jpg\" alt=\"picture\">";
    }
  }
  // From here on comes text outside the article, as the navigation and cookie banner were before
  // it, which gives the extractor something to tell apart from the content.
  h += "</article></main><aside class=\"sidebar\"><h3>Related</h3>";
  for (int i = 0; i < 8; ++i) h += "<div class=\"widget\"><a href=\"/r" + std::to_string(i) + "\">" + sentence(rng, 5) + "</a></div>";
  h += "</aside><footer><p>Copyright. All rights reserved.</p></footer>"
       "<script>track();</script></body></html>";
  return h;
}

// CPU time of the calling thread only, so work handed to another thread would not show up.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Takes a copy, so the caller's order is kept. `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The first line that `cmd` prints, or "".
std::string first_line(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    // At most 511 characters are kept, so a reference program's line of figures has to fit in
    // that.
    char line[512] = {};
    if (std::fgets(line, sizeof line, f)) out = line;
    ::pclose(f);
  }
  return out;
}

// The number after `"key": ` in a line of flat JSON, or 0.
double json_number(const std::string& line, const std::string& key) {
  // The opening quote is part of the search, so "seconds_per_page" is not found inside
  // "sax_seconds_per_page". The 4 skips the two quotes, the colon and the space, and atof stops at
  // the comma after the number.
  const auto at = line.find("\"" + key + "\": ");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() + 4);
}

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's pages.
  const fs::path dir = fs::temp_directory_path() / ("extract-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> pages;
  std::size_t input_bytes = 0;
  for (int n = 0; n < kPages; ++n) {
    pages.push_back(page(n));
    input_bytes += pages.back().size();
    char name[32];
    std::snprintf(name, sizeof name, "page%02d.html", n);
    // The temporary stream is closed at the end of the statement, so each page is fully written
    // before the other programs read it.
    std::ofstream(dir / name) << pages.back();
  }

  std::size_t output_chars = 0;
  // The sizes are summed in a pass of their own, which also takes first-use costs such as cold
  // caches out of the timed runs.
  for (const auto& p : pages) output_chars += vexo::tools::web::extract_content(p, "", "markdown", kNoLimit).content.size();
  // Both sides are timed by their thread's CPU time, so that other work on a shared machine
  // counts little.
  std::vector<double> runs;
  for (int r = 0; r < kRepetitions; ++r) {
    const double start = thread_seconds();
    for (const auto& p : pages) {
      auto out = vexo::tools::web::extract_content(p, "", "markdown", kNoLimit);
      // An extraction that returns nothing would look very fast, so the benchmark stops rather
      // than report it.
      if (out.content.empty()) std::abort();
    }
    runs.push_back((thread_seconds() - start) / kPages);
  }
  const double ours = median(runs);

  // The directory macro is a string literal that joins its neighbours at compile time. The script
  // gets the same pages and the same number of repetitions.
  const std::string cmd = "/usr/bin/python3 " HALVO_BENCH_REFERENCE_DIR "/extract_reference.py '" +
                          dir.string() + "' " + std::to_string(kRepetitions);
  const std::string reference_line = first_line(cmd);
  const double reference = json_number(reference_line, "seconds_per_page");
  // Clamped first, because converting a negative double to an unsigned type is undefined.
  const auto reference_chars =
      static_cast<std::size_t>(std::max(0.0, json_number(reference_line, "output_chars")));
  const std::string floor_cmd = std::string(HALVO_BENCH_HTML_FLOOR " '") + dir.string() + "' " +
                                std::to_string(kRepetitions);
  const std::string floor_line = first_line(floor_cmd);
  const double floor_sax = json_number(floor_line, "sax_seconds_per_page");
  const double floor_tree = json_number(floor_line, "tree_seconds_per_page");
  // Both commands have read the pages by now; first_line waits in pclose for its program to end.
  fs::remove_all(dir);

  double load[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    // -1 marks a load line that could not be parsed; if the file cannot be opened, the zeros stay.
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("pages: %d, %.1f KB of HTML in all (%.1f KB per page on average)\n", kPages,
              input_bytes / 1024.0, input_bytes / 1024.0 / kPages);
  std::printf("ours: %.3f ms of CPU per page (median of %d runs), %zu chars of Markdown\n", ours * 1e3,
              kRepetitions, output_chars);
  // json_number gives 0 when the program printed nothing usable, so 0 means no result. Leaving
  // here also keeps a meaningless ratio from being printed.
  if (reference <= 0) {
    std::printf("reference: did not run (%s)\n", cmd.c_str());
    return 1;
  }
  std::printf("reference (html.parser): %.3f ms of CPU per page (median of %d runs), %zu chars\n", reference * 1e3,
              kRepetitions, reference_chars);
  // Reference over ours, so higher is better: 5 ms against 0.5 ms gives 10.
  std::printf("ratio: %.1f (goal >= 10)\n", reference / ours);
  // Checked after the reference's figures are out, so a missing floor still leaves that comparison
  // on the screen while the exit code reports the failure. It also guards the divisions below.
  if (floor_sax <= 0 || floor_tree <= 0) {
    std::printf("floor: did not run (%s)\n", floor_cmd.c_str());
    return 1;
  }
  std::printf("floor (libxml2's HTML parser): %.3f ms of CPU per page with empty callbacks, %.3f ms "
              "building its tree (median of %d runs)\n",
              floor_sax * 1e3, floor_tree * 1e3, kRepetitions);
  // Here ours is on top, so lower is better: 1.3 ms against a tree built in 1.0 ms just meets the
  // goal.
  std::printf("ours / libxml2 tree: %.2f (goal <= 1.3); ours / empty callbacks: %.2f\n",
              ours / floor_tree, ours / floor_sax);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
