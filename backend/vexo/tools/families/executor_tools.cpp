// The tools that live inside the executor: question forms and batches. They have definitions
// but no handler in the map.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

// Describes two tools to the model and supplies no code to run them. The rules in the batch text,
// such as the 25 calls and the three tools it excludes, are plain words here, as is the default
// answer kind text_input. The code that carries out the calls has to apply the same rules, so a
// change on one side needs the same change on the other.
const std::vector<ToolSpec> kExecutorToolsDefinitions = {
    {"ask_user_input",
     "Ask the user structured questions (pick one, pick several, or free text) and wait for the "
     "answers before going on.",
     R"J({"questions":{"type":"array","description":"The questions",
        "items":{"type":"object","properties":{
          "id":{"type":"string","description":"Identifier of the question"},
          "question":{"type":"string","description":"The question"},
          "type":{"type":"string","enum":["single_select","multi_select","text_input"],"description":"Kind of answer (default text_input)"},
          "options":{"type":"array","description":"The choices of a select question",
            "items":{"anyOf":[{"type":"string"},
              {"type":"object","properties":{"label":{"type":"string"},"value":{"type":"string"}},"required":["label","value"]}]}}},
          "required":["id","question"]}}})J",
     "questions"},
    {"batch",
     "Run several independent tool calls in one step, such as reads and searches. batch, "
     "execute_terminal and scaffold_website cannot run inside a batch; at most 25 calls.",
     R"J({"calls":{"type":"array","description":"The calls, run in order",
        "items":{"type":"object","properties":{
          "tool":{"type":"string","description":"The tool name"},
          "args":{"type":"object","description":"Its arguments"}},
          "required":["tool","args"]}}})J",
     "calls"},
};

}  // namespace

// The empty braces make an empty handler map: looking up either name there finds nothing, so the
// caller must deal with both tools before it relies on the map.
Family executor_tools() { return Family{"executor", &kExecutorToolsDefinitions, {}}; }

}  // namespace vexo::tools::families
