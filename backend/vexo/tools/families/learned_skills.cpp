// The library of skills the assistant learned: save, search, list, delete, favicon.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kLearnedSkillsDefinitions = {
    {"save_skill",
     "Save a reusable skill: a problem you solved and how, so that you can solve it again next "
     "time. An existing skill id is updated.",
     R"J({"skill_id":{"type":"string","description":"Short kebab-case identifier"},
        "title":{"type":"string","description":"Short title"},
        "problem":{"type":"string","description":"The problem solved"},
        "solution":{"type":"string","description":"The solution, with the key commands or steps"},
        "tags":{"type":"array","items":{"type":"string"},"description":"2 to 4 tags"},
        "category":{"type":"string","enum":["debugging","configuration","architecture","performance","deployment","workflow","other"],"description":"Category"},
        "url":{"type":"string","description":"A related web site whose icon becomes the skill's icon"}})J",
     "skill_id,title,problem,solution,tags,category"},
    {"search_skills", "Find learned skills that match a problem.",
     R"J({"query":{"type":"string","description":"Description of the problem"},
        "n_results":{"type":"integer","description":"Skills to return (default 3, at most 10)"}})J",
     "query"},
    {"list_skills", "List all learned skills with their tags and use counts."},
    {"delete_skill", "Delete a learned skill.",
     R"J({"skill_id":{"type":"string","description":"The skill id"}})J", "skill_id"},
    {"set_favicon_to_skill", "Set a skill's icon from a web site's favicon.",
     R"J({"skill_id":{"type":"string","description":"The skill id"},
        "url":{"type":"string","description":"The web site's address"}})J",
     "skill_id,url"},
};

}  // namespace

Family learned_skills() {
  return Family{"learned_skills", &kLearnedSkillsDefinitions,
                unavailable_handlers({"save_skill", "learn_skill", "search_skills", "list_skills",
                                      "delete_skill", "set_favicon_to_skill"})};
}

}  // namespace vexo::tools::families
