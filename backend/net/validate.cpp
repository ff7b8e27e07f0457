/*
 * Checks JSON bodies and query parameters against declared types, converts them, and reports what
 * does not fit as a 422 HttpError. Body text goes through parse_json_body, whose parser feeds its
 * events to BodyHandler; validate_object then walks the schema, coerces a copy of each present
 * value, checks its bounds and stores it in the result. The coerce functions either convert the
 * value in place or return a Problem and leave it as it was. Field problems are gathered and
 * thrown together, while a parse error or a bad query parameter is thrown at once. Bodies and
 * query parameters share parse_int_text and bool_from_text, so both accept the same spellings.
 */
#include "net/validate.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include "text/text.h"

namespace net {

namespace {

// The constant part of an error entry. It holds bare pointers, so the texts must outlive each
// copy; the constants below point at string literals.
struct Problem {
  const char* type;
  const char* msg;
};

constexpr Problem kIntType{"int_type", "Input should be a valid integer"};
constexpr Problem kIntParsing{
    "int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
// Also the answer for a JSON number at or below -2^63 that is still a double when coerce_int sees
// it.
constexpr Problem kIntSize{"int_parsing_size",
                           "Unable to parse input string as an integer, exceeded maximum size"};
constexpr Problem kIntFromFloat{
    "int_from_float", "Input should be a valid integer, got a number with a fractional part"};
constexpr Problem kFloatType{"float_type", "Input should be a valid number"};
constexpr Problem kFloatParsing{
    "float_parsing", "Input should be a valid number, unable to parse string as a number"};
constexpr Problem kFinite{"finite_number", "Input should be a finite number"};
constexpr Problem kBoolType{"bool_type", "Input should be a valid boolean"};
constexpr Problem kBoolParsing{"bool_parsing",
                               "Input should be a valid boolean, unable to interpret input"};
constexpr Problem kStringType{"string_type", "Input should be a valid string"};
constexpr Problem kDictType{"dict_type", "Input should be a valid dictionary"};
constexpr Problem kListType{"list_type", "Input should be a valid list"};

// Callers pass the value as it arrived, before coercion, so that the client sees its own input
// echoed.
json::object error_entry(const Problem& p, json::array loc, const json::value& input) {
  json::object e;
  e["type"] = p.type;
  e["loc"] = std::move(loc);
  e["msg"] = p.msg;
  e["input"] = input;
  return e;
}

// For a missing field `input` is the enclosing object; for an empty body or an absent query
// parameter it is null.
json::object missing_entry(json::array loc, const json::value& input) {
  json::object e;
  e["type"] = "missing";
  e["loc"] = std::move(loc);
  e["msg"] = "Field required";
  e["input"] = input;
  return e;
}

// A number too large for a double parses as infinity, which JSON cannot carry: the echoed input
// writes such numbers as text, so the 422 answer stays valid JSON.
void make_echoable(json::value& v) {
  if (v.is_double()) {
    const double d = v.get_double();
    // NaN is tested first: it compares false with 0 and would otherwise be written as "-Infinity".
    if (!std::isfinite(d)) v = std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  } else if (v.is_array()) {
    for (auto& x : v.get_array()) make_echoable(x);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) make_echoable(kv.value());
  }
}

// The one place here that throws HttpError. Going through it is what gets the echoed inputs
// cleaned of non-finite numbers, so new checks should end here too.
[[noreturn]] void fail(json::array detail) {
  json::value d(std::move(detail));
  make_echoable(d);
  throw HttpError(422, std::move(d));
}

// An integer written as text: surrounding white space, a sign, digits, and optionally a
// fraction of zeros ("5.00").
std::optional<Problem> parse_int_text(std::string_view text, std::int64_t& out) {
  std::string_view s = halvo::text::trim(text);
  // from_chars takes a leading minus but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto dot = s.find('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    // "5.00" and "5." go on as "5"; "5.01" is refused here rather than rounded.
    if (frac.find_first_not_of('0') != std::string_view::npos) return kIntParsing;
    s = s.substr(0, dot);
  }
  if (s.empty() || s == "-") return kIntParsing;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) return kIntSize;
  // from_chars stops at the first character that does not fit, so "12abc" yields 12 without an
  // error; only the end pointer shows the rest.
  if (ec != std::errc() || ptr != s.data() + s.size()) return kIntParsing;
  return std::nullopt;
}

// Ignores case but does not trim, unlike parse_int_text: "TRUE" is true, " true" is nothing.
std::optional<bool> bool_from_text(std::string_view s) {
  std::string l(s);
  // The cast matters because tolower is undefined for negative char values, which bytes from 0x80
  // up may be.
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* t : {"1", "on", "t", "true", "y", "yes"})
    if (l == t) return true;
  for (const char* f : {"0", "off", "f", "false", "n", "no"})
    if (l == f) return false;
  return std::nullopt;
}

// For JSON numbers above the signed range, from coerce_int; digits in a string that are too large
// get kIntSize instead.
constexpr Problem kIntTooLarge{"less_than_equal",
                               "Input should be less than or equal to 9223372036854775807"};

// 2^63 is exact as a double, while 2^63 - 1 rounds up to it. Range checks therefore test `>=
// kTwo63` and not `>` the largest integer.
constexpr double kTwo63 = 9223372036854775808.0;

// The exact value of a JSON number literal when it is an integer within a signed 64-bit
// integer, whatever its form ("-9223372036854775808.0", "9.2e3"); nothing otherwise.
std::optional<std::int64_t> exact_int64(std::string_view text) {
  std::string_view s = text;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto digits_end = [](std::string_view t) {
    return std::min(t.find_first_not_of("0123456789"), t.size());
  };
  std::string digits(s.substr(0, digits_end(s)));
  s.remove_prefix(digits.size());
  // The value is int(digits) * 10^scale.
  std::int64_t scale = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    const auto n = digits_end(s);
    digits.append(s.substr(0, n));
    // Each fraction digit joins `digits` and lowers the scale by one: "9.2e3" gives "92" with
    // scale -1, then 2 after the exponent, and so 9200.
    scale -= static_cast<std::int64_t>(n);
    s.remove_prefix(n);
  }
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    const bool minus = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    std::int64_t e = 0;
    // The cap keeps an exponent of many digits from overflowing `e`.
    for (char c : s.substr(0, digits_end(s))) e = std::min<std::int64_t>(e * 10 + (c - '0'), 1 << 30);
    s.remove_prefix(digits_end(s));
    scale += minus ? -e : e;
  }
  if (!s.empty() || digits.empty()) return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  // Besides giving the answer for zero, this guarantees the loop below a nonzero digit to stop at.
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  // Trailing zeros move into the scale, so that a fraction of zeros cancels out: "50.0" starts as
  // "500" with scale -1 and ends as "5" with scale 1.
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) return std::nullopt;  // a fractional part
  // The largest 64-bit integers have 19 digits. The test also comes before the append so that a
  // literal like 1e1000000 does not build a huge string.
  if (static_cast<std::int64_t>(digits.size()) + scale > 19) return std::nullopt;
  digits.append(static_cast<std::size_t>(scale), '0');
  // The sign goes back before the conversion because 9223372036854775808 fits only as a negative
  // number.
  if (negative) digits.insert(0, 1, '-');
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Builds the parsed value as the library's own parser does, except for numbers that it reads
// as doubles at or beyond 2^63 in size: where the literal is an integer within 64 bits
// ("-9223372036854775808.0") it becomes that integer, so that an integer field compares the
// text exactly and not its rounded double.
struct BodyHandler {
  // basic_parser reads these four limits from its handler and fails a document that exceeds one.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  using error_code = boost::system::error_code;
  using string_view = json::string_view;

  // Holds finished values until their container closes; push_array and push_object then replace
  // the top `n` elements or key-value pairs with one value.
  json::value_stack st;
  std::string number;  // the leading parts of a number split between writes

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    // Pieces of a key or string collect on the stack until push_key or push_string adds the last
    // piece and completes it.
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    // The parser has already converted the whole integer. Parts kept by on_number_part must still
    // go, or they would be put in front of the next double's text.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    number.append(s.data(), s.size());
    // Smaller doubles stay doubles, so 5.0 is not turned into an integer here. Both
    // -9223372036854775808 written with ".0" and -9223372036854775809 round to -2^63; the text
    // tells them apart, and only the first becomes an integer.
    const auto exact = std::fabs(d) >= kTwo63 ? exact_int64(number) : std::nullopt;
    number.clear();
    if (exact) {
      st.push_int64(*exact);
    } else {
      st.push_double(d);
    }
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  // The handler interface requires these two, though parse_json_body leaves comments switched off
  // in the options.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// On success `v` holds an int64, which bound_error relies on for its exact comparison; on a
// Problem it is unchanged.
std::optional<Problem> coerce_int(json::value& v) {
  if (v.is_int64()) return std::nullopt;
  if (v.is_uint64()) {
    // Every Int is read as a signed 64-bit integer downstream.
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return kIntTooLarge;
    v = static_cast<std::int64_t>(v.get_uint64());
    return std::nullopt;
  }
  if (v.is_bool()) {
    v = static_cast<std::int64_t>(v.get_bool() ? 1 : 0);
    return std::nullopt;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Must come before the next two tests: infinity equals its own trunc and would be reported as
    // too large, and NaN as having a fraction.
    if (!std::isfinite(d)) return kFinite;
    if (d != std::trunc(d)) return kIntFromFloat;
    // A body's number at or beyond 2^63 in size that is an integer within 64 bits was read as
    // one (BodyHandler); a double there stands for a value outside, however it rounded.
    if (d >= kTwo63) return kIntTooLarge;
    if (d <= -kTwo63) return kIntSize;
    // The checks above leave a whole number strictly between -2^63 and 2^63, for which the cast is
    // defined.
    v = static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::int64_t n = 0;
    if (auto p = parse_int_text(v.get_string(), n)) return p;
    v = n;
    return std::nullopt;
  }
  return kIntType;
}

// On success `v` holds a double, so integers beyond 2^53 in size may be rounded.
std::optional<Problem> coerce_number(json::value& v) {
  if (v.is_double()) return std::nullopt;
  if (v.is_int64() || v.is_uint64() || v.is_bool()) {
    // Booleans are taken apart by hand because to_number accepts only numeric kinds.
    v = v.is_bool() ? (v.get_bool() ? 1.0 : 0.0) : v.to_number<double>();
    return std::nullopt;
  }
  if (v.is_string()) {
    // strtod needs a terminated string, which the trimmed view does not promise.
    std::string s(halvo::text::trim(v.get_string()));
    // Without this an empty text would pass as 0: strtod converts nothing and leaves `end` at the
    // start, which is also the end.
    if (s.empty()) return kFloatParsing;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return kFloatParsing;
    if (!std::isfinite(d)) return kFinite;  // JSON cannot carry it back out
    v = d;
    return std::nullopt;
  }
  return kFloatType;
}

std::optional<Problem> coerce_bool(json::value& v) {
  if (v.is_bool()) return std::nullopt;
  if (v.is_int64() || v.is_uint64() || v.is_double()) {
    double d = v.to_number<double>();
    // 1 and 1.0 give true, 0 and 0.0 give false; 2 is refused rather than taken as true.
    if (d != 0.0 && d != 1.0) return kBoolParsing;
    v = d == 1.0;
    return std::nullopt;
  }
  if (v.is_string()) {
    auto b = bool_from_text(v.get_string());
    if (!b) return kBoolParsing;
    v = *b;
    return std::nullopt;
  }
  return kBoolType;
}

// Strings, objects and arrays are only checked for their kind; Int, Number and Bool may rewrite
// `v`.
std::optional<Problem> coerce(FieldType type, json::value& v) {
  switch (type) {
    case FieldType::String:
      return v.is_string() ? std::nullopt : std::optional<Problem>(kStringType);
    case FieldType::Int:
      return coerce_int(v);
    case FieldType::Number:
      return coerce_number(v);
    case FieldType::Bool:
      return coerce_bool(v);
    case FieldType::Object:
      return v.is_object() ? std::nullopt : std::optional<Problem>(kDictType);
    case FieldType::Array:
      return v.is_array() ? std::nullopt : std::optional<Problem>(kListType);
    case FieldType::Any:
      return std::nullopt;
  }
  return std::nullopt;
}

// What a decoder says about the first fault in `text` at `pos`, in the words clients of the
// framework we mirror expect.
std::string decode_error_text(boost::system::error_code ec, std::string_view text,
                              std::size_t pos) {
  namespace je = boost::json;
  if (ec == je::error::extra_data) return "Extra data";
  if (ec == je::error::expected_hex_digit || ec == je::error::expected_utf16_escape ||
      ec == je::error::illegal_leading_surrogate || ec == je::error::illegal_trailing_surrogate)
    return "Invalid \\escape";
  if (ec == je::error::too_deep) return "Maximum nesting depth exceeded";
  // `pos` equals the size when the text ended too early; there is no character to look at then.
  if (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return "Invalid control character at";
  }
  return "Expecting value";
}

// The bound a coerced Int or Number breaks, as an error entry; nothing when it is within.
std::optional<json::object> bound_error(const Field& f, const json::value& v, json::array loc,
                                        const json::value& input) {
  if (!f.min && !f.max) return std::nullopt;
  if (!v.is_number()) return std::nullopt;
  const double d = v.to_number<double>();
  const auto number_text = [&f](double b) {
    // An Int's bound is reported as an integer, so `ctx` carries 1 and not 1.0.
    json::value bv = f.type == FieldType::Int ? json::value(static_cast<std::int64_t>(b)) : json::value(b);
    return bv;
  };
  const auto shown = [&f](double b) {
    char buf[32];
    // Whole bounds print without a fraction or exponent: 10.0 as "10", 0.5 as "0.5". The limits
    // also keep the cast to long long within range.
    if (b == std::trunc(b) && std::fabs(b) < (f.type == FieldType::Int ? kTwo63 : 1e15))
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(b));
    else
      std::snprintf(buf, sizeof buf, "%g", b);
    return std::string(buf);
  };
  // An integer is compared with the bound exactly: as a double, 2^53 + 1 would pass 2^53.
  const auto below = [&v, d](double bound) {
    if (!v.is_int64()) return d < bound;
    // A bound outside the 64-bit range is settled here, before the cast below, which would be
    // undefined for it.
    if (bound >= kTwo63) return true;
    if (bound < -kTwo63) return false;
    // Rounding up keeps the answer exact for a fractional bound: with 2.5 the test is v < 3, so 2
    // is below and 3 is not.
    return v.get_int64() < static_cast<std::int64_t>(std::ceil(bound));
  };
  const auto above = [&v, d](double bound) {
    if (!v.is_int64()) return d > bound;
    if (bound >= kTwo63) return false;
    if (bound < -kTwo63) return true;
    // The mirror case rounds down: with 2.5 the test is v > 2, so 3 is above and 2 is not.
    return v.get_int64() > static_cast<std::int64_t>(std::floor(bound));
  };
  json::object e;
  if (f.min && below(*f.min)) {
    const json::value b = number_text(*f.min);
    e["type"] = "greater_than_equal";
    e["loc"] = std::move(loc);
    e["msg"] = "Input should be greater than or equal to " + shown(*f.min);
    e["input"] = input;
    e["ctx"] = json::object{{"ge", b}};
    return e;
  }
  if (f.max && above(*f.max)) {
    const json::value b = number_text(*f.max);
    e["type"] = "less_than_equal";
    e["loc"] = std::move(loc);
    e["msg"] = "Input should be less than or equal to " + shown(*f.max);
    e["input"] = input;
    e["ctx"] = json::object{{"le", b}};
    return e;
  }
  return std::nullopt;
}

json::array body_loc(std::string_view root) {
  json::array loc;
  loc.emplace_back(json::string(root));
  return loc;
}

}  // namespace

json::value parse_json_body(std::string_view body) {
  if (body.empty()) {
    json::array detail;
    detail.push_back(missing_entry(body_loc("body"), nullptr));
    fail(std::move(detail));
  }
  json::parse_options opts;
  // Bounds the recursion of make_echoable over a parsed body as well as the parser's own nesting.
  opts.max_depth = 256;
  json::basic_parser<BodyHandler> p(opts);
  // The value stack must be reset before the first value is pushed.
  p.handler().st.reset();
  boost::system::error_code ec;
  // `true` announces more input, so the parser stops after a complete value and leaves what
  // follows to the check below. A top-level number such as 12 stays open, since more digits could
  // come.
  std::size_t consumed = p.write_some(true, body.data(), body.size(), ec);
  std::size_t pos = consumed;
  if (!ec) {
    // A complete value followed by more than white space.
    while (p.done() && pos < body.size() &&
           (body[pos] == ' ' || body[pos] == '\t' || body[pos] == '\n' || body[pos] == '\r'))
      ++pos;
    if (p.done() && pos < body.size()) {
      ec = json::error::extra_data;
    } else {
      // Announces the end of input: this completes a top-level number, and turns an unfinished
      // text like "[1," into an error placed at the body's end.
      p.write_some(false, nullptr, 0, ec);
      pos = body.size();
    }
  }
  if (ec) {
    json::array loc = body_loc("body");
    // The byte offset of the fault: {"a":1} x gives ["body", 8] with "Extra data".
    loc.emplace_back(static_cast<std::int64_t>(pos));
    json::object e;
    e["type"] = "json_invalid";
    e["loc"] = std::move(loc);
    e["msg"] = "JSON decode error";
    e["input"] = json::object();
    e["ctx"] = json::object{{"error", decode_error_text(ec, body, pos)}};
    json::array detail;
    detail.push_back(std::move(e));
    fail(std::move(detail));
  }
  // Releasing needs exactly one finished value on the stack, which holds only once all errors have
  // been thrown above.
  return p.handler().st.release();
}

json::object validate_body(const Request& req, const Schema& schema) {
  json::value v = parse_json_body(req.body);
  // A body of literal null is answered like an empty one, as missing.
  if (v.is_null()) {
    json::array detail;
    detail.push_back(missing_entry(body_loc("body"), nullptr));
    fail(std::move(detail));
  }
  return validate_object(v, schema, "body");
}

json::object validate_object(const json::value& input, const Schema& schema,
                             std::string_view loc_root) {
  if (!input.is_object()) {
    json::array detail;
    json::object e;
    e["type"] = "model_attributes_type";
    e["loc"] = body_loc(loc_root);
    e["msg"] = "Input should be a valid dictionary or object to extract fields from";
    e["input"] = input;
    detail.push_back(std::move(e));
    fail(std::move(detail));
  }
  const json::object& in = input.get_object();
  // Starting from a copy is what keeps unknown fields, and also the nulls that the loop lets
  // through.
  json::object out = in;
  json::array detail;
  for (const Field& f : schema) {
    json::array loc = body_loc(loc_root);
    loc.emplace_back(json::string(f.name));
    auto it = in.find(f.name);
    if (it == in.end()) {
      if (f.required)
        detail.push_back(missing_entry(std::move(loc), input));
      else
        out[f.name] = f.default_value;
      continue;
    }
    // An accepted null stays null and does not become the default. A required field of another
    // type goes on to coerce, which reports null as a type problem.
    if (it->value().is_null() && ((!f.required && f.nullable) || f.type == FieldType::Any))
      continue;
    // Coercion works on a copy, so that the error entries can still echo the original.
    json::value v = it->value();
    if (auto problem = coerce(f.type, v)) {
      detail.push_back(error_entry(*problem, std::move(loc), it->value()));
      continue;
    }
    // `loc` is copied here; the branches that move it leave the iteration at once.
    if (auto e = bound_error(f, v, loc, it->value())) {
      detail.push_back(std::move(*e));
      continue;
    }
    out[f.name] = std::move(v);
  }
  // Thrown after the loop so that one answer lists the problems of all fields, in schema order.
  if (!detail.empty()) fail(std::move(detail));
  return out;
}

namespace {
json::array query_loc(std::string_view key) {
  json::array loc;
  loc.emplace_back("query");
  loc.emplace_back(json::string(key));
  return loc;
}
// Reports a single parameter: the first bad one a handler asks for ends the request's checks.
[[noreturn]] void query_fail(const Problem& p, std::string_view key, std::string_view value) {
  json::array detail;
  detail.push_back(error_entry(p, query_loc(key), json::string(value)));
  fail(std::move(detail));
}
}  // namespace

std::optional<std::string> query_string(const Request& req, std::string_view key) {
  return req.query_param(key);
}

// Only an absent parameter gives nullopt; text that is not an integer throws.
std::optional<std::int64_t> query_int(const Request& req, std::string_view key) {
  auto v = req.query_param(key);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  if (auto p = parse_int_text(*v, n)) query_fail(*p, key, *v);
  return n;
}

std::int64_t query_int(const Request& req, std::string_view key, std::int64_t default_value) {
  return query_int(req, key).value_or(default_value);
}

// The default does not stand in for a value that cannot be read; that one throws.
bool query_bool(const Request& req, std::string_view key, bool default_value) {
  auto v = req.query_param(key);
  if (!v) return default_value;
  auto b = bool_from_text(*v);
  if (!b) query_fail(kBoolParsing, key, *v);
  return *b;
}

// Only presence is checked, not the text.
std::string query_required(const Request& req, std::string_view key) {
  auto v = req.query_param(key);
  if (!v) {
    json::array detail;
    detail.push_back(missing_entry(query_loc(key), nullptr));
    fail(std::move(detail));
  }
  return *v;
}

}  // namespace net
