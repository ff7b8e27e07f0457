// The floor of extract_bench: libxml2's HTML parser over the same pages, once with empty
// callbacks (the tokenizer alone) and once building and freeing its tree, each timed by this
// thread's CPU time, the median of REPETITIONS runs over all pages.
//
//   html_floor DIR REPETITIONS      parses DIR/*.html, prints one line of JSON:
//                                   {"sax_seconds_per_page": S, "tree_seconds_per_page": T, "pages": N}
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kOptions = HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;

double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Tokenizes `page` with no callback set: no tree, no text kept.
bool parse_empty(const std::string& page) {
  htmlSAXHandler sax{};
  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctxt) return false;
  htmlCtxtUseOptions(ctxt, kOptions);
  htmlParseChunk(ctxt, page.data(), static_cast<int>(page.size()), 1);
  htmlFreeParserCtxt(ctxt);
  return true;
}

// Builds the page's tree and frees it.
bool parse_tree(const std::string& page) {
  htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
                                  kOptions);
  if (!doc || !xmlDocGetRootElement(doc)) return false;
  xmlFreeDoc(doc);
  return true;
}

double median_per_page(const std::vector<std::string>& pages, int repetitions,
                       const std::function<bool(const std::string&)>& parse) {
  std::vector<double> runs;
  for (int r = 0; r < repetitions; ++r) {
    const double start = thread_seconds();
    for (const auto& p : pages) {
      if (!parse(p)) std::exit(1);
    }
    runs.push_back((thread_seconds() - start) / static_cast<double>(pages.size()));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: html_floor DIR REPETITIONS\n");
    return 2;
  }
  const int repetitions = std::max(1, std::atoi(argv[2]));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(argv[1])) {
    if (e.path().extension() == ".html") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "html_floor: no pages in %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> pages;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    pages.push_back(s.str());
  }
  xmlInitParser();
  // A first pass outside the timing, as ours gets one.
  for (const auto& p : pages) parse_tree(p);
  const double sax = median_per_page(pages, repetitions, parse_empty);
  const double tree = median_per_page(pages, repetitions, parse_tree);
  std::printf("{\"sax_seconds_per_page\": %.9f, \"tree_seconds_per_page\": %.9f, \"pages\": %zu}\n",
              sax, tree, pages.size());
  xmlCleanupParser();
  return 0;
}
