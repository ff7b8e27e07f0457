// A shared library opened the first time it is needed instead of linked: the loader then maps
// it, and the libraries it brings, only in runs that use it. Its functions are called through
// a table of pointers, typed after its own declarations and bound by name.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vexo::utils {

// Binds `fn` to the library's function `name`; false when the library has none.
template <class F>
bool bind_symbol(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// `Table` holds the pointers; `bind(lib, table)` fills them (with bind_symbol) and may start
// the library, returning false when it cannot. Thread: any; opened once, then kept open for the
// process's life.
template <class Table>
class FirstUseLibrary {
 public:
  using Binder = bool (*)(void* lib, Table& table);
  FirstUseLibrary(const char* soname, Binder bind) : soname_(soname), bind_(bind) {}

  // The table, or null (with the reason in `why`) when the library cannot be opened, lacks a
  // function or does not start; the next call tries again.
  const Table* get(std::string* why = nullptr) {
    std::lock_guard lock(mu_);
    if (opened_) return &table_;
    void* lib = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      if (why) *why = dlerror();
      return nullptr;
    }
    Table table{};
    if (!bind_(lib, table)) {
      dlclose(lib);
      if (why) *why = std::string(soname_) + " lacks a function used here or did not start";
      return nullptr;
    }
    table_ = table;
    opened_ = true;
    return &table_;
  }

 private:
  const char* soname_;
  Binder bind_;
  std::mutex mu_;
  Table table_{};
  bool opened_ = false;
};

}  // namespace vexo::utils
