/*
 * Table-driven checks of the URL helpers and of SseParser. The URL tests compare exact output
 * strings. The parser tests run each stream whole, byte by byte and cut in two at every position,
 * collecting the events as Ev values, so the state kept between feed() calls is tried at each
 * boundary. A last test checks at which call an event comes out.
 */
#include "net/client.h"
#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// Text outside ASCII is escaped byte by byte in UTF-8, so "é" gives two escapes. The NUL case
// states its length, 3, because a view made from the bare literal would end at the NUL.
TEST(UrlEncode, Values) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a&b=c", "a%26b%3Dc"},
      {"a/b", "a%2Fb"},
      {"?#[]@!$'()*+,;%", "%3F%23%5B%5D%40%21%24%27%28%29%2A%2B%2C%3B%25"},
      {"é", "%C3%A9"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {std::string_view("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

// Items keep their order, a repeated key is written each time, and an empty value keeps its "=".
TEST(UrlEncode, Queries) {
  struct Case {
    QueryItems items;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a", "1"}, {"b", "x y"}}, "a=1&b=x%20y"},
      {{{"q", "a&b=c/d"}}, "q=a%26b%3Dc%2Fd"},
      {{{"k é", ""}}, "k%20%C3%A9="},
      {{{"x", "1"}, {"x", "2"}}, "x=1&x=2"},
      {{{"select", "*,items(id)"}}, "select=%2A%2Citems%28id%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query(c.items), c.out) << c.out;
}

// Only the added items are escaped. The bases cover each separator choice: no "?", an existing
// query, and a trailing "?" or "&" that needs nothing more.
TEST(UrlEncode, WithQuery) {
  struct Case {
    std::string_view base;
    QueryItems items;
    std::string out;
  };
  const Case cases[] = {
      {"http://h/p", {}, "http://h/p"},
      {"http://h/p?x=1", {}, "http://h/p?x=1"},
      {"http://h/p", {{"a", "1 2"}}, "http://h/p?a=1%202"},
      {"http://h/p?x=1", {{"a", "/"}}, "http://h/p?x=1&a=%2F"},
      {"http://h/p?", {{"a", "1"}}, "http://h/p?a=1"},
      {"http://h/p?x=1&", {{"a", "1"}}, "http://h/p?x=1&a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_query(c.base, c.items), c.out) << c.out;
}

// An empty side returns the other untouched, so "" with "/p" keeps its slash. Slashes are trimmed
// only where the two meet: the one ending "v1/x/" stays.
TEST(UrlEncode, JoinUrl) {
  struct Case {
    std::string_view base, path, out;
  };
  const Case cases[] = {
      {"http://h", "p", "http://h/p"},         {"http://h/", "/p", "http://h/p"},
      {"http://h//", "//p/q", "http://h/p/q"}, {"http://h/api/", "v1/x/", "http://h/api/v1/x/"},
      {"http://h/api", "", "http://h/api"},    {"", "/p", "/p"},
      {"http://h/api", "/", "http://h/api/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_url(c.base, c.path), c.out) << c.base << " + " << c.path;
}

// ---------------------------------------------------------------------------------------------

struct Ev {
  // The expected events in the tables below are written in this order.
  std::string event, data, id;
  bool operator==(const Ev&) const = default;
};

// Lets gtest print the fields when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{event=" << e.event << " data=" << e.data << " id=" << e.id << "}";
}

// Feeds one piece and returns `into` with the new events appended; passing the result back in
// gathers the events of several pieces.
std::vector<Ev> collect(SseParser& p, std::string_view piece, std::vector<Ev> into = {}) {
  for (auto& e : p.feed(piece)) into.push_back({e.event, e.data, e.id});
  return into;
}

// The same events must come out however the stream is cut, and an event with no blank line after
// it must not come out at all.
TEST(SseParser, StreamsSplitAnywhere) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<Ev> events;
  };
  // The NUL case needs its length of 17 bytes, 8 for the id line and 9 for the rest. The
  // byte-order mark is a literal of its own because the "d" of "data" would otherwise be read as
  // part of the last hex escape.
  const std::vector<Case> cases = {
      {"single", "data: hello\n\n", {{"", "hello", ""}}},
      {"event and id", "event: update\nid: 7\ndata: x\n\n", {{"update", "x", "7"}}},
      {"multi-line data", "data: a\ndata: b\n\n", {{"", "a\nb", ""}}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", ""}, {"", "b", ""}}},
      {"CR only", "data: a\r\rdata: b\r\r", {{"", "a", ""}, {"", "b", ""}}},
      {"mixed endings", "data: a\r\ndata: b\rdata: c\n\r\n", {{"", "a\nb\nc", ""}}},
      {"comments", ": ping\n\n:x\ndata: x\n\n", {{"", "x", ""}}},
      {"no space after colon", "data:x\n\ndata:  y\n\n", {{"", "x", ""}, {"", " y", ""}}},
      {"field without colon", "data\n\n", {{"", "", ""}}},
      {"empty data line", "data:\n\n", {{"", "", ""}}},
      {"id carries over", "id: 1\ndata: a\n\ndata: b\n\n", {{"", "a", "1"}, {"", "b", "1"}}},
      {"id cleared", "id: 1\ndata: a\n\nid\ndata: b\n\n", {{"", "a", "1"}, {"", "b", ""}}},
      {"id with NUL ignored", std::string("id: a\0b\ndata: x\n\n", 17), {{"", "x", ""}}},
      {"event type resets", "event: e\ndata: a\n\ndata: b\n\n", {{"e", "a", ""}, {"", "b", ""}}},
      {"event without data", "event: e\n\ndata: b\n\n", {{"", "b", ""}}},
      {"unfinished event", "data: a\n\ndata: b\n", {{"", "a", ""}}},
      {"unknown fields, retry", "retry: 10\nfoo: bar\nDATA: no\ndata: a\n\n", {{"", "a", ""}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"colons in value", "data: {\"a\":\"b: c\"}\n\n", {{"", "{\"a\":\"b: c\"}", ""}}},
      {"nothing", "", {}},
      {"blank lines only", "\n\n\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SseParser p;
      EXPECT_EQ(collect(p, c.stream), c.events) << "whole";
    }
    {
      SseParser p;
      std::vector<Ev> got;
      // Each view points at the loop variable and is good for one call only, so this also relies
      // on the parser copying what it keeps.
      for (char ch : c.stream) got = collect(p, std::string_view(&ch, 1), std::move(got));
      EXPECT_EQ(got, c.events) << "byte by byte";
    }
    // Both ends are included, so one piece is empty at i = 0 and at i = size; an empty piece must
    // leave the parser's state as it was.
    for (std::size_t i = 0; i <= c.stream.size(); ++i) {
      SseParser p;
      auto got = collect(p, std::string_view(c.stream).substr(0, i));
      got = collect(p, std::string_view(c.stream).substr(i), std::move(got));
      EXPECT_EQ(got, c.events) << "split at " << i;
    }
  }
}

// "one" comes out of the call whose first byte completes the blank line, while "data: tw" from
// that same chunk waits until "o\n" finishes its line.
TEST(SseParser, YieldsEachEventAsSoonAsItEnds) {
  SseParser p;
  EXPECT_TRUE(p.feed("data: one\n").empty());
  auto first = p.feed("\ndata: tw");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data, "one");
  EXPECT_TRUE(p.feed("o\n").empty());
  auto second = p.feed("\n");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data, "two");
}

}  // namespace
}  // namespace net
