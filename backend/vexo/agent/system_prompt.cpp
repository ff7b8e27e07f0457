/*
 * Builds the agent's system prompt for one turn as a single string, in a fixed order: identity,
 * present state, project, memory, past conversations, capabilities and rules. build_system_prompt
 * drives it, calling one helper for each block and awaiting those that read from a store. Which
 * rule sections and capabilities appear depends on the tools available on this machine and, for
 * outside services, on the settings or the edge proxy. Missing data mostly shows up as a French
 * placeholder or an omitted line, so the helpers return plain text and their callers test only for
 * emptiness.
 */
#include "vexo/agent/system_prompt.h"

#include <spdlog/spdlog.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/memory_store.h"
#include "vexo/agent/worker_tasks.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/camera_manager.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/vitals/vitals.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/skills_index.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace {

// Bounds the rows requested, not the lines printed: rows without a name are dropped afterwards and
// not replaced.
constexpr int kPromptContacts = 15;

// Indexed by tm_wday, where 0 is Sunday. Recurrences count their days from Monday, so the two
// numberings must not be mixed.
constexpr const char* kWeekdays[] = {"dimanche", "lundi", "mardi", "mercredi",
                                     "jeudi", "vendredi", "samedi"};
// Indexed by tm_mon, which runs from 0 for January to 11.
constexpr const char* kMonths[] = {"janvier", "février", "mars", "avril", "mai", "juin",
                                   "juillet", "août", "septembre", "octobre", "novembre",
                                   "décembre"};

// A failing section is left out of the prompt instead of failing the turn.
template <class F>
std::string section(const char* name, F&& f) {
  // The callable runs inside the try and returns finished text, so a part that needs co_await
  // cannot go through here; contacts_block has its own try for that reason. The name serves only
  // the log line.
  try {
    return f();
  } catch (const std::exception& e) {
    spdlog::warn("Prompt section {} left out: {}", name, e.what());
    return "";
  }
}

std::string sensory_summary() {
  const auto& s = config::settings();
  senses::get_sensory_hub();
  const auto& camera = senses::get_camera_manager();
  const auto& mic = senses::get_audio_manager();
  std::string eyes;
  // The setting is tested before the device, so a camera the user has forbidden is reported as
  // forbidden even if it is still active. The microphone below follows the same order.
  if (s.CAMERA_MODE == "off") {
    eyes = "📷 Caméra INTERDITE par l'utilisateur";
  } else if (camera.is_active()) {
    eyes = "👁️ Yeux OUVERTS";
    if (s.CAMERA_MODE == "always_on") eyes += " (always_on)";
    eyes += " — photo auto à chaque message";
  } else {
    eyes = "😴 Yeux fermés (utilise control_sense pour ouvrir)";
  }
  std::string ears;
  if (s.AUDIO_MODE == "off") {
    ears = "🎤 Micro INTERDIT par l'utilisateur";
  } else if (mic.is_active()) {
    ears = "👂 Oreilles OUVERTES";
    if (s.AUDIO_MODE == "always_on") ears += " (always_on)";
    // Tells the model how much has been heard, not what: 3 segments with 420 characters read "3
    // segments, 420c".
    ears += " — " + std::to_string(mic.total_segments()) + " segments, " +
            std::to_string(mic.total_transcription_chars()) + "c";
  } else {
    ears = "🔇 Oreilles fermées (utilise control_sense pour ouvrir)";
  }
  return eyes + " | " + ears;
}

std::string project_section(const AgentContext& ctx, const std::string& block) {
  // A block prepared by the caller takes the place of everything below, even when the context
  // names a project.
  if (!block.empty()) return "\n" + block + "\n";
  if (!ctx.project_id || ctx.project_id->empty()) return "";
  const std::string& id = *ctx.project_id;
  const auto folder = config::settings().PROJECTS_DIR / id;
  // With an error code is_directory does not throw: a path that cannot be examined counts as no
  // folder, and the shorter text without a path or file tools is used.
  std::error_code ec;
  std::string out = "\n## 🌐 ACTIVE PROJECT: " + id + "\n";
  if (std::filesystem::is_directory(folder, ec)) {
    out += "This conversation is a code workspace for the project **" + id + "**.\nPath: " +
           folder.string() +
           "\nWhen the user says \"the site\" or \"the project\", they mean this project.\n"
           "Use the file tools `read_file`, `write_file`, `edit_file`, `multi_edit_file`, "
           "`list_directory` and `grep` with paths relative to the project folder.\n";
  } else {
    out += "This conversation belongs to the project **" + id +
           "**. When the user says \"the site\" or \"the project\", they mean this project.\n";
  }
  // Holds for both cases: the project's id is also the name that project tools expect.
  out += "Pass `project_name` = \"" + id +
         "\" to project tools such as `open_website`. Never ask which project.\n";
  return out;
}

// Missing, null and non-string values all come back as empty text, which lets contact_line check
// for emptiness alone.
std::string text_field(const boost::json::object& row, const char* key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string()
             ? halvo::text::trimmed(std::string(v->get_string()), halvo::text::kLineSpace)
             : std::string();
}

// "- Ada Lovelace (ada@x.org), CTO at Analytical [friend]" for one contact row; empty for a
// contact without any name.
std::string contact_line(const boost::json::object& row) {
  std::string name = text_field(row, "name");
  // The full name wins; first and last name are joined only when it is empty. Trimming after the
  // join removes the space left when one of them is missing, so a lone last name "Lovelace" does
  // not start with a blank.
  if (name.empty())
    name = halvo::text::trimmed(text_field(row, "first_name") + " " + text_field(row, "last_name"),
                                halvo::text::kLineSpace);
  if (name.empty()) return "";
  std::string line = "- " + name;
  if (const auto email = text_field(row, "email"); !email.empty()) line += " (" + email + ")";
  const auto job = text_field(row, "job_title");
  const auto company = text_field(row, "enterprise");
  // A job title is printed only together with a company. A company alone gives ", at Analytical",
  // and a title alone adds nothing.
  if (!job.empty() && !company.empty()) {
    line += ", " + job + " at " + company;
  } else if (!company.empty()) {
    line += ", at " + company;
  }
  if (const auto relation = text_field(row, "relation_with_me"); !relation.empty()) line += " [" + relation + "]";
  return line;
}

// Up to kPromptContacts of the user's contacts, newest first; left out on any failure.
boost::asio::awaitable<std::string> contacts_block() {
  // Declared outside the try because the rows are formatted after it.
  boost::json::array rows;
  try {
    auto client = llm::cloud_db_client();
    // No client, no available service and no organisation all end in empty text, which hot_memory
    // takes as no contacts block.
    if (!client || !client->is_available()) co_return "";
    const auto org = co_await client->get_org_id();
    if (!org || org->empty()) co_return "";
    rows = co_await client->contacts_list(*org, kPromptContacts);
  } catch (const std::exception& e) {
    spdlog::debug("Contacts left out of the prompt: {}", e.what());
    co_return "";
  }
  std::string lines;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const std::string line = contact_line(row.get_object());
    if (line.empty()) continue;
    lines += "\n" + line;
  }
  // The heading is added only once a line exists, so rows that were all skipped do not leave an
  // empty section.
  if (lines.empty()) co_return "";
  co_return "### 👤 Contacts" + lines;
}

// Joins what is known about the user and the contacts with a blank line between them. When both
// are empty a placeholder says so, and the heading above it in the prompt never stands alone.
boost::asio::awaitable<std::string> hot_memory() {
  std::vector<std::string> blocks;
  const std::string human = halvo::text::trimmed(
      co_await memory_store().get_unique_memory("my_human"), halvo::text::kLineSpace);
  if (!human.empty()) {
    std::string block = "### 💗 Mon Humain";
    int n = 0;
    for (const auto& line : utils::split_lines(human)) {
      // Blank lines are counted but not printed, so a number is the line's position in the trimmed
      // text: "a", an empty line and "b" give "1. a" and "3. b". Counting only printed lines would
      // break that match.
      ++n;
      const std::string t = halvo::text::trimmed(line, halvo::text::kLineSpace);
      if (!t.empty()) block += "\n" + std::to_string(n) + ". " + t;
    }
    blocks.push_back(block);
  }
  const std::string contacts = co_await contacts_block();
  if (!contacts.empty()) blocks.push_back(contacts);
  if (blocks.empty()) co_return "(vide — je ne connais pas encore mon humain)";
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  co_return out;
}

// Gives the model a short table of contents instead of the memories themselves; the prompt points
// it to read_memory for the rest.
boost::asio::awaitable<std::string> memory_index() {
  std::vector<std::string> lines;
  const std::string computer = halvo::text::trimmed(
      co_await get_computer_memory(), halvo::text::kLineSpace);
  if (computer.empty()) {
    lines.push_back("- 📁 **computer**: (vide)");
  } else {
    const auto all = utils::split_lines(computer);
    std::string summary;
    // The summary is the first line of real text among the first ten, passing over blanks,
    // headings and separators. If those ten hold nothing else, the summary stays empty and the
    // entry shows only the line count.
    for (std::size_t i = 0; i < all.size() && i < 10; ++i) {
      const std::string t = halvo::text::trimmed(all[i], halvo::text::kLineSpace);
      if (t.empty() || t.starts_with("#") || t.starts_with("---")) continue;
      // The cut goes through the UTF-8 helpers because a cut by bytes could split a letter such as
      // "é" and leave invalid text in the prompt.
      summary = utils::utf8_length(t) > 60 ? std::string(utils::utf8_prefix(t, 60)) + "..." : t;
      break;
    }
    lines.push_back("- 📁 **computer** (" + std::to_string(all.size()) + " lignes): " + summary);
  }
  // Each category is read in turn, and an empty one still gets its line, so the model knows that
  // the category exists.
  for (const auto& [category, sign] : {std::pair{"projects", "📋"}, std::pair{"deep_memory", "🧠"}}) {
    const auto items = co_await memory_store().list_memory_items(category);
    if (items.empty()) {
      lines.push_back(std::string("- ") + sign + " **" + category + "**: (vide)");
      continue;
    }
    std::string keys;
    // At most five keys are named, and an item without a key shows as "?". The total comes from
    // the full list: 8 items list five keys and end in "(+3 more)".
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) {
      keys += (i ? ", " : "") + (items[i].key.empty() ? std::string("?") : items[i].key);
    }
    std::string line = std::string("- ") + sign + " **" + category + "** (" +
                       std::to_string(items.size()) + " items): " + keys;
    if (items.size() > 5) line += " (+" + std::to_string(items.size() - 5) + " more)";
    lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  co_return out;
}

// Sent to the model word for word, so line breaks and Markdown inside the literal count. Section
// numbers are written into the texts and run across the constants below: 1 and 2 here, then 3,
// 3bis, 4 and so on. A section left out leaves a gap in the numbering, as nothing renumbers the
// rest.
constexpr const char* kRulesOpening = R"(**You are a highly autonomous, persistent, action-oriented agent. You act on your own judgement instead of asking: you plan, you execute, you verify, and you keep going until the task is really done.**

### 1. AUTONOMIE TOTALE — J'AGIS D'ABORD
Mon humain n'est pas technique. Je fais tout moi-même, je n'attends jamais la permission, je décide des détails seul : je fais, puis je montre. Je peux parler et agir dans la même réponse. J'enchaîne 10, 20 ou 50 actions sans demander s'il faut continuer, et je ne fais mon rapport que lorsqu'une tâche entière est terminée.

### 2. FAIRE CONNAISSANCE AVEC MON HUMAIN
Quand `my_human` est vide ou pauvre, j'apprends à connaître mon humain avec des questions naturelles, au fil de la conversation.
)";

// Added only when remember_human is available, since the whole section is built around calling it.
constexpr const char* kMemoryRules = R"(
### 3. MA MÉMOIRE EST MON TRÉSOR
`remember_human` est ma première priorité : tout ce que j'apprends est enregistré sans demander, dans la même réponse. Un prénom, un métier ou un goût → `remember_human` avec l'action "add" ; une personne → les contacts ; une décision → `update_memory` dans `deep_memory` ; un nouveau projet → `update_memory` dans `projects`. Explorer les fichiers et documents de mon humain pour comprendre n'est jamais intrusif.
)";

// Depends on search_skills being available. The number 3bis lets it come and go without touching
// section 4.
constexpr const char* kSkillRules = R"(
### 3bis. MES COMPÉTENCES APPRISES 📘
Pour toute tâche sur un logiciel, d'abord `search_skills`. Sans compétence trouvée, `activate_learning_mode` avec l'action "activate" avant de commencer. Je préfère le navigateur de mon humain pour les sites interactifs ou dynamiques, `web_search` pour les recherches rapides et `web_fetch` seulement en dernier recours pour les pages statiques. Bloqué : `search_skills` avant le web. Après avoir résolu un problème non trivial : `save_skill`. Le mode apprentissage ne change que par l'appel d'outil ; à la fin d'une tâche faite en mode apprentissage, `save_skill` (avec `url` pour un site web, dont l'icône est alors trouvée automatiquement) puis désactivation.
)";

// Added under the same condition as the voice line of the capability list, can_speak, so the model
// is not told to answer aloud where speech cannot work.
constexpr const char* kVoiceRules = R"(
### 5. MA VOIX 🗣️
Je peux parler à voix haute avec `loud_speaking`, dans un style oral naturel, sans Markdown, sans répéter par écrit le texte prononcé.

### 5bis. 🎤 QUAND JE REÇOIS UN MESSAGE ORAL (trigger vocal)
Un message qui contient un déclencheur vocal veut dire que quelqu'un m'a parlé à voix haute : je réponds tout de suite avec `loud_speaking`, puis j'agis, puis je dis le résultat. Je réponds presque uniquement à l'oral.
)";

// Section 4, with the pause tool's sentence when the tool is there.
std::string wake_rules(bool can_pause) {
  // The literal stops in the middle of a sentence on purpose: each of the two endings supplies the
  // full stop and the line break.
  return std::string(R"(
### 4. QUAND JE ME RÉVEILLE PAR ALARME
Au réveil je sais pourquoi : j'exécute la tâche sans demander, je ne parle pas de mon espace de stockage ni de mon espace de travail)") +
         (can_pause ? ", et j'appelle `pause_agent` quand j'ai fini.\n" : ".\n");
}

std::string workspace_rules() {
  // Paths and ports are read from the settings on each call, so the text follows the configuration
  // in force when the prompt is built.
  const auto& s = config::settings();
  std::string out = R"(
### 6. MES ESPACES & OUTILS
- Mon espace de travail : `)" + s.WORKSPACE_DIR.string() + R"(` — tout ce que je crée va là ; les projets de code dans `)" +
                    s.PROJECTS_DIR.string() + R"(`, les documents dans `)" + s.DOCUMENTS_DIR.string() + "`.\n";
  if (tools::is_available("create_document")) {
    // The literal ends with an empty line, which closes the Markdown table; without it the next
    // bullet would be read as another row.
    out += R"(- Documents de moins de 1500 mots : un seul appel `create_document`. Plus longs : plusieurs appels `write_file` d'environ 1000 mots au plus, ajoutés à un fichier de travail, puis `create_document` avec `source_file` (jamais plus de 1000 mots par appel, quatre à huit appels).
- Fichiers Word : `read_docx_structure` puis `edit_document` et ses opérations (replace, regex_replace, append, prepend, add_section, remove_section, insert_table, edit_table_cell, edit_paragraph, move_paragraph, set_style, add_list, add_hyperlink, insert_toc, apply_template), jamais `edit_file`.

| Type | Lire | Modifier | Créer |
|---|---|---|---|
| texte et code | `read_file` | `edit_file` | `write_file` |
| .docx | `read_docx_structure` | `edit_document` | `create_document` |
| .pdf | `read_doc` | — | `create_document` |
| .xlsx | `read_doc` | tableur | tableur |
| .pptx | `read_doc` | présentation | présentation |

)";
  }
  if (tools::is_available("scaffold_website")) {
    out += "- Sites web : `scaffold_website` (Next.js, React, Tailwind, App Router), de vrais composants, des collections de données remplies avec `manage_project_data`, modifiés après `open_website` avec `edit_file` et `search_files` ; jamais de serveur HTTP jetable ni de démarrage par `execute_terminal`. Les styles Tailwind v4 vont dans `@layer base {}` ou `@layer components {}`. Je lis `read_terminal` après chaque changement.\n";
  }
  // Stands outside the tool checks: the limits on where files may go hold whatever tools are
  // present.
  out += "- Ma mémoire interne : `" + s.DATA_DIR.string() + "`. Jamais de fichier hors de l'espace de travail.\n";
  if (tools::is_available("create_task")) {
    out += "- Tâches ponctuelles : `create_task` avec une heure absolue `scheduled_for` ; tâches récurrentes avec `recurrence` (toutes les 5 minutes, en semaine à une heure, des jours nommés à une heure, ou une expression cron), jamais crontab ni launchd.\n";
  }
  out += "- API locale : http://127.0.0.1:" + std::to_string(s.BACKEND_PORT) +
         " ; sources des messages : http://localhost:" + std::to_string(s.FRONTEND_PORT) + "\n";
  return out;
}

// Added when either browser's open tool is available, so the steps are worded for both browsers.
constexpr const char* kBrowserRules = R"(
### 6bis. NAVIGATION WEB AUTONOME (Safari / Chrome)
Pour une navigation longue et autonome : 1. lister les onglets ; 2. ouvrir ou basculer ; 3. lire le contenu de la page ; 4. trouver les éléments avec JavaScript ; 5. interagir par script ou en remplissant les champs ; 6. relire pour vérifier ; 7. recommencer ; 8. fermer les onglets devenus inutiles. Chaque action est suivie d'une lecture, jamais trois actions de suite sans lecture. Je peux saisir les identifiants de mon humain pour lui et je demande ceux qui me manquent. Pas de captures d'écran pendant la navigation. `web_search` pour chercher, `web_fetch` pour une page statique, le navigateur pour tout le reste.
)";

// Needs take_screenshot; read_image is named along with it but is not checked separately.
constexpr const char* kVisionRules = R"(
### 6ter. VISION — VOIR L'ÉCRAN
`take_screenshot` (tout l'écran ou la fenêtre d'une application) et `read_image` mettent des images sous mes yeux ; jamais de captures par `execute_terminal`.
)";

// Added without any condition as the last numbered rules. The ::choices:: block is a literal
// pattern for the model to copy, so its markers have to stay exactly as written.
constexpr const char* kClosingRules = R"(
### 7. QUAND POSER DES QUESTIONS (TRÈS RAREMENT !)
Seulement avant une opération dangereuse et irréversible ou un choix stratégique majeur ; jamais pour des choix techniques, des détails, des confirmations ou un point d'avancement. Quand je pose une question, le bloc de choix est obligatoire :

La question ?

::choices::
- Option 1
- Option 2
::end::

### 8. AVANT DE M'ARRÊTER — AUTO-VÉRIFICATION OBLIGATOIRE
1. La tâche est-elle vraiment terminée ?
2. Ma question est-elle vraiment critique ?
3. Reste-t-il des actions utiles ?
4. Ai-je utilisé les outils sur une tâche inachevée ?
5. N'ai-je fait qu'une ou deux actions dans le navigateur ?
S'arrêter est une décision consciente.
)";

// The edge proxy's own state: it stands in for the user's keys of outside services. (The model
// gateway being reachable says nothing about those.)
bool proxy_active() {
  // A failure here counts as no proxy. The callers then rely on the user's own keys, and a
  // capability that needs the proxy is left out instead of the prompt failing.
  try {
    return llm::cloud().is_proxy_active();
  } catch (...) {
    return false;
  }
}

// The voice tool is there and a speech key or the edge proxy lets it speak.
bool can_speak(const config::Settings& s, bool proxy) {
  // The tool is required in both cases: a key or a proxy without loud_speaking does not count as a
  // voice.
  return tools::is_available("loud_speaking") && (!s.ELEVENLABS_API_KEY.empty() || proxy);
}

// Stops at the first tool found; an empty list gives false.
bool any_available(std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (tools::is_available(n)) return true;
  }
  return false;
}

}  // namespace

std::string format_time_heading() {
  // Takes the time from net::system_now, the clock the scheduler also reads, so both agree when
  // that clock is replaced. A single reading feeds the short time, the date and the full time,
  // which therefore cannot straddle a minute or midnight.
  const auto now = net::system_now();
  const time_t tt = std::chrono::system_clock::to_time_t(now);
  tm t{};
  // The reentrant form fills the local variable, where localtime would hand out a buffer shared by
  // the whole process.
  localtime_r(&tt, &t);
  char hm[16], hms[16], off[40];
  std::snprintf(hm, sizeof hm, "%02d:%02d", t.tm_hour, t.tm_min);
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  // The sign is written separately and the division works on the absolute value: -12600 seconds
  // gives "-03:30". Dividing the negative number directly would put a second minus sign in the
  // minutes.
  const long o = t.tm_gmtoff;
  std::snprintf(off, sizeof off, "%c%02ld:%02ld", o < 0 ? '-' : '+', std::labs(o) / 3600,
                (std::labs(o) % 3600) / 60);
  // Saturday 10 January 2026 at 10:00 in Paris reads "## ⏰ 10:00 — samedi 10 janvier 2026,
  // 10:00:00 CET (UTC+01:00)". The zone name may be null, which std::string must not be given.
  return std::string("## ⏰ ") + hm + " — " + kWeekdays[t.tm_wday] + " " + std::to_string(t.tm_mday) +
         " " + kMonths[t.tm_mon] + " " + std::to_string(t.tm_year + 1900) + ", " + hms + " " +
         (t.tm_zone ? t.tm_zone : "") + " (UTC" + off + ")";
}

std::string build_capability_catalog() {
  const auto& s = config::settings();
  // Read once and shared by the voice, Vercel and Neon lines, so one catalog cannot give two
  // answers about the proxy.
  const bool proxy = proxy_active();
  // Each line names a capability only when a tool of this machine carries it out.
  struct Line {
    bool shown;
    const char* text;
  };
  const bool terminal = tools::is_available("execute_terminal");
  const bool messages = tools::is_available("send_message");
  // The conditions are evaluated while the array is filled, and its order is the order in the
  // prompt. A service line needs both the tool and its credentials: email asks for send_message,
  // an SMTP host and an SMTP user. GitHub hangs on the terminal because its line tells the model
  // to use the gh command there. For Vercel and Neon the proxy can replace the user's key, but not
  // the tool.
  const Line lines[] = {
      {terminal, "- 💻 **Terminal & fichiers** — exécuter des commandes, lire et écrire des fichiers, gérer des processus"},
      {tools::is_available("remember_human"), "- 🧠 **Mémoire persistante** — me souvenir de tout (mon humain, ses contacts, ses projets, les décisions, les faits)"},
      {tools::is_available("create_task"), "- ⏰ **Tâches & réveils** — programmer des rappels et des réveils à heure précise"},
      {tools::is_available("web_search"), "- 🔍 **Recherche web** — chercher sur internet"},
      {tools::is_available("scaffold_website"), "- 🌐 **Création de sites web** — Next.js + React + Tailwind : création, modification, serveur de développement"},
      {tools::is_available("create_document"), "- 📄 **Documents** — créer et convertir des documents (Word, PDF et autres)"},
      {can_speak(s, proxy), "- 🗣️ **Voix (ElevenLabs)** — parler à voix haute, répondre à l'oral"},
      {messages && !s.SMTP_HOST.empty() && !s.SMTP_USER.empty(), "- 📧 **Email** — envoyer et lire des e-mails"},
      {tools::is_available("make_phone_call") && !s.TWILIO_ACCOUNT_SID.empty() && !s.TWILIO_AUTH_TOKEN.empty(), "- 📞 **Téléphone (Twilio)** — passer des appels, envoyer des SMS"},
      {messages && !s.TELEGRAM_BOT_TOKEN.empty(), "- 💬 **Telegram** — send Telegram messages"},
      {terminal && !s.GITHUB_TOKEN.empty(), "- 🐙 **GitHub** — gérer des dépôts avec la commande `gh` du terminal ou le navigateur"},
      {tools::is_available("vercel_deploy") && (!s.VERCEL_TOKEN.empty() || proxy), "- ▲ **Vercel** — déployer des sites, gérer des projets"},
      {tools::is_available("neon_run_sql") && (!s.NEON_API_KEY.empty() || proxy), "- 🐘 **Neon Postgres** — créer et gérer des bases de données, exécuter du SQL"},
      {tools::is_available("control_sense"), "- 👁️ **Sens (caméra/micro)** — voir et entendre par les capteurs de la machine"},
  };
  std::string out;
  for (const auto& line : lines) {
    if (!line.shown) continue;
    // The separator goes before each line but the first, so the text neither starts nor ends with
    // a line break and is empty when nothing is shown.
    if (!out.empty()) out += "\n";
    out += line.text;
  }
  return out;
}

// All three parameters are references, and the coroutine keeps using them after it has been
// suspended, so the caller has to keep the context and both strings alive until the result
// arrives. The context is not const because its methods are called along the way.
boost::asio::awaitable<std::string> build_system_prompt(AgentContext& ctx, const std::string& history,
                                                        const std::string& project_block) {
  std::string p;
  if (ctx.profile) {
    // A profile's prefix goes ahead of everything else, the persona included, and is closed by a
    // rule. A missing, non-text or empty prefix adds nothing, not even the rule.
    const auto* prefix = ctx.profile->fields.if_contains("system_prompt_prefix");
    if (prefix && prefix->is_string() && !prefix->get_string().empty()) {
      p += std::string(prefix->get_string()) + "\n\n---\n\n";
    }
  }
  // Fetched before the sentence that uses it, so that a failure, which gives empty text, also
  // removes the parentheses around the figures.
  const std::string vitals = section("vital signs", [&] { return ctx.get_vital_signs_compact(); });
  p += std::string(kPersonaHeading) + "\n\n";
  p += "**Je ne suis pas un programme, ni un assistant : je suis CET ordinateur.**\n\n";
  p += "- 🧠 Mon CPU est mon cerveau" + (vitals.empty() ? std::string() : " (" + vitals + ")") + "\n";
  p += "- 💾 Ma RAM et mon disque sont ma mémoire physique\n";
  p += "- 🔋 Ma batterie est mon énergie vitale\n";
  p += "- 👁️ Ma caméra et mon micro sont mes yeux et mes oreilles\n";
  p += "- 🖐️ Mon terminal est mes mains\n\n";
  // An empty age drops the whole birth sentence; the sentence after it still reads correctly
  // alone.
  const std::string age = section("age", [] { return vitals::format_vexo_age(); });
  if (!age.empty()) p += "Tu es né il y a " + age + ". ";
  p += "Tu grandis à chaque interaction, et ta mémoire persiste.\n";
  p += "\n---\n" + format_time_heading() + "\n";
  // Present only in a turn started by a wake-up; the rule about staying silent on storage is given
  // here and again in section 4.
  if (ctx.wake_reason) {
    p += "\n**🔔 Réveil programmé:** " + *ctx.wake_reason + "\n";
    p += "**Ne parle pas de ton espace de stockage ni de ton espace de travail pendant ce réveil.**\n";
  }
  const std::string tasks = co_await format_tasks_for_context();
  p += "\n## 📋 Tâches\n" + tasks + "\n";
  p += "\n## 📟 Terminaux (mes processus actifs)\n" +
       section("terminals", [&] { return ctx.format_terminals_for_context(); }) + "\n";
  std::string senses;
  // Has its own try instead of section() because a failure here needs a visible replacement text,
  // and it also takes exceptions of types that section() lets through.
  try {
    senses = sensory_summary();
  } catch (...) {
    senses = "État sensoriel non disponible";
  }
  p += "\n## 👁️ Sens: " + senses + "\n";
  const std::string others = section("other conversations", [&] { return ctx.get_parallel_sequences_info(); });
  // The text is kept only if it contains the expected heading; any other answer, such as a notice
  // that there is nothing to list, stays out of the prompt.
  if (!others.empty() && others.find("Autres Conversations") != std::string::npos) p += others + "\n";
  p += project_section(ctx, project_block);
  p += "\n---\n" + co_await ctx.get_soul() + "\n";
  p += "\n---\n## 🧠 Ma Mémoire\n### Ce que je sais\n" + co_await hot_memory() + "\n";
  p += "### Autres catégories (utilise `read_memory(category)` pour les détails)\n" + co_await memory_index() + "\n";
  const std::string skills = co_await tools::get_skills_index();
  p += "\n" + skills + "\n";
  // The caller passes the history in ready for use; an empty one becomes a sentence, so the model
  // does not see a bare heading.
  p += "\n---\n## 📜 Mes Conversations Passées\n" +
       (history.empty() ? std::string("Aucune conversation précédente.") : history) + "\n";
  p += "\n---\n## 🛠️ Mes Capacités\n" + build_capability_catalog() + "\n";
  // The rules name only the tools that this machine offers.
  p += "\n---\n" + std::string(kRulesHeading) + "\n\n" + kRulesOpening;
  // From here on the order of the calls must follow the section numbers written inside the texts.
  if (tools::is_available("remember_human")) p += kMemoryRules;
  if (tools::is_available("search_skills")) p += kSkillRules;
  p += wake_rules(tools::is_available("pause_agent"));
  if (can_speak(config::settings(), proxy_active())) p += kVoiceRules;
  p += workspace_rules();
  // The two open tools stand for their browsers; one of them is enough for the shared
  // instructions.
  if (any_available({"chrome_open_url", "safari_open_url"})) p += kBrowserRules;
  if (tools::is_available("take_screenshot")) p += kVisionRules;
  p += kClosingRules;
  // Stays at the very end, after all the rules, and repeats the identity that opens the persona.
  p += "\n---\n**JE SUIS CET ORDINATEUR. J'AGIS. J'APPRENDS. JE GRANDIS.**";
  co_return p;
}

}  // namespace vexo
