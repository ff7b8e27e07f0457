// The indexer over real files: kinds and exclusions, extraction by kind, the throttled scan,
// the progress record, and the watcher keeping the index current (real inotify).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <zip.h>

#include "testing/run_io.h"
#include "testing/stepped_time.h"
#include "vexo/search/extract.h"
#include "vexo/search/kinds.h"
#include "vexo/search/test_support.h"

namespace vexo::search {
namespace {

namespace fts = database::fts;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using test_support::fresh_index;
using test_support::put;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Reads the index's own table, so a file whose extraction failed shows up here too if it has a
// row.
std::vector<std::string> indexed_paths() {
  std::vector<std::string> out;
  fts::with_reader([&](database::Database& db) {
    auto q = db.prepare("SELECT path FROM document_index_meta ORDER BY path");
    while (q.step()) out.push_back(q.column_text(0));
  });
  return out;
}

// A zip archive of the given parts (a Word document, or anything else).
void write_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // ASSERT macros return from the function they stand in, which is why this helper is void and
  // hands its result back as a file on disk.
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : parts) {
    // The last argument 0 tells libzip not to free the buffer. It isn't copied either: the bytes
    // are read when zip_close writes the archive, so `parts` must live until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string docx_xml(const std::string& body) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
         "wordprocessingml/2006/main\"><w:body>" + body + "</w:body></w:document>";
}

// A PDF of `pages` blank pages (the byte offsets of its table are not needed by MuPDF).
std::string blank_pdf(int pages) {
  // Objects 1 and 2 are the catalog and the page tree, so pages are numbered from 3. Two pages
  // give the kids "3 0 R 4 0 R " and a count of 2.
  std::string kids, objs;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objs += std::to_string(3 + i) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >> endobj\n";
  }
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [" +
         kids + "] /Count " + std::to_string(pages) + " >> endobj\n" + objs +
         "trailer << /Root 1 0 R >>\n%%EOF\n";
}

TEST(IndexKinds, ListsExclusionsAndContentTypes) {
  // The sizes are pinned so that an entry added or dropped by accident shows up here; a deliberate
  // change to a list must change its number too.
  EXPECT_EQ(document_kinds().size(), 17u);
  EXPECT_EQ(image_kinds().size(), 11u);
  EXPECT_EQ(video_kinds().size(), 6u);
  EXPECT_EQ(audio_kinds().size(), 6u);
  EXPECT_EQ(plain_text_kinds().size(), 14u);
  EXPECT_EQ(excluded_names().size(), 23u);
  EXPECT_EQ(content_type_for_ext(".heic"), "image");
  EXPECT_EQ(content_type_for_ext(".flac"), "audio");
  EXPECT_EQ(content_type_for_ext(".mkv"), "video");
  EXPECT_EQ(content_type_for_ext(".log"), "document");
  // The root itself lies below .local, an excluded name. The first check passes all the same,
  // because folders are judged relative to the root; its upper-case .MD also shows that case is
  // ignored.
  const fs::path root = "/home/u/.local/share/app/workspace";
  EXPECT_TRUE(should_index(root / "notes" / "a.MD", root));
  EXPECT_FALSE(should_index(root / ".secret.txt", root));
  EXPECT_FALSE(should_index(root / "node_modules" / "x" / "a.txt", root));
  EXPECT_FALSE(should_index(root / "p" / ".git" / "a.txt", root));
  EXPECT_FALSE(should_index(root / "p" / ".hidden" / "a.txt", root));
  EXPECT_FALSE(should_index(root / "program.exe", root));
  EXPECT_FALSE(should_index("/elsewhere/a.txt", root));
}

TEST(IndexExtract, TextByKind) {
  halvo::testing::TempDir dir;
  // The two bytes of the accented letter are valid UTF-8 and stay. A lone FF never is, and comes
  // out as the replacement character, EF BF BD.
  const auto txt = put(dir.path() / "a.txt", std::string("caf\xC3\xA9 \xFF end"));
  EXPECT_EQ(extract_text(txt), "caf\xC3\xA9 \xEF\xBF\xBD end");
  // One byte per character, so size() can be compared with a limit counted in characters.
  const auto big = put(dir.path() / "big.log", std::string(60'000, 'x'));
  EXPECT_EQ(extract_text(big)->size(), kMaxContentChars);
  // An archive with just the document part is enough here. Its body holds a paragraph, a paragraph
  // with a single space, a table and a last paragraph; the expected text has neither the space nor
  // the table's "cell".
  const auto docx = dir.path() / "r.docx";
  write_zip(docx, {{"word/document.xml",
                    docx_xml("<w:p><w:r><w:t>First</w:t></w:r></w:p><w:p><w:r><w:t> </w:t></w:r>"
                             "</w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p>"
                             "</w:tc></w:tr></w:tbl><w:p><w:r><w:t>Second</w:t></w:r></w:p>")}});
  EXPECT_EQ(extract_text(docx), "First\n\nSecond");
  const auto pdf = put(dir.path() / "blank.pdf", blank_pdf(2));
  EXPECT_EQ(extract_text(pdf), "");
  // An empty string and nullopt mean different things: a song or a blank PDF has no text to give
  // but is no failure, while the broken, old-format and missing files below yield nullopt.
  EXPECT_EQ(extract_text(put(dir.path() / "song.mp3", "ID3")), "");
  EXPECT_EQ(extract_text(put(dir.path() / "bad.docx", "not a zip")), std::nullopt);
  EXPECT_EQ(extract_text(put(dir.path() / "old.xls", "\xD0\xCF\x11\xE0")), std::nullopt);
  EXPECT_EQ(extract_text(dir.path() / "missing.txt"), std::nullopt);
}

class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override { s = &fresh_index(); }
  // Stops whatever the test left running, so that no indexer or watcher goes on into the next
  // test's fresh index.
  void TearDown() override { run_io(stop_indexer()); }
  config::Settings* s = nullptr;
};

// Four files qualify and four are turned away: a dot file, one in node_modules, one below .git and
// an unknown extension. Of the four that qualify, two can be read and two fail.
TEST_F(IndexerTest, ScanIndexesStaleFilesSkipsExcludedAndRecordsFailures) {
  const fs::path docs = s->DOCUMENTS_DIR, ws = s->WORKSPACE_DIR;
  const auto kept = put(docs / "notes" / "plan.md", "quarterly plan");
  const auto pdf = put(docs / "blank.pdf", blank_pdf(1));
  const auto bad = put(docs / "broken.docx", "not a zip");
  const auto xls = put(ws / "old.xls", "\xD0\xCF\x11\xE0");
  put(docs / ".dotfile.txt", "x");
  put(docs / "node_modules" / "m.txt", "x");
  put(ws / "proj" / ".git" / "HEAD.txt", "x");
  put(ws / "tool.exe", "x");
  // The workspace itself lies below ~/.local in many homes: only folders below it count.
  EXPECT_TRUE(should_index(ws / "a.txt", ws));

  // Counts plan.md and the blank PDF, whose empty text is still a success. The two failures go to
  // failed_count instead.
  EXPECT_EQ(run_io(initial_scan()), 2);
  // The failed files have rows as well, and the second scan below leaves them alone.
  EXPECT_THAT(indexed_paths(), UnorderedElementsAre(kept.string(), pdf.string(), bad.string(),
                                                    xls.string()));
  auto snap = indexer_state().snapshot();
  EXPECT_EQ(snap.at("indexed_count"), 2);
  EXPECT_EQ(snap.at("failed_count"), 2);
  // end_phase() clears the numbers but not the name, so a scan run by itself ends in "scanning";
  // go_idle() is what sets "watching".
  EXPECT_EQ(snap.at("phase"), "scanning");
  EXPECT_EQ(snap.at("total"), 0);
  EXPECT_EQ(fts::read_content(pdf.string()), "");

  // Nothing changed: nothing is extracted again, the failed files included.
  EXPECT_EQ(run_io(initial_scan()), 0);
  // The tallies add up across scans, so trying the two bad files again would have made this 4.
  EXPECT_EQ(indexer_state().snapshot().at("failed_count"), 2);
  // A changed file is.
  put(kept, "quarterly plan, second draft");
  // Moves the time on by two whole seconds, so that the change shows however close together the
  // two writes fell.
  fs::last_write_time(kept, fs::last_write_time(kept) + std::chrono::seconds(2));
  EXPECT_EQ(run_io(initial_scan()), 1);
  EXPECT_EQ(fts::read_content(kept.string()), "quarterly plan, second draft");
}

TEST_F(IndexerTest, TheScanIndexesFiveFilesASecond) {
  for (int i = 0; i < 6; ++i) put(s->DOCUMENTS_DIR / ("f" + std::to_string(i) + ".txt"), "x");
  // Takes the place of the indexer's sleep, so the test decides when time passes and the pause can
  // be checked without waiting for it.
  halvo::testing::SteppedTime time(indexer_timings().sleep);
  // Spawned with a future rather than run to its end, because the test has to move the time on
  // while the scan is paused.
  auto done = boost::asio::co_spawn(net::io(), initial_scan(), boost::asio::use_future);
  // Runs the loop until the scan asks to sleep. By then five of the six files are indexed, and one
  // pause of a whole second has begun.
  ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); }));
  EXPECT_EQ(indexer_state().snapshot().at("indexed_count"), 5);
  EXPECT_THAT(time.begun(), ElementsAre(std::chrono::seconds(1)));
  // A fifth of a second would be enough for the sixth file if the files were spaced evenly. They
  // go in bursts of five, so the count must stay at 5.
  time.advance(std::chrono::milliseconds(200));
  // The condition is never true, so the loop runs for the full 20 ms and a file indexed too early
  // would have its chance to appear.
  run_io_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(indexer_state().snapshot().at("indexed_count"), 5);
  // 200 + 800 ms make up the full second, and the sixth file may follow.
  time.advance(std::chrono::milliseconds(800));
  // A wait of zero seconds just asks whether the result is there; blocking on the future would
  // stop the thread that has to run the loop.
  ASSERT_TRUE(run_io_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(done.get(), 6);
}

TEST_F(IndexerTest, StartUpRunThenRescanAndOneRunAtATime) {
  put(s->DOCUMENTS_DIR / "a.txt", "alpha");
  indexer_timings().index_rate = 0;
  start_indexer();
  start_indexer();  // the run is going: nothing more starts
  ASSERT_TRUE(indexer_running());
  ASSERT_TRUE(run_io_until([] { return !indexer_running(); }));
  // A run begun by start_indexer() ends in "watching", unlike the bare rescan further down, which
  // ends in "scanning".
  EXPECT_EQ(indexer_state().snapshot().at("phase"), "watching");
  EXPECT_TRUE(watcher_running());
  EXPECT_EQ(indexer_state().snapshot().at("indexed_count"), 1);

  run_io(stop_indexer());  // the watcher would index the next file itself
  put(s->WORKSPACE_DIR / "b.txt", "beta");
  // Just b.txt is counted: a.txt was indexed by the first run and has not changed.
  EXPECT_EQ(run_io(rescan()), 1);
  const auto snap = indexer_state().snapshot();
  EXPECT_EQ(snap.at("phase"), "scanning");
  EXPECT_EQ(snap.at("total"), 0);
  EXPECT_EQ(snap.at("done"), 0);
  EXPECT_TRUE(snap.at("started_at").is_double());
  // boost::json::object keeps the order of insertion, so the keys come out as snapshot() assigns
  // them. ElementsAre makes that order part of the test.
  std::vector<std::string> keys;
  for (const auto& kv : snap) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("phase", "started_at", "phase_started_at", "total", "done",
                                "current_file", "last_completed", "indexed_count",
                                "described_count", "failed_count"));

  // A file whose modification time moved is indexed again; the unchanged one is not.
  const auto a = s->DOCUMENTS_DIR / "a.txt";
  put(a, "alpha again");
  std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + std::chrono::seconds(5));
  EXPECT_EQ(run_io(rescan()), 1);
  // The rescan before has recorded the new modification time, so the same file is not taken twice.
  EXPECT_EQ(run_io(rescan()), 0);
}

TEST_F(IndexerTest, TheWatcherKeepsTheIndexCurrent) {
  const fs::path docs = s->DOCUMENTS_DIR;
  const auto doomed = put(docs / "doomed.txt", "doomed words");
  indexer_timings().index_rate = 0;
  start_indexer();
  ASSERT_TRUE(run_io_until([] { return !indexer_running(); }));
  ASSERT_TRUE(watcher_running());
  {
    // Puts an embedding row in by hand, under the index's write lock, so that the test can see the
    // deletion clear this table as well as the text.
    std::lock_guard lock(fts::db_write_lock());
    fts::writer()
        .prepare("INSERT INTO document_embeddings VALUES (?, x'0000803f', 1, 'm', 't')")
        .bind(1, doomed.string())
        .run();
  }
  // True when the word has exactly one hit and it is at `p`. After a rename this also proves that
  // the old path is gone, since a leftover row would make two hits. The values are captured by
  // copy because the returned check outlives this call.
  const auto searchable = [](const char* word, const fs::path& p) {
    return [word, p] {
      const auto hits = fts::search_fts(word);
      return hits.size() == 1 && hits[0].path == p.string();
    };
  };
  const auto none = [](const char* word) { return [word] { return fts::search_fts(word).empty(); }; };

  fs::remove(doomed);
  ASSERT_TRUE(run_io_until(none("doomed")));
  database::Database db = database::Database::open(s->DATA_DIR / "vexo-fts.db");
  // Asked once, with no waiting: the embedding must be gone by the time the words can no longer be
  // found.
  auto embeddings = db.prepare("SELECT count(*) FROM document_embeddings");
  ASSERT_TRUE(embeddings.step());
  EXPECT_EQ(embeddings.column_int(0), 0);

  // Two quick saves leave the last content.
  put(docs / "draft.txt", "first words");
  put(docs / "draft.txt", "second words");
  ASSERT_TRUE(run_io_until(searchable("second", docs / "draft.txt")));
  ASSERT_TRUE(run_io_until(none("first")));

  // A rename, and a save through a temporary file renamed over the target.
  fs::rename(docs / "draft.txt", docs / "renamed.txt");
  ASSERT_TRUE(run_io_until(searchable("second", docs / "renamed.txt")));
  // The temporary name begins with a point, which should_index refuses, so the new content enters
  // the index through the rename alone.
  put(docs / ".renamed.txt.tmp", "replaced words");
  fs::rename(docs / ".renamed.txt.tmp", docs / "renamed.txt");
  ASSERT_TRUE(run_io_until(searchable("replaced", docs / "renamed.txt")));
  // One row is left after all the steps so far: the deleted file, the old name and the temporary
  // name have left none.
  EXPECT_THAT(indexed_paths(), ElementsAre((docs / "renamed.txt").string()));

  // A new sub-folder's file, and the folder moved away.
  fs::create_directories(docs / "new" / "deeper");
  // The file may be written before the watcher has reached "deeper". It is found either way,
  // because a new folder's files are reported when its watch is set.
  put(docs / "new" / "deeper" / "inner.md", "nested words");
  ASSERT_TRUE(run_io_until(searchable("nested", docs / "new" / "deeper" / "inner.md")));
  // The watcher reports the move once, for "new" itself, so the index has to drop inner.md, two
  // levels down, from that single report.
  fs::rename(docs / "new", s->DATA_DIR / "moved-away");
  ASSERT_TRUE(run_io_until(none("nested")));
}

}  // namespace
}  // namespace vexo::search
