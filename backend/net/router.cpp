#include "net/router.h"

namespace net {

namespace {

struct Token {
  enum Kind { Literal, Segment, Rest } kind;
  std::string_view text;  // the literal, or the parameter's name
};

// "/items/{id}/{rest:path}" → literal "/items/", segment "id", literal "/", rest "rest".
// A brace without its closing brace is literal text.
std::vector<Token> tokenize(std::string_view tmpl) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find('{', i);
    auto close = open == std::string_view::npos ? open : tmpl.find('}', open);
    if (close == std::string_view::npos) {
      out.push_back({Token::Literal, tmpl.substr(i)});
      break;
    }
    if (open > i) out.push_back({Token::Literal, tmpl.substr(i, open - i)});
    std::string_view inner = tmpl.substr(open + 1, close - open - 1);
    auto colon = inner.find(':');
    if (colon != std::string_view::npos && inner.substr(colon + 1) == "path")
      out.push_back({Token::Rest, inner.substr(0, colon)});
    else
      out.push_back({Token::Segment, inner.substr(0, colon)});
    i = close + 1;
  }
  return out;
}

using Params = std::map<std::string, std::string, std::less<>>;

// Matches tokens[t…] against path[pos…]. A segment parameter takes one or more characters other
// than '/', a rest parameter any characters; both take as much as they can (then less).
bool match_from(const std::vector<Token>& tokens, std::size_t t, std::string_view path,
                std::size_t pos, Params& params) {
  if (t == tokens.size()) return pos == path.size();
  const Token& tok = tokens[t];
  if (tok.kind == Token::Literal) {
    if (path.substr(pos, tok.text.size()) != tok.text) return false;
    return match_from(tokens, t + 1, path, pos + tok.text.size(), params);
  }
  std::size_t end = path.size();
  std::size_t min_len = 0;
  if (tok.kind == Token::Segment) {
    auto slash = path.find('/', pos);
    if (slash != std::string_view::npos) end = slash;
    min_len = 1;
  }
  for (std::size_t e = end; e >= pos + min_len && e != static_cast<std::size_t>(-1); --e) {
    if (match_from(tokens, t + 1, path, e, params)) {
      params[std::string(tok.text)] = std::string(path.substr(pos, e - pos));
      return true;
    }
    if (e == 0) break;
  }
  return false;
}

}  // namespace

bool match_path(std::string_view tmpl, std::string_view path, Params& params) {
  // Most templates are told apart by the literal text before their first parameter, and one
  // without a parameter matches only itself: neither needs the template taken apart.
  const std::size_t brace = tmpl.find('{');
  if (brace == std::string_view::npos) return tmpl == path;
  if (path.substr(0, brace) != tmpl.substr(0, brace)) return false;
  auto tokens = tokenize(tmpl);
  Params found;
  if (!match_from(tokens, 0, path, 0, found)) return false;
  for (auto& [k, v] : found) params[k] = std::move(v);
  return true;
}

Router& Router::route(std::string method, std::string_view path, Handler h) {
  Route r;
  r.method = std::move(method);
  r.path = prefix_ + std::string(path);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::websocket(std::string_view path, WsHandler h, WsAdmit admit) {
  Route r;
  r.path = prefix_ + std::string(path);
  r.ws_handler = std::move(h);
  r.ws_admit = std::move(admit);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::body(std::size_t max_bytes, bool to_file) {
  if (!routes_.empty()) {
    routes_.back().max_body = max_bytes;
    routes_.back().body_to_file = to_file;
  }
  return *this;
}

Router& Router::ws_message_limit(std::size_t max_bytes) {
  if (!routes_.empty()) routes_.back().ws_max_message = max_bytes;
  return *this;
}

}  // namespace net
