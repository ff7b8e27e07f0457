/*
 * Exercises the multipart parser through its public functions, with bodies written out byte for
 * byte. One test checks the content of a well-formed form, one the boundary parameter alone, one a
 * table of bodies that are accepted or refused, and one the two limits. The table compares
 * strings, so that success and failure share a single expectation.
 */
#include "net/multipart.h"

#include <gtest/gtest.h>

namespace net {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// Turns the outcome into text: "ok", or the status and detail of the HttpError. Any other
// exception escapes and fails the test.
std::string status_of(std::string_view type, std::string_view body) {
  try {
    parse_multipart(type, body);
    return "ok";
  } catch (const HttpError& e) {
    return std::to_string(e.status()) + " " + std::string(e.detail().as_string());
  }
}

// Covers a preamble and epilogue, a lower-case header name, a quoted file name holding both \" and
// ';', data containing a near-delimiter, and a part with empty content.
TEST(Multipart, FieldsAndFilesInOrder) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\";c.zip\"\r\n"
      "Content-Type: application/zip\r\n"
      "\r\n"
      "PK\x03\x04\r\n--Xy not a delimiter\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"u\"; filename*=UTF-8''%C3%A9t%C3%A9.zip; "
      "filename=\"ete.zip\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  // `body` is a named string because the parts' data points into it and is read below.
  const auto parts = parse_multipart(kType, body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "note");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[0].data, "hello");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "a \"b\";c.zip");
  EXPECT_EQ(parts[1].content_type, "application/zip");
  EXPECT_EQ(parts[1].data, std::string_view("PK\x03\x04\r\n--Xy not a delimiter"));
  // The decoded filename* wins although a plain filename follows it.
  EXPECT_EQ(parts[2].filename, "\xC3\xA9t\xC3\xA9.zip");
  EXPECT_EQ(parts[2].data, "");
  EXPECT_EQ(find_part(parts, "file"), &parts[1]);
  EXPECT_EQ(find_part(parts, "none"), nullptr);
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  // One character over the limit of 70.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')),
            std::nullopt);
}

TEST(Multipart, MalformedBodiesAre400) {
  const std::string err = "400 There was an error parsing the body";
  // Ends with the CRLF that the next delimiter needs, so appending "--XyZ--" completes the body;
  // used alone, it has no final delimiter.
  const std::string ok_part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string want;
  };
  // Apart from the wrong type, each refused row breaks one rule of the body; the first two rows
  // show that the same helper also reports success, even for a form without parts.
  const Case cases[] = {
      {"well formed", kType, ok_part + "--XyZ--", "ok"},
      {"empty form", kType, "--XyZ--\r\n", "ok"},
      {"not multipart", "application/json", ok_part + "--XyZ--", err},
      {"no delimiter at all", kType, "hello", err},
      {"no final delimiter", kType, ok_part, err},
      {"truncated headers", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"", err},
      {"no disposition", kType, "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--", err},
      {"not form-data", kType,
       "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--", err},
      {"no name", kType, "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--", err},
      {"unclosed quote", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--", err},
      {"header without colon", kType, "--XyZ\r\nbroken\r\n\r\nv\r\n--XyZ--", err},
      {"garbage after delimiter", kType, "--XyZjunk\r\n", err},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.type, c.body), c.want) << c.name;
}

TEST(Multipart, LimitsOnPartsAndHeaders) {
  std::string body;
  for (int i = 0; i < 3; ++i)
    body +=
        "--XyZ\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  body += "--XyZ--";
  // Three parts pass a limit of three and fail a limit of two, which pins the boundary.
  EXPECT_EQ(parse_multipart(kType, body, {.max_parts = 3}).size(), 3u);
  EXPECT_THROW(parse_multipart(kType, body, {.max_parts = 2}), HttpError);
  // The part limit is ample here, so only the header limit can throw: each part's header line is
  // 41 bytes against 10.
  EXPECT_THROW(parse_multipart(kType, body, {.max_parts = 8, .max_part_header_bytes = 10}),
               HttpError);
}

}  // namespace
}  // namespace net
