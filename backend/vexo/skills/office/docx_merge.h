// Joining Word documents at the level of the body: the blocks of one document appended to
// another's, before its closing section properties, so the first document's page setup,
// headers and styles govern. Copied blocks keep their pictures and hyperlinks (new
// relationship ids), their numbering (definitions appended and renumbered) and the styles the
// base lacks; references to parts the result would lack (notes, comments, charts, embedded
// objects) are removed, with a warning in the log.
#pragma once

#include "vexo/skills/office/docx.h"

namespace vexo::office {

void append_docx_body(docx::Document& base, docx::Document& source, bool page_break);

}  // namespace vexo::office
