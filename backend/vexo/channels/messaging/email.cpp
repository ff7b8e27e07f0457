// The e-mail adapter: GMime writes the message, libcurl sends it over SMTP with STARTTLS
// required (never a login in the clear), on the blocking pool. Both are opened on first use.
#include <curl/curl.h>
#include <gmime/gmime.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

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

// GMime, opened the first time a message is written: linked in, it and the GIO and GnuPG
// libraries it brings would be loaded at every start of the backend. Its functions, and the
// GLib and GObject ones this file needs, are called through these pointers, typed after their
// own declarations. The headers' type-check and cast macros call into GObject, so they are not
// used here: an upcast takes the parent member, a type check goes through the pointers.
struct Mime {
  decltype(&::internet_address_list_parse) address_list_parse;
  decltype(&::internet_address_list_length) address_list_length;
  decltype(&::internet_address_list_get_address) address_list_get_address;
  decltype(&::internet_address_list_append) address_list_append;
  decltype(&::internet_address_mailbox_get_type) address_mailbox_get_type;
  decltype(&::internet_address_mailbox_get_addr) address_mailbox_get_addr;
  decltype(&::g_mime_message_new) message_new;
  decltype(&::g_mime_message_add_mailbox) message_add_mailbox;
  decltype(&::g_mime_message_get_addresses) message_get_addresses;
  decltype(&::g_mime_message_set_subject) message_set_subject;
  decltype(&::g_mime_message_set_date) message_set_date;
  decltype(&::g_mime_message_set_message_id) message_set_message_id;
  decltype(&::g_mime_message_set_mime_part) message_set_mime_part;
  decltype(&::g_mime_utils_generate_message_id) utils_generate_message_id;
  decltype(&::g_mime_text_part_new_with_subtype) text_part_new_with_subtype;
  decltype(&::g_mime_text_part_set_text) text_part_set_text;
  decltype(&::g_mime_text_part_set_charset) text_part_set_charset;
  decltype(&::g_mime_part_new_with_type) part_new_with_type;
  decltype(&::g_mime_part_set_content_encoding) part_set_content_encoding;
  decltype(&::g_mime_part_set_content) part_set_content;
  decltype(&::g_mime_part_set_filename) part_set_filename;
  decltype(&::g_mime_multipart_new_with_subtype) multipart_new_with_subtype;
  decltype(&::g_mime_multipart_add) multipart_add;
  decltype(&::g_mime_stream_mem_new_with_buffer) stream_mem_new_with_buffer;
  decltype(&::g_mime_data_wrapper_new_with_stream) data_wrapper_new_with_stream;
  decltype(&::g_mime_format_options_clone) format_options_clone;
  decltype(&::g_mime_format_options_set_newline_format) format_options_set_newline_format;
  decltype(&::g_mime_format_options_free) format_options_free;
  decltype(&::g_mime_object_to_string) object_to_string;
  decltype(&::g_type_check_instance_is_a) g_type_check_instance_is_a;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::g_date_time_new_now_utc) g_date_time_new_now_utc;
  decltype(&::g_date_time_unref) g_date_time_unref;
  decltype(&::g_free) g_free;
};

// Binds the functions and starts the library (once: a table that binds is kept). GLib's and
// GObject's functions are looked up through GMime's handle too, whose search covers the
// libraries it was linked to: they are the very copies GMime allocates and counts references
// with, and one name is all there is to open.
bool bind_mime(void* lib, Mime& m) {
#define HALVO_BIND(field, name) utils::bind_symbol(lib, m.field, #name)
  decltype(&::g_mime_init) init = nullptr;
  const bool bound =
      HALVO_BIND(address_list_parse, internet_address_list_parse) &&
      HALVO_BIND(address_list_length, internet_address_list_length) &&
      HALVO_BIND(address_list_get_address, internet_address_list_get_address) &&
      HALVO_BIND(address_list_append, internet_address_list_append) &&
      HALVO_BIND(address_mailbox_get_type, internet_address_mailbox_get_type) &&
      HALVO_BIND(address_mailbox_get_addr, internet_address_mailbox_get_addr) &&
      HALVO_BIND(message_new, g_mime_message_new) &&
      HALVO_BIND(message_add_mailbox, g_mime_message_add_mailbox) &&
      HALVO_BIND(message_get_addresses, g_mime_message_get_addresses) &&
      HALVO_BIND(message_set_subject, g_mime_message_set_subject) &&
      HALVO_BIND(message_set_date, g_mime_message_set_date) &&
      HALVO_BIND(message_set_message_id, g_mime_message_set_message_id) &&
      HALVO_BIND(message_set_mime_part, g_mime_message_set_mime_part) &&
      HALVO_BIND(utils_generate_message_id, g_mime_utils_generate_message_id) &&
      HALVO_BIND(text_part_new_with_subtype, g_mime_text_part_new_with_subtype) &&
      HALVO_BIND(text_part_set_text, g_mime_text_part_set_text) &&
      HALVO_BIND(text_part_set_charset, g_mime_text_part_set_charset) &&
      HALVO_BIND(part_new_with_type, g_mime_part_new_with_type) &&
      HALVO_BIND(part_set_content_encoding, g_mime_part_set_content_encoding) &&
      HALVO_BIND(part_set_content, g_mime_part_set_content) &&
      HALVO_BIND(part_set_filename, g_mime_part_set_filename) &&
      HALVO_BIND(multipart_new_with_subtype, g_mime_multipart_new_with_subtype) &&
      HALVO_BIND(multipart_add, g_mime_multipart_add) &&
      HALVO_BIND(stream_mem_new_with_buffer, g_mime_stream_mem_new_with_buffer) &&
      HALVO_BIND(data_wrapper_new_with_stream, g_mime_data_wrapper_new_with_stream) &&
      HALVO_BIND(format_options_clone, g_mime_format_options_clone) &&
      HALVO_BIND(format_options_set_newline_format, g_mime_format_options_set_newline_format) &&
      HALVO_BIND(format_options_free, g_mime_format_options_free) &&
      HALVO_BIND(object_to_string, g_mime_object_to_string) &&
      HALVO_BIND(g_type_check_instance_is_a, g_type_check_instance_is_a) &&
      HALVO_BIND(g_object_unref, g_object_unref) &&
      HALVO_BIND(g_date_time_new_now_utc, g_date_time_new_now_utc) &&
      HALVO_BIND(g_date_time_unref, g_date_time_unref) && HALVO_BIND(g_free, g_free) &&
      utils::bind_symbol(lib, init, "g_mime_init");
#undef HALVO_BIND
  if (bound) init();
  return bound;
}

// By the name the build found (HALVO_GMIME_SONAME, from CMake).
utils::FirstUseLibrary<Mime> mime_library(HALVO_GMIME_SONAME, bind_mime);

// GMime and libcurl, opened and started on the caller's thread (the loop), before the blocking
// pool writes and sends. GMime is needed at once (for the recipient): null without it, with the
// reason, which names the library, in `why`.
const Mime* open_libraries(std::string* why) {
  const Mime* mime = mime_library.get(why);
  if (mime) (void)curl_library.get();
  return mime;
}

// The one mailbox address of `to`, or nothing when `to` is not exactly one address.
std::optional<std::string> single_mailbox(const Mime& m, const std::string& to) {
  if (has_line_break(to)) return std::nullopt;
  InternetAddressList* list = m.address_list_parse(nullptr, to.c_str());
  if (!list) return std::nullopt;
  std::optional<std::string> out;
  if (m.address_list_length(list) == 1) {
    InternetAddress* a = m.address_list_get_address(list, 0);
    if (a && m.g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(a),
                                          m.address_mailbox_get_type())) {
      const char* addr = m.address_mailbox_get_addr(reinterpret_cast<InternetAddressMailbox*>(a));
      if (addr && *addr && std::string_view(addr).find('@') != std::string_view::npos) out = addr;
    }
  }
  m.g_object_unref(list);
  return out;
}

std::string compose(const Mime& m, const std::string& from, const std::string& to,
                    const std::string& subject, const std::string& body,
                    const std::optional<Attachment>& attachment) {
  GMimeMessage* message = m.message_new(TRUE);
  m.message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, nullptr, from.c_str());
  InternetAddressList* rcpt = m.address_list_parse(nullptr, to.c_str());
  m.address_list_append(m.message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), rcpt);
  m.g_object_unref(rcpt);
  m.message_set_subject(message, subject.c_str(), "utf-8");
  GDateTime* now = m.g_date_time_new_now_utc();
  m.message_set_date(message, now);
  m.g_date_time_unref(now);
  const auto at = from.find('@');
  const std::string domain = at == std::string::npos ? "localhost" : from.substr(at + 1);
  char* id = m.utils_generate_message_id(domain.c_str());
  m.message_set_message_id(message, id);
  m.g_free(id);

  GMimeTextPart* part = m.text_part_new_with_subtype("plain");
  m.text_part_set_text(part, body.c_str());
  m.text_part_set_charset(part, "utf-8");
  // Long or non-ASCII lines must not reach the wire as they are.
  m.part_set_content_encoding(&part->parent_object, GMIME_CONTENT_ENCODING_BASE64);
  GMimeObject* text_object = &part->parent_object.parent_object;
  if (!attachment) {
    m.message_set_mime_part(message, text_object);
  } else {
    GMimeMultipart* mixed = m.multipart_new_with_subtype("mixed");
    m.multipart_add(mixed, text_object);
    const auto slash = attachment->mimetype.find('/');
    const std::string type =
        slash == std::string::npos ? "application" : attachment->mimetype.substr(0, slash);
    const std::string subtype =
        slash == std::string::npos ? "octet-stream" : attachment->mimetype.substr(slash + 1);
    GMimePart* file = m.part_new_with_type(type.c_str(), subtype.c_str());
    GMimeStream* stream =
        m.stream_mem_new_with_buffer(attachment->bytes.data(), attachment->bytes.size());
    GMimeDataWrapper* content =
        m.data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    m.part_set_content(file, content);
    m.g_object_unref(content);
    m.g_object_unref(stream);
    m.part_set_filename(file, attachment->filename.c_str());
    m.part_set_content_encoding(file, GMIME_CONTENT_ENCODING_BASE64);
    m.multipart_add(mixed, &file->parent_object);
    m.g_object_unref(file);
    m.message_set_mime_part(message, &mixed->parent_object);
    m.g_object_unref(mixed);
  }
  m.g_object_unref(part);

  GMimeFormatOptions* options = m.format_options_clone(nullptr);
  m.format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* text = m.object_to_string(&message->parent_object, options);
  std::string out(text ? text : "");
  m.g_free(text);
  m.format_options_free(options);
  m.g_object_unref(message);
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
    std::string why;
    const Mime* mime = open_libraries(&why);
    if (!mime) fail("SMTP error: the e-mail writer cannot be loaded (" + why + ")");
    std::string subject(kDefaultEmailSubject);
    if (const auto* s = metadata.if_contains("subject"); s && s->is_string())
      subject = std::string(s->as_string());
    const auto mailbox = single_mailbox(*mime, to);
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
    co_await net::offload([mime, pending, body, title, file, out] {
      pending->payload = compose(*mime, pending->from, pending->to, *title, *body, *file);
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
