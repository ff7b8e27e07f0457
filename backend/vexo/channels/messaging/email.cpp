// The e-mail adapter: GMime writes the message, libcurl sends it over SMTP with STARTTLS
// required (never a login in the clear), on the blocking pool.
#include <curl/curl.h>
#include <gmime/gmime.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <stdexcept>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/channels/messaging/adapters.h"
#include "vexo/channels/messaging/attachment.h"
#include "vexo/config/settings.h"
#include "vexo/utils/first_use_library.h"

namespace vexo::messaging {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr long kSmtpConnectTimeoutSeconds = 10;
constexpr long kSmtpTotalTimeoutSeconds = 60;

bool has_line_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// libcurl, opened the first time a message is sent: linked in, it and the TLS, Kerberos, LDAP
// and SSH libraries it brings would be loaded at every start of the backend, and most runs send
// no e-mail. Its functions are called through these pointers, typed after its own declarations.
struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Binds the functions and starts the library.
bool bind_curl(void* lib, Curl& c) {
  using utils::bind_symbol;
  decltype(&::curl_global_init) global_init = nullptr;
  return bind_symbol(lib, global_init, "curl_global_init") &&
         bind_symbol(lib, c.easy_init, "curl_easy_init") &&
         bind_symbol(lib, c.easy_setopt, "curl_easy_setopt") &&
         bind_symbol(lib, c.easy_perform, "curl_easy_perform") &&
         bind_symbol(lib, c.easy_cleanup, "curl_easy_cleanup") &&
         bind_symbol(lib, c.easy_strerror, "curl_easy_strerror") &&
         bind_symbol(lib, c.slist_append, "curl_slist_append") &&
         bind_symbol(lib, c.slist_free_all, "curl_slist_free_all") &&
         global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// By the name the build found (HALVO_CURL_SONAME, from CMake).
utils::FirstUseLibrary<Curl> curl_library(HALVO_CURL_SONAME, bind_curl);

// Opened and started on the caller's thread (the loop), before the blocking pool sends.
void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  (void)curl_library.get();
}

// The one mailbox address of `to`, or nothing when `to` is not exactly one address.
std::optional<std::string> single_mailbox(const std::string& to) {
  if (has_line_break(to)) return std::nullopt;
  InternetAddressList* list = internet_address_list_parse(nullptr, to.c_str());
  if (!list) return std::nullopt;
  std::optional<std::string> out;
  if (internet_address_list_length(list) == 1) {
    InternetAddress* a = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr && *addr && std::string_view(addr).find('@') != std::string_view::npos) out = addr;
    }
  }
  g_object_unref(list);
  return out;
}

std::string compose(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& body, const std::optional<Attachment>& attachment) {
  GMimeMessage* message = g_mime_message_new(TRUE);
  g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, nullptr, from.c_str());
  InternetAddressList* rcpt = internet_address_list_parse(nullptr, to.c_str());
  internet_address_list_append(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), rcpt);
  g_object_unref(rcpt);
  g_mime_message_set_subject(message, subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message, now);
  g_date_time_unref(now);
  const auto at = from.find('@');
  const std::string domain = at == std::string::npos ? "localhost" : from.substr(at + 1);
  char* id = g_mime_utils_generate_message_id(domain.c_str());
  g_mime_message_set_message_id(message, id);
  g_free(id);

  GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
  g_mime_text_part_set_text(part, body.c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  // Long or non-ASCII lines must not reach the wire as they are.
  g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_BASE64);
  if (!attachment) {
    g_mime_message_set_mime_part(message, GMIME_OBJECT(part));
  } else {
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_add(mixed, GMIME_OBJECT(part));
    const auto slash = attachment->mimetype.find('/');
    const std::string type = slash == std::string::npos ? "application" : attachment->mimetype.substr(0, slash);
    const std::string subtype =
        slash == std::string::npos ? "octet-stream" : attachment->mimetype.substr(slash + 1);
    GMimePart* file = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(attachment->bytes.data(), attachment->bytes.size());
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(file, content);
    g_object_unref(content);
    g_object_unref(stream);
    g_mime_part_set_filename(file, attachment->filename.c_str());
    g_mime_part_set_content_encoding(file, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed, GMIME_OBJECT(file));
    g_object_unref(file);
    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
    g_object_unref(mixed);
  }
  g_object_unref(part);

  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(GMIME_OBJECT(message), options);
  std::string out(text ? text : "");
  g_free(text);
  g_mime_format_options_free(options);
  g_object_unref(message);
  return out;
}

struct Upload {
  const std::string* data;
  std::size_t pos = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->data->size() - u->pos);
  std::memcpy(buffer, u->data->data() + u->pos, n);
  u->pos += n;
  return n;
}

std::string smtp_failure(CURLcode code, const std::string& detail, const std::string& to) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return "SMTP authentication failed: " + detail;
    case CURLE_SEND_ERROR:
      if (detail.starts_with("RCPT failed")) return "Recipient refused: " + to;
      return "Cannot connect to SMTP server: " + detail;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "Cannot connect to SMTP server: " + detail;
    default:
      return "SMTP error: " + detail;
  }
}

struct SmtpJob {
  std::string host;
  int port = 587;
  std::string user;
  std::string password;
  std::string from;
  std::string rcpt;
  std::string to;
  std::string payload;
};

// The error text, empty on success. Blocking.
std::string deliver(const SmtpJob& job) {
  std::string why;
  const Curl* c = curl_library.get(&why);
  if (!c) return "SMTP error: the SMTP client cannot be loaded (" + why + ")";
  CURL* curl = c->easy_init();
  if (!curl) return "SMTP error: cannot start the SMTP client";
  char error[CURL_ERROR_SIZE] = {0};
  const std::string url = "smtp://" + job.host + ":" + std::to_string(job.port);
  Upload upload{&job.payload};
  curl_slist* rcpt = c->slist_append(nullptr, ("<" + job.rcpt + ">").c_str());
  c->easy_setopt(curl, CURLOPT_URL, url.c_str());
  c->easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  c->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    c->easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    c->easy_setopt(curl, CURLOPT_CAPATH, dir);
  c->easy_setopt(curl, CURLOPT_USERNAME, job.user.c_str());
  c->easy_setopt(curl, CURLOPT_PASSWORD, job.password.c_str());
  c->easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + job.from + ">").c_str());
  c->easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  c->easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
  c->easy_setopt(curl, CURLOPT_READDATA, &upload);
  c->easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  c->easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.payload.size()));
  c->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kSmtpConnectTimeoutSeconds);
  c->easy_setopt(curl, CURLOPT_TIMEOUT, kSmtpTotalTimeoutSeconds);
  c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c->easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  c->easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = c->easy_perform(curl);
  c->slist_free_all(rcpt);
  c->easy_cleanup(curl);
  if (code == CURLE_OK) return {};
  const std::string detail = error[0] ? error : c->easy_strerror(code);
  return smtp_failure(code, detail, job.to);
}

class EmailChannel : public MessageChannel {
 public:
  std::string channel_id() const override { return "email"; }
  std::string display_name() const override { return "Email (SMTP)"; }
  ChannelCapabilities capabilities() const override { return {100000, false, true, false, false}; }
  bool is_configured() const override {
    const auto& s = config::settings();
    return !s.SMTP_HOST.empty() && !s.SMTP_USER.empty();
  }
  asio::awaitable<json::object> send(std::string to, std::string content,
                                     json::object metadata) override {
    init_libraries();
    std::string subject(kDefaultEmailSubject);
    if (const auto* s = metadata.if_contains("subject"); s && s->is_string())
      subject = std::string(s->as_string());
    const auto mailbox = single_mailbox(to);
    if (!mailbox) fail("Recipient refused: " + to);
    if (has_line_break(subject)) fail("SMTP error: header holds a line break");
    const auto& s = config::settings();
    SmtpJob job;
    job.host = s.SMTP_HOST;
    job.port = s.SMTP_PORT;
    job.user = s.SMTP_USER;
    job.password = s.SMTP_PASSWORD;
    job.from = s.SMTP_USER;
    job.rcpt = *mailbox;
    job.to = to;
    const auto attachment = attachment_of(metadata);
    // The job lives in this frame until the pool has run it; the pool gets a pointer. A large
    // attachment is encoded there too.
    SmtpJob* pending = &job;
    const std::string* body = &content;
    const std::string* title = &subject;
    const std::optional<Attachment>* file = &attachment;
    std::string error;
    std::string* out = &error;
    co_await net::offload([pending, body, title, file, out] {
      pending->payload = compose(pending->from, pending->to, *title, *body, *file);
      *out = deliver(*pending);
    });
    if (!error.empty()) fail(error);
    co_return json::object{{"to", to}, {"subject", subject}};
  }

 private:
  [[noreturn]] static void fail(const std::string& text) {
    spdlog::error("Email send failed: {}", text);
    throw std::invalid_argument(text);
  }
};

}  // namespace

std::shared_ptr<MessageChannel> make_email_channel() { return std::make_shared<EmailChannel>(); }

}  // namespace vexo::messaging
