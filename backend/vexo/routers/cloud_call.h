// Router tests against the fake cloud: a request run through an application on the backend's
// event loop, where the cloud clients and their pooled connections live.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"

namespace vexo::routers::cloud_call {

namespace json = boost::json;

struct Reply {
  int status = 0;
  json::value body;  // null for an empty body
  // The `detail` text of an error answer, else the whole body.
  std::string detail() const {
    const auto* d = body.is_object() ? body.get_object().if_contains("detail") : nullptr;
    return d && d->is_string() ? std::string(d->get_string()) : json::serialize(body);
  }
};

// A JSON body is sent with its content type; an empty one without.
inline Reply call(const net::App& app, const std::string& method, const std::string& target,
                  std::string body = {}) {
  net::Request req;
  req.method = method;
  EXPECT_TRUE(net::parse_target(target, req)) << target;
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
  const net::Response res = llm::fake_cloud::run(app.handle(req));
  Reply r{res.status, nullptr};
  if (!res.body.empty()) r.body = json::parse(res.body);
  return r;
}

}  // namespace vexo::routers::cloud_call
