// Language-server tools: diagnostics, hover, definitions and references of a source file.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kLspDefinitions = {
    {"lsp_diagnostics",
     "Errors and warnings of one file from its language server; use it after an edit.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"}})J", "path"},
    {"lsp_hover", "Type information and documentation of the symbol at a position.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "line":{"type":"integer","description":"Line, counted from 0"},
        "character":{"type":"integer","description":"Character of the line, counted from 0"}})J",
     "path,line,character"},
    {"lsp_definition", "Location of the definition of the symbol at a position.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "line":{"type":"integer","description":"Line, counted from 0"},
        "character":{"type":"integer","description":"Character of the line, counted from 0"}})J",
     "path,line,character"},
    {"lsp_references", "All references to the symbol at a position.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "line":{"type":"integer","description":"Line, counted from 0"},
        "character":{"type":"integer","description":"Character of the line, counted from 0"}})J",
     "path,line,character"},
};

}  // namespace

Family lsp() {
  return Family{"lsp", &kLspDefinitions,
                unavailable_handlers(
                    {"lsp_diagnostics", "lsp_hover", "lsp_definition", "lsp_references"})};
}

}  // namespace vexo::tools::families
