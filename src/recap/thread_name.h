// Names a thread of the capture, so that /proc and profilers tell them apart. Linux keeps the
// first 15 characters.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace halvo::recap {

inline void name_thread(pthread_t thread, std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(thread, n.c_str());
}

inline void name_this_thread(std::string_view name) { name_thread(pthread_self(), name); }

}  // namespace halvo::recap
