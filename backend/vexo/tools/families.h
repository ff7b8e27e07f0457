// The tool families, one file each under families/, in the order dispatch merges their
// handlers. A family whose tools a later part of the system carries answers "Error: Tool not
// available on this machine: <name>" for them until then, and they are not offered.
#pragma once

#include "vexo/tools/registry.h"

namespace vexo::tools::families {

Family terminal();       // execute_terminal and the background terminals
Family file();           // read, write, list and edit files
Family file_read();      // documents and images
Family file_search();    // search_files, grep, glob_files
Family memory();         // memory, self-management and task tools
HandlerMap task_handlers();  // the task tools that memory() merges (families/tasks.cpp)
Family media();          // screen, senses, vitals, speech, pictures, notifications, canvas
Family messaging();      // send_message, list_channels, voice notes
Family browser();        // Chrome over DevTools (and the Safari definitions)
Family chrome();         // Chrome through AppleScript, on macOS (no definitions of its own)
Family safari();         // Safari through AppleScript, on macOS (no definitions of its own)
Family office_apps();    // office applications: the definitions, and the macOS handlers
Family office_apps_win();  // the office tools over COM, on Windows
Family contacts();       // the cloud contacts
Family account();        // the cloud account and team chat
Family account_docs();   // the cloud document library
Family website();        // web sites, hosting and database tools, document forwarders
Family documents();      // document and presentation tools (handlers forwarded by website)
Family youtube_music();  // YouTube Music (handlers only; never offered)
Family local_music();    // local music players
Family agents();         // spawned agents and profiles, plan approval
Family lsp();            // language-server tools
Family web();            // web_search, web_fetch
Family custom_tools();   // create_tool, list_custom_tools, delete_custom_tool
Family learned_skills(); // save_skill and the skill library
Family smart_script();   // run_smart_script
Family executor_tools(); // ask_user_input and batch, run inside the executor

// How execute_terminal reads a command: whether it starts a background terminal (it ends in
// "&" or looks like a server), and the command with "-maxdepth 5" added to a find over a broad
// folder ("/", "/home/me", …).
bool runs_in_background(std::string_view command);
std::string limit_broad_find(const std::string& command);

// The terminal tool's handler, also run by POST /api/tools/terminal.
boost::asio::awaitable<std::string> handle_execute_terminal(ToolContext& ctx,
                                                            const boost::json::object& args);

}  // namespace vexo::tools::families
