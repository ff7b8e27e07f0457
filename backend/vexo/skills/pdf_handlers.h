// The PDF tools: tables out of a PDF, text recognition of scanned pages, AcroForm filling, and
// split, rotate, encrypt, decrypt and watermark.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_extract_pdf_tables(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_ocr_pdf(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_fill_pdf_form(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_pdf_operations(tools::ToolContext& ctx, const boost::json::object& args);

tools::HandlerMap pdf_handlers();

}  // namespace vexo::skills
