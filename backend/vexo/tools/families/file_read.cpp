// Reading documents (Word, PDF, Excel) and images.
#include "vexo/tools/families.h"
#include "vexo/tools/document_read.h"

namespace vexo::tools::families {

namespace {

// Tells the model about two reading tools, one for documents and one for images, and ties each
// name to the handler that does the work, so the texts and argument schemas here only describe
// what those handlers take.
const std::vector<ToolSpec> kFileReadDefinitions = {
    {"read_document",
     "Extract the text of a Word (.docx), PDF (scanned pages are recognised automatically) or "
     "Excel (.xlsx, .xls) file.",
     R"J({"path":{"type":"string","description":"Path of the document"},
        "max_chars":{"type":"integer","description":"Characters to return (default 15000)"},
        "sheet_name":{"type":"string","description":"Excel sheet to read (default: all sheets)"},
        "ocr":{"type":"boolean","description":"Force text recognition of a PDF (default false)"}})J",
     "path"},
    {"read_image",
     "Load an image file (PNG, JPEG, GIF, WEBP) so that you see it in your next step.",
     R"J({"path":{"type":"string","description":"Path of the image"}})J", "path"},
};

}  // namespace

// The family holds a pointer to the definitions, not a copy, so they must stay a constant that
// lives as long as the program. Each handler key repeats a name from that list; rename both
// together.
Family file_read() {
  return Family{"file_read", &kFileReadDefinitions,
                HandlerMap{{"read_document", {handle_read_document}},
                           {"read_image", {handle_read_image}}}};
}

}  // namespace vexo::tools::families
