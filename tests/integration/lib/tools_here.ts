// The tools this build runs on this machine, in the order the backend lists them: what the tool
// routes and the tunnel's profile both answer.
export const TOOLS_HERE = [
  "cancel_alarm", "cancel_task", "canvas_add_slide", "canvas_close", "canvas_navigate", "canvas_open",
  "canvas_preview_document", "canvas_update", "complete_task", "create_agent", "create_task", "create_tool", "delete_custom_tool",
  "delete_recurring_task", "edit_file", "execute_terminal", "glob_files", "grep", "list_agents",
  "list_alarms", "list_custom_tools", "list_directory", "list_processes", "list_recurring_tasks",
  "list_tasks", "list_terminals", "multi_edit_file", "pick_task", "plan_approval", "read_document",
  "read_file", "read_image", "read_process_log", "read_terminal", "restart_terminal", "run_smart_script",
  "search_files", "set_alarm", "spawn_agent", "stop_process", "stop_terminal", "terminal_send",
  "web_fetch", "web_search", "write_file",
];
