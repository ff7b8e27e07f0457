// The text stamp of the watermark: a one-page A4 PDF drawn with Cairo and Pango.
#pragma once

#include <string>

namespace vexo::office {

// "Helvetica 48" in grey at `opacity`, centred horizontally on the page's centre with its
// baseline through it, turned 45 degrees so that it rises to the right.
std::string text_stamp_pdf(const std::string& text, double opacity);

}  // namespace vexo::office
