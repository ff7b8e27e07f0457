// Messages sent on the user's behalf through the configured channels.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kMessagingDefinitions = {
    {"send_message",
     "Send a message, or a file, through one channel (Telegram, SMS, e-mail, Discord).",
     R"J({"channel":{"type":"string","enum":["telegram","sms","email","discord"],"description":"The channel"},
        "to":{"type":"string","description":"Phone number, e-mail address or chat id; omit on Telegram for the linked chat"},
        "message":{"type":"string","description":"The message (the caption when a file is sent)"},
        "subject":{"type":"string","description":"Subject (e-mail only)"},
        "file_path":{"type":"string","description":"Absolute path of a file to attach"}})J",
     "channel"},
    {"list_channels", "List the messaging channels and whether each is configured."},
    {"send_voice_note", "Speak the text and send it as a Telegram voice message.",
     R"J({"channel":{"type":"string","enum":["telegram"],"description":"The channel"},
        "to":{"type":"string","description":"Chat id; omit for the linked chat"},
        "text":{"type":"string","description":"The text to speak"}})J",
     "channel,text"},
};

}  // namespace

Family messaging() {
  return Family{"messaging", &kMessagingDefinitions,
                unavailable_handlers({"read_emails", "make_phone_call", "send_message",
                                      "list_channels", "send_voice_note"})};
}

}  // namespace vexo::tools::families
