// A request body read in place: the string the server read, or the temporary file it kept on
// disk for a route that takes large bodies, mapped read-only.
#pragma once

#include <cstddef>
#include <string_view>

#include "net/http.h"

namespace vexo::routers {

class BodyView {
 public:
  // Throws std::runtime_error "cannot read the upload" when the body file cannot be mapped.
  explicit BodyView(const net::Request& req);
  ~BodyView();
  BodyView(const BodyView&) = delete;
  BodyView& operator=(const BodyView&) = delete;
  std::string_view view() const { return view_; }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string_view view_;
};

}  // namespace vexo::routers
