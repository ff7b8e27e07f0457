// The local document routes over real files, the real index file, MuPDF and libvips.
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "net/url.h"
#include "vexo/database/fts.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"
#include "vexo/search/indexer.h"
#include "vexo/search/indexer_state.h"
#include "vexo/search/system_search.h"

namespace vexo::routers {
namespace {

using namespace test_support;
namespace fts = database::fts;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture gives each test a fresh app over shared process-wide state, meaning the settings,
// the index tables, the indexer state and the program runner. SetUp therefore clears that state
// before the router goes in, and a test that changes the runner or the mode relies on it being put
// back.
class DocumentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    const auto& s = config::settings();
    for (const auto& d : {s.DOCUMENTS_DIR, s.WORKSPACE_DIR}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        // The documents folder can sit inside the workspace folder that is being emptied. Deleting
        // it there would take away the root the tests write to, so it is kept and just its
        // contents are cleared.
        if (e.path() != s.DOCUMENTS_DIR) fs::remove_all(e.path(), ec);
      }
    }
    // The tables must exist before the DELETE statements below can run against them.
    database::init_fts_tables(s.DATA_DIR);
    {
      // The block releases the write lock before the rest of the setup and before a route or
      // index_file writes to the index.
      std::lock_guard lock(fts::db_write_lock());
      fts::writer().exec(
          "DELETE FROM document_fts; DELETE FROM document_index_meta; "
          "DELETE FROM document_embeddings");
    }
    search::indexer_state().reset();
    // Defaults come back first, so that a value changed by an earlier test does not survive; the
    // zero rate on the next line is then the one departure from them.
    search::indexer_timings() = search::IndexerTimings{};
    search::indexer_timings().index_rate = 0;
    app_.include(documents_router());
  }
  // The runners installed by the tests capture locals by reference. Left in place, one would be
  // holding dangling references when the next test starts.
  void TearDown() override { search::program_runner() = nullptr; }
  fs::path docs() const { return config::settings().DOCUMENTS_DIR; }
  // The third check compares presence with `sandboxed`, so passing false demands that the policy
  // header is absent, not merely that it goes unchecked.
  static void expect_guarded(const Reply& r, bool sandboxed) {
    EXPECT_EQ(r.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r.headers.get("Referrer-Policy").value_or(""), "no-referrer");
    EXPECT_EQ(r.headers.get("Content-Security-Policy").has_value(), sandboxed);
  }
  net::App app_;
};

TEST_F(DocumentRoutes, PreviewsRenderMarkdownWordAndFilesInTheirRoot) {
  write_file(docs() / "report.md", "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<script>alert(1)</script>\n");
  // The same name with other text in a second root shows which folder answered: no `root`
  // parameter must give the documents copy, `root=workspace` this one.
  write_file(config::settings().WORKSPACE_DIR / "report.md", "workspace copy");
  auto r = call(app_, "GET", "/api/documents/preview/report.md?v=123");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("<title>report</title>"));
  EXPECT_THAT(r.body, HasSubstr("<h1>Title</h1>"));
  EXPECT_THAT(r.body, HasSubstr("<table>"));
  // The source holds a script element, so its absence from the page shows that raw HTML in
  // Markdown does not reach the browser as markup.
  EXPECT_THAT(r.body, Not(HasSubstr("<script>")));
  EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-cache");
  expect_guarded(r, true);
  r = call(app_, "GET", "/api/documents/preview/report.md?root=workspace");
  EXPECT_THAT(r.body, HasSubstr("workspace copy"));

  write_file(docs() / "sub" / "data.json", "{}");
  r = call(app_, "GET", "/api/documents/preview/sub/data.json");
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  expect_guarded(r, false);
  // JSON just above goes out without a policy header, while HTML, which a browser would run as a
  // page, must carry one.
  write_file(docs() / "page.htm", "<b>x</b>");
  r = call(app_, "GET", "/api/documents/preview/page.htm");
  expect_guarded(r, true);

  r = call(app_, "GET", "/api/documents/download/sub/data.json");
  EXPECT_EQ(r.headers.get("Content-Disposition").value_or(""),
            "attachment; filename=\"data.json\"; filename*=UTF-8''data.json");
  expect_guarded(r, false);
  // Each é is two bytes in UTF-8 and each byte outside ASCII becomes one underscore, hence
  // `r__sum__`. The quotes are replaced too, as they would end the quoted value, while the space
  // stays. The `filename*` form keeps the exact name by percent-encoding the same bytes.
  write_file(docs() / "r\xC3\xA9sum\xC3\xA9 \"final\".txt", "x");
  r = call(app_, "GET", "/api/documents/download/r%C3%A9sum%C3%A9%20%22final%22.txt");
  EXPECT_EQ(r.headers.get("Content-Disposition").value_or(""),
            "attachment; filename=\"r__sum__ _final_.txt\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%22final%22.txt");
}

TEST_F(DocumentRoutes, PathsOutsideTheRootUnknownRootsAndMissingFiles) {
  const fs::path outside = config::settings().DATA_DIR / "secret.txt";
  write_file(outside, "secret");
  // If the root is called `documents`, a plain string prefix test would take `documents-old` for a
  // path inside it. This sibling makes sure that whole path components are compared.
  fs::create_directories(docs().parent_path() / "documents-old");
  write_file(docs().parent_path() / "documents-old" / "x.txt", "x");
  // The link's own path lies inside the root and just its target lies outside, so a check on the
  // text of the path would let it through; links have to be resolved first.
  fs::create_symlink(outside, docs() / "link.txt");
  // The last target decodes to an absolute path. Joining an absolute path to a folder with `/`
  // drops the folder, so containment has to be judged on the joined result.
  for (const char* target :
       {"/api/documents/preview/../secret.txt", "/api/documents/download/link.txt",
        "/api/documents/preview/../documents-old/x.txt", "/api/documents/preview/%2Fetc%2Fpasswd"}) {
    const auto r = call(app_, "GET", target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.json().at("detail"), "Path traversal not allowed") << target;
  }
  // The file does not exist either, so the 400 shows that the root's name is judged before the
  // file is looked for.
  auto r = call(app_, "GET", "/api/documents/preview/a.md?root=foo");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().at("detail"), "Unknown root: foo");
  r = call(app_, "GET", "/api/documents/preview/none/a.md");
  EXPECT_EQ(r.status, 404);
  // The message repeats the path as requested, not the absolute path on the server.
  EXPECT_EQ(r.json().at("detail"), "File not found: none/a.md");
}

// ASSERT macros need a function returning void, and a failure here leaves this helper alone; the
// calling test goes on and fails later at its own checks.
void docs_route_png(const fs::path& file, int w, int h) {
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_pngsave(img, file.c_str(), "compression", 1, nullptr), 0);
  g_object_unref(img);
}

// A PNG whose header claims `w` by `h` pixels, with no picture data behind it.
void docs_route_png_header(const fs::path& file, std::uint32_t w, std::uint32_t h) {
  // PNG stores its integers with the most significant byte first, whatever the byte order of the
  // machine.
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The length counts the data alone, while the checksum covers type and data together. With a
  // wrong checksum the reader could reject the file as damaged before the pixel limit is reached.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : type + data) {
      crc ^= b;
      // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied or skipped without a branch.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(~crc);
  };
  // The explicit length is needed because the literal contains zero bytes; built from a plain C
  // string it would stop after the second byte.
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  write_file(file, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x01", 2)) +
                       chunk("IEND", ""));
}

TEST_F(DocumentRoutes, ThumbnailsOfIndexedImagesAndPdfs) {
  const fs::path photo = docs() / "photo.png";
  docs_route_png(photo, 4000, 3000);
  // The thumbnail route serves indexed paths, so the file is entered in the index first;
  // `loose.png` below leaves this step out and gets 404.
  fts::index_file(photo.string(), "", "image");
  auto r = call(app_, "GET", "/api/documents/thumbnail?path=" + net::url_encode(photo.string()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "public, max-age=86400");
  expect_guarded(r, false);
  // The image reads from the body's memory without copying it, so `r` must not be reassigned until
  // `thumb` is released.
  VipsImage* thumb = vips_image_new_from_buffer(r.body.data(), r.body.size(), "", nullptr);
  ASSERT_NE(thumb, nullptr);
  // No size was given, and the longer side comes out at 160: 4000 is scaled by 0.04, and 3000 by
  // the same factor gives 120.
  EXPECT_EQ(vips_image_get_width(thumb), 160);
  EXPECT_EQ(vips_image_get_height(thumb), 120);
  g_object_unref(thumb);

  for (const char* size : {"20", "600"}) {
    r = call(app_, "GET", "/api/documents/thumbnail?size=" + std::string(size) + "&path=" +
                              net::url_encode(photo.string()));
    EXPECT_EQ(r.status, 422) << size;
  }
  const fs::path loose = docs() / "loose.png";
  docs_route_png(loose, 10, 10);
  r = call(app_, "GET", "/api/documents/thumbnail?path=" + net::url_encode(loose.string()));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Path not indexed");
  // This file was neither written nor indexed, yet the answer is 400 and not 404: the extension is
  // checked before the index.
  r = call(app_, "GET", "/api/documents/thumbnail?path=" + net::url_encode((docs() / "a.txt").string()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().at("detail"), "Unsupported extension");

  // Above 100 megapixels the picture is refused from its header, never decoded.
  const fs::path huge = docs() / "huge.png";
  // 20000 by 20000 is 400 megapixels, four times the limit, in a file of well under a hundred
  // bytes.
  docs_route_png_header(huge, 20000, 20000);
  fts::index_file(huge.string(), "", "image");
  r = call(app_, "GET", "/api/documents/thumbnail?path=" + net::url_encode(huge.string()));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json().at("detail"), "Thumbnail failed: image too large");

  const fs::path empty = docs() / "empty.pdf";
  // A catalog with a page tree of zero pages: the document can be opened but has no first page to
  // draw, which must give 422 and not a failed rendering.
  write_file(empty,
             "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
             "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  fts::index_file(empty.string(), "");
  r = call(app_, "GET", "/api/documents/thumbnail?path=" + net::url_encode(empty.string()));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json().at("detail"), "Empty PDF");

  const fs::path svg = docs() / "v.svg";
  // SVG is sent as it is instead of being turned into JPEG. It can contain script, so it needs the
  // policy header that the JPEG above goes without.
  write_file(svg, "<svg xmlns='http://www.w3.org/2000/svg'/>");
  fts::index_file(svg.string(), "", "image");
  r = call(app_, "GET", "/api/documents/thumbnail?path=" + net::url_encode(svg.string()));
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "image/svg+xml");
  expect_guarded(r, true);
}

TEST_F(DocumentRoutes, IndexSearchRescanAndStatus) {
  // The text contains neither "annual" nor "rep", so the hit below has to come from the folder's
  // name, with "rep" matching as the beginning of "Reports".
  write_file(docs() / "Annual Reports" / "q3.txt", "the numbers of the third quarter");
  auto r = call(app_, "POST", "/api/documents/fts/rescan");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"indexed": 1, "total": 1})"));
  r = call(app_, "GET", "/api/documents/fts?q=annual%20rep");
  ASSERT_EQ(r.status, 200);
  // A copy, because `hit` below refers into it and `r` is reassigned before the test ends.
  const auto o = r.json().as_object();
  EXPECT_EQ(o.at("query"), "annual rep");
  EXPECT_EQ(o.at("source"), "fts");
  const auto& hit = o.at("hits").at(0).as_object();
  EXPECT_EQ(hit.at("name"), "q3.txt");
  EXPECT_EQ(hit.at("parent"), (docs() / "Annual Reports").string());
  EXPECT_EQ(hit.at("extension"), ".txt");
  EXPECT_TRUE(o.at("snippets").as_object().contains((docs() / "Annual Reports" / "q3.txt").string()));
  EXPECT_EQ(call(app_, "GET", "/api/documents/fts?q=a").status, 422);
  EXPECT_EQ(call(app_, "GET", "/api/documents/fts?q=ab&limit=101").status, 422);
  r = call(app_, "GET", "/api/documents/index-status");
  EXPECT_EQ(r.json().at("phase"), "scanning");
  EXPECT_EQ(r.json().at("indexed_count"), 1);
}

TEST_F(DocumentRoutes, FileSearchModesCleaningAndTruncation) {
  // Nothing searchable is left of this query, and it is answered before the mode counts: the
  // source reads "system", while the next query under the same settings reads "disabled".
  auto r = call(app_, "GET", "/api/documents/search?q=!!");
  EXPECT_EQ(r.json(), json::parse(R"({"query": "!!", "source": "system", "hits": [], "truncated": false})"));
  r = call(app_, "GET", "/api/documents/search?q=plan%3B");
  EXPECT_EQ(r.json(), json::parse(R"({"query": "plan", "source": "disabled", "hits": [], "truncated": false})"));
  EXPECT_EQ(call(app_, "GET", "/api/documents/search?q=p").status, 422);

  config::settings().FILESYSTEM_MODE = "full";
  std::string listing;
  // Six files for a limit of five: one more than fits is what turns `truncated` on.
  for (int i = 0; i < 6; ++i) {
    const auto p = docs() / ("plan" + std::to_string(i) + ".pdf");
    write_file(p, "x");
    listing += p.string() + "\n";
  }
  int asked_for = 0;
  search::program_runner() = [&](std::vector<std::string> argv, std::chrono::milliseconds)
      -> net::awaitable<search::ProgramRun> {
    // The fourth argument carries the number of results asked of the search program; it is kept
    // here to be checked after the call.
    asked_for = std::stoi(argv.at(3));
    co_return search::ProgramRun{true, false, 0, listing};
  };
  r = call(app_, "GET", "/api/documents/search?q=plan&limit=5");
  // Restored before the first ASSERT, since a failed one returns at once and would leave full mode
  // switched on.
  config::settings().FILESYSTEM_MODE = "restricted";
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(asked_for, 60);  // ten candidates for each of limit + 1 hits
  EXPECT_EQ(r.json().at("hits").as_array().size(), 5u);
  EXPECT_EQ(r.json().at("truncated"), true);
  EXPECT_EQ(r.json().at("source"), "system");
}

TEST_F(DocumentRoutes, UnifiedSearchStreamsEachTierOnce) {
  EXPECT_EQ(call(app_, "GET", "/api/documents/unified-search?q=a").status, 422);
  auto r = call(app_, "GET", "/api/documents/unified-search?q=nothing%20here");
  ASSERT_EQ(r.status, 200);
  // With no match the stream holds the closing event alone; no empty tier is announced.
  EXPECT_EQ(r.body, "event: done\ndata: {\"total\": 0}\n\n");
  EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-cache");
  EXPECT_EQ(r.headers.get("X-Accel-Buffering").value_or(""), "no");

  // The same file from the index and from the system's search is sent once.
  const fs::path a = docs() / "caf\xC3\xA9 menu.txt", b = docs() / "menu b.txt";
  write_file(a, "menu of the day");
  write_file(b, "menu of the week");
  fts::index_file(a.string(), "menu of the day");
  fts::index_file(b.string(), "menu of the week");
  config::settings().FILESYSTEM_MODE = "full";
  search::program_runner() = [&](std::vector<std::string>, std::chrono::milliseconds)
      -> net::awaitable<search::ProgramRun> {
    // The system search reports just `a`, which the index has already found, so a second sending
    // of it would raise the total from 2 to 3.
    co_return search::ProgramRun{true, false, 0, a.string() + "\n"};
  };
  r = call(app_, "GET", "/api/documents/unified-search?q=menu");
  config::settings().FILESYSTEM_MODE = "restricted";
  EXPECT_THAT(r.body, HasSubstr("event: tier\ndata: {\"tier\": \"fts\", \"results\": [{\"path\": "));
  EXPECT_THAT(r.body, HasSubstr("caf\\u00e9 menu.txt"));
  EXPECT_THAT(r.body, Not(HasSubstr("\"tier\": \"semantic\"")));
  EXPECT_THAT(r.body, Not(HasSubstr("\"tier\": \"vision_semantic\"")));
  EXPECT_THAT(r.body, HasSubstr("\"score\": 1.0"));
  EXPECT_TRUE(r.body.ends_with("event: done\ndata: {\"total\": 2}\n\n")) << r.body;
}

}  // namespace
}  // namespace vexo::routers
