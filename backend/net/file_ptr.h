// A C stream that is closed with its owner: the files the server answers with or keeps request
// bodies in, and the files a client request sends as its body. Private to backend/net.
#pragma once

#include <cstdio>
#include <memory>

namespace net::detail {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace net::detail
