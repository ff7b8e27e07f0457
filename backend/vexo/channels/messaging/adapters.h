// The five adapters of the registry. telegram, discord and imessage pick the recipient and call
// their platform's client; sms and email talk to their services themselves.
#pragma once

#include <memory>

#include "vexo/channels/messaging/channel.h"

namespace vexo::messaging {

inline constexpr std::string_view kDefaultEmailSubject = "Message from Zarel";
inline constexpr std::size_t kSmsMaxLength = 1600;

std::shared_ptr<MessageChannel> make_telegram_channel();
std::shared_ptr<MessageChannel> make_sms_channel();
std::shared_ptr<MessageChannel> make_email_channel();
std::shared_ptr<MessageChannel> make_discord_channel();
std::shared_ptr<MessageChannel> make_imessage_channel();

}  // namespace vexo::messaging
