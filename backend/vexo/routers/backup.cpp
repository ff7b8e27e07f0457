// The backup router: export the local data as one ZIP archive, restore such an archive, and
// wipe the local data.
#include <stdlib.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

#include "net/log_text.h"
#include "net/multipart.h"
#include "net/runtime.h"
#include "vexo/config/child_env.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/llm_client.h"
#include "vexo/database/settings_db.h"
#include "vexo/routers/backup_archive.h"
#include "vexo/routers/body_view.h"
#include "vexo/routers/common.h"
#include "vexo/routers/core_texts.h"
#include "vexo/routers/subsystem_calls.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// mkdtemp fills in the six X characters in place and creates the folder for the owner alone, so
// parallel exports and imports get separate folders. The pattern therefore has to be a writable
// string, and it holds the final path on return.
fs::path make_work_dir() {
  std::string pattern = (fs::temp_directory_path() / "vexo-backup-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw fs::filesystem_error("cannot create temporary folder", pattern,
                               std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

// Failures are dropped: this runs from a destructor and after the real outcome is settled, where a
// throw would end the program or hide that outcome.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Removes the export's temporary folder when the download is done (or never started).
struct WorkDirGuard {
  // Empty means there is nothing to remove, either because creation failed or because the path was
  // taken over to be removed elsewhere.
  fs::path path;
  ~WorkDirGuard() {
    if (!path.empty()) remove_quietly(path);
  }
};

// Streams the archive in pieces and then removes its folder. The coroutine holds its own share of
// the guard, so an early exit by exception still cleans up through the destructor.
net::awaitable<void> send_file(std::shared_ptr<WorkDirGuard> guard, fs::path file,
                               net::StreamWriter& out) {
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*in) throw std::runtime_error("cannot open " + file.string());
  while (true) {
    // Reads up to 1 MiB in an offloaded call. A 2.5 MiB file gives pieces of 1, 1 and 0.5 MiB; the
    // next read yields 0 bytes, and the empty piece ends the loop.
    std::string chunk = co_await net::offload([&in] {
      std::string buf(1 << 20, '\0');
      in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.resize(static_cast<std::size_t>(in->gcount()));
      return buf;
    });
    if (chunk.empty()) break;
    if (!co_await out.write(chunk)) break;
  }
  // The file is closed first, then the path is taken out of the guard, so the removal happens in
  // the offloaded call and the destructor finds nothing left to do.
  in.reset();
  const fs::path dir = std::exchange(guard->path, {});
  co_await net::offload([&dir] { remove_quietly(dir); });
}

// An error's text for an answer: a file-system error without the paths it names (the
// temporary folder's, the staging folders'), and no other text with the temporary folder.
std::string answer_text(const std::exception& e, const fs::path& work) {
  std::string text = e.what();
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    // The standard library usually appends the paths to the message in brackets, so exactly that
    // tail is rebuilt and cut. When the text does not end that way, only the error code's message
    // is kept.
    std::string paths;
    for (const fs::path* p : {&fe->path1(), &fe->path2()})
      if (!p->empty()) paths += " [" + p->string() + "]";
    if (!paths.empty() && text.ends_with(paths)) {
      text.resize(text.size() - paths.size());
    } else if (!fe->path1().empty()) {
      text = "filesystem error: " + fe->code().message();
    }
  }
  const std::string folder = work.string();
  // The search goes on from the replaced spot, and the replacement does not contain the folder's
  // path, so the loop ends. An empty folder, as when none was created, skips it.
  for (auto pos = text.find(folder); !folder.empty() && pos != std::string::npos;
       pos = text.find(folder, pos))
    text.replace(pos, folder.size(), "<temporary folder>");
  return text;
}

// Gives 15 characters for a four-digit year: eight digits, an underscore and six digits, in UTC.
// It goes into the archive's file name and has no colons or spaces.
std::string compact_utc_timestamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(net::system_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Keys of the reset list that are settings, with their blank value.
void blank_setting(config::Settings& s, std::string_view key) {
  static const std::pair<std::string_view, std::string config::Settings::*> table[] = {
      {"OPENAI_API_KEY", &config::Settings::OPENAI_API_KEY},
      {"ANTHROPIC_API_KEY", &config::Settings::ANTHROPIC_API_KEY},
      {"GOOGLE_API_KEY", &config::Settings::GOOGLE_API_KEY},
      {"ELEVENLABS_API_KEY", &config::Settings::ELEVENLABS_API_KEY},
      {"AZURE_SPEECH_KEY", &config::Settings::AZURE_SPEECH_KEY},
      {"GITHUB_TOKEN", &config::Settings::GITHUB_TOKEN},
      {"VERCEL_TOKEN", &config::Settings::VERCEL_TOKEN},
      {"NEON_API_KEY", &config::Settings::NEON_API_KEY},
      {"SMTP_HOST", &config::Settings::SMTP_HOST},
      {"SMTP_USER", &config::Settings::SMTP_USER},
      {"SMTP_PASSWORD", &config::Settings::SMTP_PASSWORD},
      {"IMAP_HOST", &config::Settings::IMAP_HOST},
      {"IMAP_USER", &config::Settings::IMAP_USER},
      {"IMAP_PASSWORD", &config::Settings::IMAP_PASSWORD},
      {"TWILIO_ACCOUNT_SID", &config::Settings::TWILIO_ACCOUNT_SID},
      {"TWILIO_AUTH_TOKEN", &config::Settings::TWILIO_AUTH_TOKEN},
      {"TWILIO_PHONE_NUMBER", &config::Settings::TWILIO_PHONE_NUMBER},
      {"USER_PHONE_NUMBER", &config::Settings::USER_PHONE_NUMBER},
      {"TELEGRAM_BOT_TOKEN", &config::Settings::TELEGRAM_BOT_TOKEN},
      {"TELEGRAM_CHAT_ID", &config::Settings::TELEGRAM_CHAT_ID},
      {"DISCORD_BOT_TOKEN", &config::Settings::DISCORD_BOT_TOKEN},
      {"AGENT_API_KEY", &config::Settings::AGENT_API_KEY},
  };
  // This one holds JSON, so its blank form is an empty object and not an empty string.
  if (key == "MCP_SERVERS") {
    s.MCP_SERVERS = "{}";
    return;
  }
  for (const auto& [name, member] : table) {
    if (name == key) s.*member = "";
  }
}

// Builds the archive in a temporary folder and answers with a stream of it. The shared guard ties
// the folder's life to the response, so the folder outlasts this function and goes when the
// download ends.
net::awaitable<net::Response> export_route(net::Request&) {
  const auto paths = backup::Paths::from(config::settings());
  const std::string timestamp = compact_utc_timestamp();
  const std::string iso = utc_now_iso();
  auto guard = std::make_shared<WorkDirGuard>();
  backup::ExportResult result;
  std::optional<std::string> error;
  try {
    guard->path = co_await net::offload(make_work_dir);
    const fs::path work = guard->path;
    result = co_await net::offload([&paths, &work, &timestamp, &iso] {
      return backup::export_archive(paths, work, timestamp, iso);
    });
  } catch (const std::exception& e) {
    spdlog::error("{}{}", texts::kExportFailed, net::log_safe(e.what()));
    // Only recorded here, since co_await is not allowed inside a catch block; the cleanup and the
    // 500 follow below.
    error = answer_text(e, guard->path);
  }
  if (error) {
    const fs::path dir = std::exchange(guard->path, {});
    co_await net::offload([&dir] { remove_quietly(dir); });
    throw net::HttpError(500, *error);
  }
  const fs::path archive = result.archive;
  auto res = net::Response::streamed(
      [guard, archive](net::StreamWriter& out) { return send_file(guard, archive, out); },
      "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=\"" + result.file_name + "\"");
  co_return res;
}


// After an import the account client holds what the restored database holds: an export
// keeps no sign-in tokens, so the old session does not outlive the data it belonged to.
void restore_sign_in_state() {
  auto& cloud = llm::cloud();
  try {
    cloud.load_tokens_from_db();
  } catch (const std::exception& e) {
    spdlog::warn("Backup import: the sign-in state could not be read; signed out: {}", e.what());
    cloud.sign_out_in_memory();
  }
  cloud.forget_signed_in_state();
}

// Checks the upload, saves and unpacks it in a temporary folder, then lets the archive code
// replace the local data. Refusals before the folder exists throw at once; later errors are
// recorded so the folder is removed first.
net::awaitable<net::Response> import_route(net::Request& req) {
  const std::string content_type(req.header("Content-Type").value_or(""));
  auto upload = co_await net::offload([&req] { return std::make_shared<BodyView>(req); });
  const auto parts = co_await net::offload(
      [&upload, &content_type] { return net::parse_multipart(content_type, upload->view()); });
  const net::MultipartPart* file = net::find_part(parts, "file");
  if (!file) {
    json::object e{{"type", "missing"},
                   {"loc", json::array{"body", "file"}},
                   {"msg", "Field required"},
                   {"input", nullptr}};
    throw net::HttpError(422, json::value(json::array{e}));
  }
  // The suffix check is case-sensitive: a name ending in .ZIP is refused.
  if (!file->filename || !file->filename->ends_with(".zip"))
    throw net::HttpError(400, texts::kMustUploadZip);

  const auto paths = backup::Paths::from(config::settings());
  fs::path work;
  std::optional<net::HttpError> failure;
  std::optional<std::string> timestamp;
  try {
    work = co_await net::offload(make_work_dir);
    const std::string_view data = file->data;
    auto opened = co_await net::offload([&work, &data] {
      {
        // The inner block closes the stream before unpack_backup opens the file, and the flush
        // turns a full disk into an error here.
        std::ofstream out(work / "upload.zip", std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) throw std::runtime_error("cannot save the upload");
      }
      return backup::unpack_backup(work / "upload.zip", work);
    });
    timestamp = opened.timestamp;
    co_await net::offload(
        [&paths, &work] { backup::restore_unpacked(paths, database::engine(), work); });
    // The live settings and the sign-in state still describe the old data, so both are reloaded
    // once the new database is in place.
    database::load_app_settings_from_db(database::engine(), config::settings());
    restore_sign_in_state();
  } catch (const backup::InvalidBackup& e) {
    failure.emplace(400, std::string(e.what()));
  } catch (const std::exception& e) {
    spdlog::error("{}{}", texts::kImportFailed, net::log_safe(e.what()));
    failure.emplace(500, answer_text(e, work));
  }
  if (!work.empty()) co_await net::offload([&work] { remove_quietly(work); });
  if (failure) throw *failure;
  json::object body{{"restored", true}};
  if (timestamp) {
    body["timestamp"] = *timestamp;
  } else {
    body["timestamp"] = nullptr;
  }
  co_return net::Response::json(body);
}

// Wipes storage first, then sessions, files, environment keys and clients, and at last rebuilds
// the folders and reloads the settings. The steps are not undone: an error in one skips the rest
// and is answered with 500.
net::awaitable<net::Response> reset_route(net::Request&) {
  std::optional<std::string> error;
  std::vector<fs::path> kept;
  try {
    auto& s = config::settings();
    const auto paths = backup::Paths::from(s);
    kept = co_await net::offload(
        [&paths] { return backup::reset_storage(paths, database::engine()); });
    subsystems::clear_sessions();
    co_await net::offload([&paths] { backup::reset_files(paths); });
    // Each key is cleared in the child environment and in the live settings; reset_files has
    // already dealt with the env file.
    for (const auto key : backup::RESET_ENV_KEYS) {
      config::unset_child_variable(key);
      blank_setting(s, key);
    }
    llm::reset_clients();
    try {
      llm::cloud().sign_out_in_memory();
    } catch (const std::exception&) {
      // The stored tokens went with the dropped tables.
    }
    // The offloaded call works on a copy, so it does not read the live settings while they may
    // change.
    const config::Settings snapshot = s;
    co_await net::offload([&snapshot] {
      snapshot.ensure_data_directories();
      fs::create_directories(snapshot.WORKSPACE_DIR);
    });
    s.ONBOARDING_COMPLETE = false;
    database::load_app_settings_from_db(database::engine(), s);
    spdlog::info(texts::kResetComplete);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    spdlog::error("{}{}", texts::kResetFailed, *error);
    throw net::HttpError(500, *error);
  }
  // The folders outside the data directory (a workspace of the user's choosing) were left as
  // they were; the answer names them.
  json::object body{{"reset", true}};
  if (!kept.empty()) {
    json::array list;
    for (const auto& p : kept) list.emplace_back(p.string());
    body["untouched"] = std::move(list);
  }
  co_return net::Response::json(body);
}

}  // namespace

net::Router backup_router() {
  net::Router r("/backup");
  r.post("/export", export_route);
  r.post("/import", import_route).body(backup::kMaxImportBytes, true);
  r.post("/reset", reset_route);
  return r;
}

}  // namespace vexo::routers
