// The tools this build runs on this machine, in the order the backend lists them: what the tool
// routes and the tunnel's profile both answer.
export const TOOLS_HERE = [
  "activate_learning_mode", "cancel_alarm", "cancel_task", "canvas_add_slide", "canvas_close",
  "canvas_navigate", "canvas_open", "canvas_preview_document", "canvas_update",
  "clear_sequence_summary", "complete_task", "contacts_create", "contacts_delete", "contacts_get",
  "contacts_list", "contacts_search", "contacts_update", "create_agent", "create_task",
  "create_tool", "delete_custom_tool", "delete_recurring_task", "delete_skill", "download_doc",
  "edit_file", "execute_terminal", "get_current_time", "glob_files", "grep", "halvo_account_info",
  "halvo_docs_add_to_collection", "halvo_docs_create_collection", "halvo_docs_delete",
  "halvo_docs_delete_collection", "halvo_docs_get", "halvo_docs_get_collection", "halvo_docs_list",
  "halvo_docs_list_collections", "halvo_docs_read", "halvo_docs_remove_from_collection",
  "halvo_docs_upload", "halvo_get_credits", "halvo_ping_get_messages", "halvo_ping_get_thread",
  "halvo_ping_list_channels", "halvo_ping_send_message", "learn_skill", "list_agents",
  "list_alarms", "list_custom_tools", "list_directory", "list_processes", "list_recurring_tasks",
  "list_skills", "list_tasks", "list_terminals", "lsp_definition", "lsp_diagnostics",
  "lsp_hover", "lsp_references", "multi_edit_file", "pause_agent", "pick_task",
  "plan_approval", "read_doc", "read_document", "read_file", "read_image", "read_memory",
  "read_process_log", "read_terminal", "remember_human", "restart_terminal", "run_smart_script",
  "save_sequence_summary", "save_skill", "search_files", "search_in_chats", "search_memory",
  "search_skills", "set_alarm", "set_favicon_to_skill", "spawn_agent", "stop_process",
  "stop_terminal", "summarize_conversation", "terminal_send", "update_memory", "update_profile",
  "update_soul", "web_fetch", "web_search", "write_file",
];
