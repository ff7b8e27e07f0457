// Memory and self-management: facts about the user, memory categories, the soul, the account
// profile, conversation summaries, learning mode, and the task and recurring-task tools.
//
// A write that stored nothing says so: signed out, the writing tools answer the not-connected
// text; a write the cloud refused answers its error. Neither tells the windows.
#include "vexo/tools/families.h"

#include "vexo/tools/families/memory_handlers.h"

namespace vexo::tools::families {

namespace {

// Describes the memory family's tools to the model and joins those descriptions with the code that
// runs them. An entry gives a tool's name, its description and, where it takes arguments, a JSON
// object of parameters; a last string lists the required ones, separated by commas, as in
// "action,content". The table and the handler maps meet only through the tool name, so renaming a
// tool means changing both. Defaults and limits written in the descriptions inform the model but
// enforce nothing: "default 5, at most 10" for search_memory holds because its handler applies the
// same two numbers.
const std::vector<ToolSpec> kMemoryDefinitions = {
    {"remember_human",
     "Add, replace or delete one numbered fact about the user. Use it proactively whenever you "
     "learn the user's name, job, preferences, habits, projects or relations.",
     R"J({"action":{"type":"string","enum":["add","update","delete"],"description":"What to do"},
        "fact":{"type":"string","description":"The fact (for add and update)"},
        "line":{"type":"integer","description":"Number of the fact, counted from 1 (for update and delete)"}})J",
     "action"},
    {"update_memory",
     "Add, edit or delete memory content in one category.",
     R"J({"action":{"type":"string","enum":["add","edit","delete"],"description":"What to do (default add)"},
        "category":{"type":"string","enum":["my_human","contacts","computer","projects","deep_memory"],"description":"Memory category"},
        "section":{"type":"string","description":"Section title (required for add)"},
        "content":{"type":"string","description":"The content"},
        "old_content":{"type":"string","description":"Content to replace or delete; must match exactly"}})J",
     "category"},
    {"create_task",
     "Create a one-off or recurring task. Give absolute times computed from the current time of "
     "your prompt, never durations.",
     R"J({"title":{"type":"string","description":"Short title"},
        "description":{"type":"string","description":"What to do"},
        "scheduled_for":{"type":"string","description":"'HH:MM' for today or an ISO date-time; omit for an immediate task"},
        "priority":{"type":"string","enum":["low","medium","high"],"description":"Priority (default low)"},
        "recurrence":{"type":"string","description":"Recurrence phrase such as 'daily at 09:00', 'every 2 hours', 'every monday, friday at 10:00' or a cron expression; omit for a one-off task"}})J",
     "description"},
    {"list_tasks", "List the tasks; finished ones only on request.",
     R"J({"include_completed":{"type":"boolean","description":"Include finished tasks (default false)"}})J"},
    {"cancel_task", "Cancel a task.",
     R"J({"task_id":{"type":"string","description":"The task id"}})J", "task_id"},
    {"pick_task", "Start working on a task (its status becomes running).",
     R"J({"task_id":{"type":"string","description":"The task id"}})J", "task_id"},
    {"complete_task", "Mark a task completed, with an optional summary of the result.",
     R"J({"task_id":{"type":"string","description":"The task id"},
        "result":{"type":"string","description":"Summary of the result"}})J",
     "task_id"},
    {"pause_agent", "Pause yourself until the user speaks again.",
     R"J({"reason":{"type":"string","description":"Why you pause"}})J"},
    {"get_current_time", "The local date and time."},
    {"summarize_conversation", "A digest of the current conversation.",
     R"J({"focus":{"type":"string","enum":["all","decisions","actions","user_info","technical"],"description":"What to keep (default all)"},
        "max_length":{"type":"integer","description":"Characters at most (default 2000)"}})J"},
    {"save_sequence_summary",
     "Store a summary of this conversation that replaces the older history in later turns. Use "
     "it when the conversation passes about 10 messages, after a major task, or before a new "
     "topic; say what was done, the decisions, the current state and the likely next steps.",
     R"J({"summary":{"type":"string","description":"The summary (about 500 to 1000 characters)"}})J",
     "summary"},
    {"clear_sequence_summary", "Remove the stored summary of this conversation."},
    {"activate_learning_mode",
     "Switch learning mode on or off. Saying so in the chat is not enough: call this tool, and "
     "call save_skill when the learning work ends.",
     R"J({"action":{"type":"string","enum":["activate","deactivate"],"description":"What to do"}})J",
     "action"},
    {"update_soul", "Edit your own soul: who you are and how you behave.",
     R"J({"action":{"type":"string","enum":["add","edit","replace"],"description":"What to do"},
        "section":{"type":"string","description":"Section title (required for add)"},
        "content":{"type":"string","description":"The new content"},
        "old_content":{"type":"string","description":"Content to replace (for edit); must match exactly"}})J",
     "action,content"},
    {"update_profile", "Merge the given fields into the user's account profile.",
     R"J({"profile":{"type":"object","description":"Fields about the user"},
        "company":{"type":"object","description":"Fields about the user's company"},
        "preferences":{"type":"object","description":"The user's preferences"}})J"},
    {"list_recurring_tasks",
     "List the recurring tasks with their schedule, next occurrence and priority."},
    {"delete_recurring_task", "Delete a recurring task.",
     R"J({"event_id":{"type":"string","description":"The recurring task's id"}})J", "event_id"},
    {"search_in_chats", "Search past conversations for a text.",
     R"J({"query":{"type":"string","description":"Text to find"},
        "max_results":{"type":"integer","description":"Conversations to return (default 5, at most 10)"}})J",
     "query"},
    {"read_memory",
     "Read one memory category. The many-row categories (projects, deep_memory) come back as "
     "items with their ids, contacts as the contact entries.",
     R"J({"category":{"type":"string","enum":["my_human","soul","computer","projects","deep_memory","contacts"],"description":"Memory category"}})J",
     "category"},
    {"search_memory",
     "Meaning-based search across all memory categories, returning the most relevant snippets. "
     "Use it to find what is known about a topic, person or fact.",
     R"J({"query":{"type":"string","description":"What to look for"},
        "n_results":{"type":"integer","description":"Snippets to return (default 5, at most 10)"}})J",
     "query"},
};

}  // namespace

// Builds the family anew on each call: the handler map is assembled here and handed over by value,
// while the definitions are shared by address. A tool added to the table also needs an entry in
// one of the two maps merged below, under exactly the same name, and a handler without a table
// entry has no description to offer the model. Nothing here compares the two sides, so a misspelt
// name passes this function without an error.
Family memory() {
  // This map already holds the self-management tools, because memory_handlers() starts from
  // self_management_handlers() and adds the fact, category and soul tools to it. Only the task
  // tools are left to add.
  HandlerMap h = memory_handlers();
  // On standard maps merge moves over only the entries whose key is still free. If a task tool
  // ever took the name of a memory tool, the memory handler would stay in place and the task one
  // would be dropped with the temporary map.
  h.merge(task_handlers());
  // The family keeps a pointer to the table rather than a copy. That works because the table has
  // static storage and outlives this call; a vector local to the function would leave the pointer
  // dangling. The handler map is local, so it is moved into the result instead.
  return Family{"memory", &kMemoryDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
