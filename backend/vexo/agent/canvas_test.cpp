/*
 * Checks the canvas from the pure functions up to real files: stems, the marker's bytes, the
 * deck's markup, then saving into a temporary documents folder, with several threads competing for
 * one name. The file tests share a fixture that installs settings pointing into that folder, since
 * saving reads its target from the global settings. The last part checks the agent's time
 * information under a time zone set for the test.
 */
#include "vexo/agent/canvas.h"

#include <stdlib.h>
#include <time.h>

#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vexo/agent/agent_context.h"
#include "vexo/agent/agent_protocol.h"
#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// Each test gets its own temporary folder, so the numbered names that one test expects do not
// depend on files another has written.
class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::install_test_settings(dir_.path() / "data"); }
  fs::path documents() const { return config::settings().DOCUMENTS_DIR; }

  test_support::TempDir dir_;
};

// Builds an open slides canvas titled "Deck"; its saved files are therefore named Deck.html,
// Deck_1.html and so on.
CanvasState deck(std::vector<CanvasSlide> slides) {
  CanvasState s;
  s.is_open = true;
  s.canvas_type = "slides";
  s.title = "Deck";
  s.slides = std::move(slides);
  return s;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The cases cover dropped punctuation, the fallback name, trimming, several scripts, path
// characters and the length limit. In "Q3 plan: revenue/costs" the colon and slash vanish without
// a substitute, so "revenue" and "costs" run together.
TEST(CanvasStem, KeepsWordCharactersOfAnyScriptAndJoinsWordsWithUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q3 plan: revenue/costs", "Q3_plan_revenuecosts"},
      {"!!! ??? ...", "canvas"},
      {"", "canvas"},
      {"  Été à Zürich  ", "Été_à_Zürich"},
      {"Отчёт 2026", "Отчёт_2026"},
      {"東京 計画", "東京_計画"},
      {"a-b_c", "a-b_c"},
      {"../../etc/passwd", "etcpasswd"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& [title, stem] : cases) EXPECT_EQ(canvas_file_stem(title), stem) << title;
  // 80 code points, not bytes.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\xC3\xA9";
  // 90 letters of two bytes each are cut to 80 letters, which is 160 bytes.
  EXPECT_EQ(canvas_file_stem(accents), accents.substr(0, 160));
}

TEST(CanvasMarker, IsCompactAsciiJsonBetweenTheSigns) {
  CanvasState s;
  s.is_open = true;
  // The title contains the closing sign itself, which must not appear raw inside the body or a
  // reader would end the marker too early.
  s.title = "Caf\xC3\xA9 \xF0\x9F\x8E\xA8";
  s.slides.push_back({"T", "<p>x</p>", "split"});
  const std::string marker = s.to_marker();
  const std::string open = "\n\xF0\x9F\x8E\xA8" "CANVAS:";
  ASSERT_TRUE(marker.starts_with(open)) << marker;
  ASSERT_TRUE(marker.ends_with("\xF0\x9F\x8E\xA8"));
  // The 4 is the length in bytes of the closing sign in UTF-8.
  const std::string body = marker.substr(open.size(), marker.size() - open.size() - 4);
  // The expected text fixes the key order as well. "é" becomes one escape, while the sign lies
  // beyond U+FFFF and becomes a surrogate pair of two.
  EXPECT_EQ(body,
            R"({"is_open":true,"type":"html","title":"Caf\u00e9 \ud83c\udfa8","content":"",)"
            R"("slides":[{"title":"T","content":"<p>x</p>","layout":"split"}],"current_slide":0})");
  for (const char c : body) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  // Neither string occurs in the data above, so a hit could only come from spacing between JSON
  // tokens.
  EXPECT_EQ(body.find(", "), std::string::npos);
  EXPECT_EQ(body.find(": "), std::string::npos);
}

// Four slides cover the three known layouts and an unknown one, which must get the same style as
// "default". The first pairs a title that looks like markup with content that is markup, to show
// that only the title is escaped.
TEST(CanvasDeck, EscapesTitlesKeepsContentMarkupAndNumbersTheSlides) {
  const CanvasState s = deck({{"<b>", "<ul><li>one</li></ul>", "default"},
                              {"Two", "<p>two</p>", "centered"},
                              {"Three", "<p>3</p>", "split"},
                              {"Four", "", "weird"}});
  const std::string html = slide_deck_html(s);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Deck</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>&lt;b&gt;</h1>\n<ul><li>one</li></ul>"), std::string::npos);
  EXPECT_EQ(html.find("<h1><b>"), std::string::npos);
  EXPECT_EQ(count(html, "<div class=\"slide\""), 4u);
  EXPECT_NE(html.find("<div class=\"slide\" data-index=\"0\" style=\"text-align: left;\">"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"slide\" data-index=\"1\" style=\"display: flex; flex-direction: "
                      "column; align-items: center; justify-content: center; text-align: center;\">"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"slide\" data-index=\"2\" style=\"display: grid; "
                      "grid-template-columns: 1fr 1fr; gap: 2rem;\">"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"slide\" data-index=\"3\" style=\"text-align: left;\">"), std::string::npos);
  EXPECT_NE(html.find("<span id=\"counter\">1/4</span>"), std::string::npos);
  EXPECT_NE(html.find("<button id=\"prev\">"), std::string::npos);
  EXPECT_NE(html.find("<button id=\"next\">"), std::string::npos);
  // A single style and a single script element also show that nothing is repeated for each slide.
  EXPECT_EQ(count(html, "<style>"), 1u);
  EXPECT_EQ(count(html, "<script>"), 1u);

  // Quotes and the ampersand are escaped in a heading, and the document title takes the same path,
  // so a script tag in it stays text.
  CanvasState quoted = deck({{"\"a\" & 'b'", "", "default"}});
  quoted.title = "<script>";
  const std::string q = slide_deck_html(quoted);
  EXPECT_NE(q.find("<h1>&quot;a&quot; &amp; &#x27;b&#x27;</h1>"), std::string::npos);
  EXPECT_NE(q.find("<title>&lt;script&gt;</title>"), std::string::npos);
}

// A title of punctuation alone leaves an empty stem, so the fallback name is used. The second save
// of the same state gets a new number instead of replacing the first file.
TEST_F(CanvasTest, APunctuationTitleSavesAsCanvasThenCanvas1) {
  CanvasState s;
  s.is_open = true;
  s.title = "?!";
  s.content = "<h1>x</h1>";
  EXPECT_EQ(s.save_to_file(), documents() / "canvas.html");
  EXPECT_EQ(s.save_to_file(), documents() / "canvas_1.html");
  EXPECT_EQ(read_file(documents() / "canvas_1.html"), "<h1>x</h1>");
  // The slides folder is created only when a deck is written.
  EXPECT_FALSE(fs::exists(documents() / "slides"));
}

TEST_F(CanvasTest, WhatACanvasSavesDependsOnItsTypeContentAndSlides) {
  CanvasState empty_slides = deck({});
  EXPECT_FALSE(empty_slides.save_to_file().has_value());
  CanvasState closed_html;
  EXPECT_FALSE(closed_html.save_to_file().has_value());
  // A canvas with nothing to save returns before the writer runs, so not even the documents folder
  // is created.
  EXPECT_FALSE(fs::exists(documents()));

  // An html canvas without content but with slides is saved as a deck.
  CanvasState html_with_slides = deck({{"One", "<p>1</p>", "default"}});
  html_with_slides.canvas_type = "html";
  const auto path = html_with_slides.save_to_file();
  EXPECT_EQ(path, documents() / "slides" / "Deck.html");
  EXPECT_NE(read_file(*path).find("<span id=\"counter\">1/1</span>"), std::string::npos);

  // A slides canvas with content saves the deck, not the content.
  CanvasState slides_with_content = deck({{"One", "<p>1</p>", "default"}});
  slides_with_content.content = "<p>page</p>";
  // The name Deck.html was taken by the save above, so the number also proves that this one went
  // to the slides folder and not to the documents folder.
  EXPECT_EQ(slides_with_content.save_to_file(), documents() / "slides" / "Deck_1.html");
}

TEST_F(CanvasTest, AFileInTheWayIsNeverOverwrittenAndAFailureGivesNothing) {
  // Both the plain name and the first numbered one are taken, so the writer has to go past two
  // files and settles on _2.
  test_support::write_file(documents() / "Report.html", "earlier");
  test_support::write_file(documents() / "Report_1.html", "earlier 1");
  CanvasState s;
  s.title = "Report";
  s.content = "<p>new</p>";
  EXPECT_EQ(s.save_to_file(), documents() / "Report_2.html");
  EXPECT_EQ(read_file(documents() / "Report.html"), "earlier");
  EXPECT_EQ(read_file(documents() / "Report_1.html"), "earlier 1");

  // The documents folder is a file: nothing is written, the failure is logged.
  const fs::path docs = documents();
  // With a regular file in place of the folder, create_directories throws. save_to_file catches
  // that, logs it and returns nothing, so the caller sees no exception.
  fs::remove_all(docs);
  test_support::write_file(docs, "not a folder");
  test_support::LogCapture logs;
  EXPECT_FALSE(s.save_to_file().has_value());
  EXPECT_TRUE(logs.contains("Failed to save html canvas: ")) << logs.text();
}

// Eight threads save different pages under one title. Exclusive creation must give each a name of
// its own, and the distinct contents show that no page was lost or overwritten.
TEST_F(CanvasTest, SavesOfOneStemAtOnceGiveOneFileEach) {
  constexpr int kSavers = 8;
  // Holds the threads until all eight have built their state, so that the saves overlap as much as
  // possible.
  std::latch start(kSavers);
  std::vector<std::optional<fs::path>> paths(kSavers);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      CanvasState s;
      s.title = "Same";
      s.content = "page " + std::to_string(i);
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock; they are read after the joins.
      paths[i] = s.save_to_file();
    });
  }
  for (auto& t : savers) t.join();
  std::set<fs::path> distinct;
  std::set<std::string> contents;
  for (const auto& p : paths) {
    ASSERT_TRUE(p);
    distinct.insert(*p);
    contents.insert(read_file(*p));
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSavers));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kSavers));
  EXPECT_TRUE(distinct.contains(documents() / "Same.html"));
  // A saver moves to the next number only when a name is taken, so eight files use the plain name
  // and _1 to _7 without a gap.
  EXPECT_TRUE(distinct.contains(documents() / "Same_7.html"));
}

TEST(CanvasState, AContextKeepsOneStateAndNoContextGetsAFreshOne) {
  AgentContext ctx;
  auto a = get_canvas_state(&ctx);
  a->title = "kept";
  // Compares the pointers, not the contents: the second call must return the very same object.
  EXPECT_EQ(get_canvas_state(&ctx), a);
  EXPECT_FALSE(a->is_open);
  auto loose = get_canvas_state(nullptr);
  EXPECT_NE(loose, a);
  EXPECT_EQ(get_canvas_state(nullptr)->title, "");
}

// The local zone as the C library reads TZ, restored afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The value is copied at once because setenv may invalidate the pointer that getenv returned.
    // An unset variable stays an empty optional, so the destructor can remove it again instead of
    // setting it to "".
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps the zone it has read, so it must be told to read the restored variable;
    // otherwise later tests would run in this one's zone.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// One winter and one summer instant under the same zone show that the offset belongs to the
// instant asked about and not to the moment the test runs.
TEST(AgentTime, TheZoneAndOffsetComeFromTheLocalZoneAtThatInstant) {
  LocalZone paris("Europe/Paris");
  using namespace std::chrono;
  // sys_days counts in UTC, so this is 12:30 UTC and 13:30 in Paris, one hour ahead in winter.
  const auto winter = sys_days{2026y / January / 15} + 12h + 30min;
  const auto w = agent_protocol::time_info(winter);
  EXPECT_EQ(w.at("utc").as_string(), "2026-01-15T12:30:00+00:00");
  EXPECT_EQ(w.at("local").as_string(), "2026-01-15T13:30:00+01:00");
  EXPECT_EQ(w.at("timezone").as_string(), "CET");
  EXPECT_EQ(w.at("timezone_offset").as_string(), "+0100");
  // In July daylight saving time applies, so both the abbreviation and the offset change, to two
  // hours.
  const auto summer = agent_protocol::time_info(sys_days{2026y / July / 1} + 8h);
  EXPECT_EQ(summer.at("timezone").as_string(), "CEST");
  EXPECT_EQ(summer.at("timezone_offset").as_string(), "+0200");
}

}  // namespace
}  // namespace vexo
