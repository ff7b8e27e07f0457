// What the file tools append after a successful write: the errors and warnings the file's
// language server reports for its new text.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace vexo::tools::families {

// "\n\n⚠️ {n} issue(s) detected:" and up to five "  L{line}: {message}" lines, or an empty text
// (the setting is off, no server, nothing fresh within its wait, no error or warning, or any
// failure).
boost::asio::awaitable<std::string> lsp_auto_diagnostics(std::string path, std::string content);

}  // namespace vexo::tools::families
