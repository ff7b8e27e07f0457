// The placeholder chat of an application: its pause between words, which tests replace, and
// how its reply is cut into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/sleep.h"

namespace vexo::routers::applications {

// The wait before each word of the reply; empty in the program.
net::SleepFn& chat_sleep();

// The text cut at every single blank (two blanks in a row give an empty piece).
std::vector<std::string> reply_pieces(std::string_view text);

}  // namespace vexo::routers::applications
