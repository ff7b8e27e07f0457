/*
 * Gives a request body as one view, over the request's own string or over a mapping of its body
 * file, so the request must outlive a view of its string.
 */
#include "vexo/routers/body_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace vexo::routers {

BodyView::BodyView(const net::Request& req) {
  if (!req.body_file) {
    view_ = req.body;
    return;
  }
  // mmap refuses a length of zero, so an empty file maps nothing.
  if (req.body_file->size == 0) return;
  const int fd = ::open(req.body_file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read the upload");
  void* p = ::mmap(nullptr, req.body_file->size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot read the upload");
  map_ = p;
  size_ = req.body_file->size;
  view_ = std::string_view(static_cast<const char*>(p), size_);
}

BodyView::~BodyView() {
  if (map_) ::munmap(map_, size_);
}

}  // namespace vexo::routers
