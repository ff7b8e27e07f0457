// Smart scripts: Python scripts that can call the language model.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kDefinitions = {
    {"run_smart_script",
     "Run a Python script on the user's computer. Scripts can call llm(prompt, system=None, "
     "temperature=0.7, max_tokens=512) and llm_batch(items, make_prompt, system=None), which runs "
     "5 prompts at a time, and may use the common modules for data formats, files, regular "
     "expressions, spreadsheets and web requests. Pass short scripts (under about 30 lines) "
     "inline; write long ones to a file with write_file first and pass script_file.",
     R"J({"script":{"type":"string","description":"The script, inline"},
        "script_file":{"type":"string","description":"Path of a script file to run"},
        "name":{"type":"string","description":"Name under which the script is saved"},
        "working_directory":{"type":"string","description":"Working folder (default: the workspace)"},
        "timeout":{"type":"integer","description":"Seconds at most (default 300, at most 600)"}})J"},
};

}  // namespace

Family smart_script() {
  return Family{"smart_script", &kDefinitions, unavailable_handlers({"run_smart_script"})};
}

}  // namespace vexo::tools::families
