// The account, team chat, document library and contact tools against the fake cloud.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/tools/cloud_tool_test.h"

namespace vexo::tools {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;

// The helpers write rows straight into the fake's tables, so the reading tools are tested on data
// that no uploading tool has shaped.
class AccountToolsTest : public test_support::CloudToolTest {
 protected:
  // A document of the team with one row per page text.
  std::string add_document(const std::vector<std::string>& pages, json::object extra = {}) {
    json::object row{{"org_uuid", org_}, {"user_id", kUser}, {"title", "Report"}, {"filename", "report.pdf"}};
    // Extra fields replace the defaults of the same name: a "filename" of ".." takes the place of
    // "report.pdf", and a null "title" clears it.
    for (auto& [k, v] : extra) row[k] = v;
    const std::string id(fake().insert("app_docs2_files", row).at(0).at("id").as_string());
    // Pages are numbered from 1. An empty list leaves a document without rows, which the tools
    // treat as one still being processed.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      fake().insert("app_docs2_pages", json::object{{"file_id", id}, {"page_num", i + 1}, {"content", pages[i]}});
    }
    return id;
  }
  std::string last_query(const std::string& path, const std::string& key) {
    const auto log = rest_log("GET", path);
    // Looks at the newest request only, so call it right after the tool under test. Without a
    // request it gives "(none)", which fails the comparison with a readable text.
    return log.empty() ? std::string("(none)") : query_of(log.back(), key);
  }
};

TEST_F(AccountToolsTest, SignedOutEveryCloudToolSaysSo) {
  sign_out();
  for (const char* name :
       {"halvo_account_info", "halvo_get_credits", "halvo_ping_list_channels", "halvo_ping_get_messages",
        "halvo_ping_send_message", "halvo_ping_get_thread", "halvo_docs_list", "halvo_docs_get",
        "halvo_docs_read", "halvo_docs_upload", "halvo_docs_delete", "halvo_docs_list_collections",
        "halvo_docs_get_collection", "halvo_docs_create_collection", "halvo_docs_add_to_collection",
        "halvo_docs_remove_from_collection", "halvo_docs_delete_collection", "download_doc",
        "contacts_list", "contacts_search", "contacts_get", "contacts_create", "contacts_update",
        "contacts_delete"}) {
    // Most of these tools need other parameters, such as contact_id, and get none here. The answer
    // must still be about the account, so that check comes before the one for parameters. read_doc
    // is not in the list, as it also serves local uploads.
    json::object args{{"doc_id", "d"}, {"file_id", "f"}};
    EXPECT_EQ(tool(name, args), "Halvo account not connected. Please authenticate in Settings.") << name;
  }
}

TEST_F(AccountToolsTest, AccountAndTeamChat) {
  const std::string info = tool("halvo_account_info", {});
  EXPECT_TRUE(info.starts_with("**Account:**\n{\n  \"user_id\": \"" + std::string(kUser))) << info;
  EXPECT_NE(info.find("\n\n**Organizations:**\n[\n  {"), std::string::npos) << info;
  EXPECT_NE(info.find("\"slug\": \"alpha-slug\""), std::string::npos) << info;

  EXPECT_EQ(tool("halvo_ping_list_channels", {}), "[]");
  const std::string channel(
      fake().insert("app_ping_channels", json::object{{"org_uuid", org_}, {"name", "général"}}).at(0).at("id").as_string());
  // Letters outside ASCII leave the tool as JSON escapes, so the raw string looks for the
  // backslash form of "général".
  EXPECT_NE(tool("halvo_ping_list_channels", {}).find(R"("name": "g\u00e9n\u00e9ral")"), std::string::npos);
  // One missing parameter gets the text that names both.
  EXPECT_EQ(tool("halvo_ping_send_message", {{"channel_id", channel}}),
            "Missing required parameters: channel_id and content");
  const auto sent = json::parse(tool("halvo_ping_send_message", {{"channel_id", channel}, {"content", "Bonjour"}}));
  // The reply is an array with the inserted row; its id is the parent of the answer sent next.
  const std::string message(sent.at(0).at("id").as_string());
  EXPECT_EQ(sent.at(0).at("is_ai_response"), true);
  tool("halvo_ping_send_message", {{"channel_id", channel}, {"content", "Re"}, {"parent_id", message}});
  const auto messages = json::parse(tool("halvo_ping_get_messages", {{"channel_id", channel}, {"limit", 500}}));
  // Two messages were sent, but the second is an answer in a thread and does not show in the
  // channel's list.
  ASSERT_EQ(messages.as_array().size(), 1u);
  // The requested 500 is cut to 100 before the request goes out, which only the request log can
  // show, as there is a single message.
  EXPECT_EQ(last_query("/rest/v1/app_ping", "limit"), "100");
  const auto thread = json::parse(tool("halvo_ping_get_thread", {{"message_id", message}}));
  // The thread holds the answers without the message they belong to.
  ASSERT_EQ(thread.as_array().size(), 1u);
  EXPECT_EQ(thread.at(0).at("content"), std::string("Re"));
  EXPECT_EQ(tool("halvo_ping_get_thread", {}), "Missing required parameter: message_id");
  // An id that the cloud refuses must come back as a text for the caller, not as an exception.
  const std::string broken = tool("halvo_ping_get_messages", {{"channel_id", "not-a-uuid"}});
  EXPECT_TRUE(broken.starts_with("Error fetching Ping messages: ")) << broken;
}

TEST_F(AccountToolsTest, DocumentsListReadAndCollections) {
  const std::string doc = add_document({"Alpha", "Beta"});
  // Both values are out of range: the limit falls to 100 and the negative offset rises to 0, as
  // the logged query shows.
  const auto listed = json::parse(tool("halvo_docs_list", {{"limit", 500}, {"offset", -3}}));
  EXPECT_EQ(listed.at("files").as_array().size(), 1u);
  EXPECT_EQ(last_query("/rest/v1/app_docs2_files", "limit"), "100");
  EXPECT_EQ(last_query("/rest/v1/app_docs2_files", "offset"), "0");
  EXPECT_EQ(tool("halvo_docs_read", {{"file_id", doc}}), "--- Page 1 ---\n\nAlpha\n\n--- Page 2 ---\n\nBeta");
  // A single page keeps its own number in the heading; it is not counted from 1 again.
  EXPECT_EQ(tool("halvo_docs_read", {{"file_id", doc}, {"page_num", 2}}), "--- Page 2 ---\n\nBeta");
  const std::string processing = add_document({});
  EXPECT_EQ(tool("halvo_docs_read", {{"file_id", processing}}),
            "No content found for this document (may still be processing).");
  EXPECT_EQ(tool("halvo_docs_get", {}), "Missing required parameter: file_id");

  EXPECT_EQ(tool("halvo_docs_create_collection", {}), "Missing required parameter: title");
  const auto created = json::parse(tool("halvo_docs_create_collection", {{"title", "Contrats"}}));
  const std::string collection(created.at("id").as_string());
  // An empty list of files counts as a missing parameter, so no empty insert is made.
  EXPECT_EQ(tool("halvo_docs_add_to_collection", {{"collection_id", collection}, {"file_ids", json::array{}}}),
            "Missing required parameters: collection_id and file_ids");
  const auto added = json::parse(
      tool("halvo_docs_add_to_collection", {{"collection_id", collection}, {"file_ids", json::array{doc}}}));
  EXPECT_EQ(added.at(0).at("created_by"), std::string(kUser));
  const auto members = json::parse(tool("halvo_docs_get_collection", {{"collection_id", collection}}));
  ASSERT_EQ(members.as_array().size(), 1u);
  // This document was never in the collection. Removing it matches no row, and the answer is an
  // empty list, not an error.
  EXPECT_EQ(tool("halvo_docs_remove_from_collection", {{"collection_id", collection}, {"file_id", processing}}), "[]");
  // A delete answers with the rows it removed, so the first call is not empty and the repeated one
  // is.
  EXPECT_NE(tool("halvo_docs_delete_collection", {{"collection_id", collection}}), "[]");
  EXPECT_EQ(tool("halvo_docs_delete_collection", {{"collection_id", collection}}), "[]");
  EXPECT_NE(tool("halvo_docs_delete", {{"file_id", doc}}), "[]");
}

TEST_F(AccountToolsTest, ReadDocFromTheCloudOrTheUploadsFolder) {
  // The pages are joined by a blank line: 60000 + 2 + 59998 = 120000 characters. With 50000 shown,
  // 70000 remain.
  const std::string big = add_document({std::string(60000, 'a'), std::string(59998, 'b')});
  // The blanks around the id must be trimmed, or the document would not be found.
  const std::string text = tool("read_doc", {{"doc_id", " " + big + " "}, {"max_chars", 50000}});
  EXPECT_EQ(text, std::string(50000, 'a') + "\n\n... [truncated, 70000 chars remaining]");
  EXPECT_EQ(tool("read_doc", {{"doc_id", ""}}), "Error: doc_id is required.");

  const auto uploads = config::settings().KB_UPLOADS_DIR;
  std::filesystem::create_directories(uploads);
  halvo::testing::write_file(uploads / "u1.txt", "uploaded text");
  // Two uploads share the stem "u2", so the id alone cannot tell which one is meant, and the tool
  // refuses instead of picking one.
  halvo::testing::write_file(uploads / "u2.txt", "one");
  halvo::testing::write_file(uploads / "u2.md", "two");
  // Lies beside the uploads folder, where "../x" would lead if the id were used as a path.
  halvo::testing::write_file(uploads.parent_path() / "x.txt", "outside");
  const std::string not_found =
      "Error: Document not found. Check that doc_id is from an attached file (Orbek or local upload).";
  // The one upload of that id goes to the document reader (which reads office files and PDFs).
  const std::string reader = "Error: Unsupported document format '.txt'. Supported: .docx, .pdf, .xlsx, .xls";
  // The refusal of ".txt" proves that the upload was found: it comes from the reader, after the
  // lookup.
  EXPECT_EQ(tool("read_doc", {{"doc_id", "u1"}}), reader);
  EXPECT_EQ(tool("read_doc", {{"doc_id", "u2"}}), "Error: Multiple files match doc_id u2.");
  // Each of these but the last would hit something if taken as a path, a pattern or a full file
  // name. An id must equal the stem of an upload, so "u1.txt" fails where "u1" works.
  for (const char* id : {"../x", "..", ".", "u*", "u1.txt", "nothing"}) {
    EXPECT_EQ(tool("read_doc", {{"doc_id", id}}), not_found) << id;
  }
  sign_out();
  // Local uploads need no account, so the answer is the same as when signed in.
  EXPECT_EQ(tool("read_doc", {{"doc_id", "u1"}}), reader);
}

TEST_F(AccountToolsTest, DownloadDocWritesTheTextLocally) {
  halvo::testing::TempDir home("home");
  // The default target lies under HOME, so this keeps the download out of the real home directory.
  halvo::testing::ScopedEnv env("HOME", home.path().string());
  // Only the last part of the stored file name may be used; the leading "../../" would otherwise
  // lead out of the download folder.
  const std::string doc = add_document({"Page one", "Page two"}, {{"filename", "../../report.pdf"}});
  const std::string done = tool("download_doc", {{"doc_id", doc}});
  const auto target = home.path() / "Documents" / "Vexo Downloads" / "report.pdf";
  // The size is that of the joined text: 8 + 2 + 8 = 18 characters.
  EXPECT_EQ(done, "✅ Document downloaded: `" + target.string() + "`\n**Filename:** report.pdf\n**Size:** 18 chars");
  EXPECT_EQ(halvo::testing::read_file(target), "Page one\n\nPage two");

  const auto folder = home.path() / "out";
  std::filesystem::create_directories(folder);
  // A destination that is an existing folder receives the document under its own file name.
  tool("download_doc", {{"doc_id", doc}, {"destination", folder.string()}});
  EXPECT_EQ(halvo::testing::read_file(folder / "report.pdf"), "Page one\n\nPage two");
  // A destination that does not exist is taken as the file itself, and its missing parent folder
  // "new" is created.
  const auto exact = home.path() / "new" / "named.txt";
  tool("download_doc", {{"doc_id", doc}, {"destination", exact.string()}});
  EXPECT_EQ(halvo::testing::read_file(exact), "Page one\n\nPage two");

  // ".." leaves no usable file name and the title is null, so the name falls back to the
  // document's id with ".txt".
  const std::string dots = add_document({"x"}, {{"filename", ".."}, {"title", nullptr}});
  tool("download_doc", {{"doc_id", dots}, {"destination", folder.string()}});
  EXPECT_EQ(halvo::testing::read_file(folder / (dots + ".txt")), "x");
  EXPECT_TRUE(tool("download_doc", {{"doc_id", add_document({})}}).starts_with("Error: No content found for document "));
  // The id has the form of a UUID, so the lookup itself succeeds and finds no row.
  EXPECT_EQ(tool("download_doc", {{"doc_id", "33333333-3333-4333-8333-333333333333"}}),
            "Error: Document 33333333-3333-4333-8333-333333333333 not found.");
}

TEST_F(AccountToolsTest, UploadSendsTheFileAndRefusesHugeOnes) {
  halvo::testing::TempDir dir("upload");
  const auto file = dir.path() / "notes.md";
  halvo::testing::write_file(file, "# Notes");
  EXPECT_EQ(tool("halvo_docs_upload", {{"file_path", (dir.path() / "absent.md").string()}}),
            "File not found: " + (dir.path() / "absent.md").string());
  const auto reply = json::parse(tool("halvo_docs_upload", {{"file_path", file.string()}}));
  EXPECT_EQ(reply.at("filename"), std::string("notes.md"));
  const auto state = fake().admin("GET", "docs/state").at("uploads").as_array();
  ASSERT_EQ(state.size(), 1u);
  // The content type follows from the ".md" ending; the test passes none.
  EXPECT_EQ(state[0].at("file").at("content_type"), std::string("text/markdown"));

  const auto huge = dir.path() / "huge.bin";
  // resize_file needs an existing file, so an empty one is written first and then stretched
  // without writing 200 MB of data.
  halvo::testing::write_file(huge, "");
  // One byte over the limit: 200 * 1048576 + 1 = 209715201. The message rounds this to 200 MB.
  std::filesystem::resize_file(huge, (200u << 20) + 1);
  EXPECT_EQ(tool("halvo_docs_upload", {{"file_path", huge.string()}}),
            "Error uploading document: File too large (200 MB). Max is 200MB.");
  // Still the one upload from before, so the huge file was refused before anything was sent.
  EXPECT_EQ(fake().admin("GET", "docs/state").at("uploads").as_array().size(), 1u);
}

TEST_F(AccountToolsTest, Contacts) {
  // An empty text is no criterion. The empty request log below shows that the tool answers without
  // a search, which would match every contact.
  EXPECT_EQ(tool("contacts_search", {{"name", ""}}),
            "Provide at least one search criterion: name, email, enterprise, or phone.");
  EXPECT_TRUE(rest_log("GET", "/rest/v1/app_mail_contact").empty());

  // The display name is put together from first and last name, and "linkedin" is stored in the
  // column "linkedIn". The null "notes" must not make the call fail.
  const auto created = json::parse(tool("contacts_create", {{"first_name", "Tovan"}, {"last_name", "Brivane"},
                                                            {"linkedin", "https://li.test/tovan"},
                                                            {"phone", "+33 6 12 34"}, {"notes", nullptr}}));
  const std::string id(created.at(0).at("id").as_string());
  auto row = fake().rows("app_mail_contact").at(0);
  EXPECT_EQ(row.at("name"), std::string("Tovan Brivane"));
  EXPECT_EQ(row.at("linkedIn"), std::string("https://li.test/tovan"));
  EXPECT_EQ(row.at("org_uuid"), org_);

  // The id only selects the contact, so alone it changes nothing.
  EXPECT_EQ(tool("contacts_update", {{"contact_id", id}}), "Nothing to update — provide at least one field.");
  EXPECT_EQ(tool("contacts_update", {{"first_name", "x"}}), "Missing required parameter: contact_id");
  tool("contacts_update", {{"contact_id", id}, {"first_name", "Oskel"}});
  row = fake().rows("app_mail_contact").at(0);
  EXPECT_EQ(row.at("name"), std::string("Oskel"));
  EXPECT_EQ(row.at("last_name"), std::string("Brivane"));

  // A part of the number is enough: "6 12" lies within "+33 6 12 34".
  EXPECT_EQ(json::parse(tool("contacts_search", {{"phone", "6 12"}})).as_array().size(), 1u);
  EXPECT_EQ(tool("contacts_search", {{"email", "nobody"}}), "No matching contacts found.");
  // A search text cannot add a condition of its own.
  EXPECT_EQ(tool("contacts_search", {{"name", "x,id.neq.0)\"*"}}), "No matching contacts found.");
  // Comma and bracket must stay part of the search text. Read as filter syntax, the second
  // condition would match the contact and the list would not be empty.
  EXPECT_EQ(tool("contacts_list", {{"search", "a,user_id.neq.x)"}}), "[]");

  // The lower bound is 1, so a limit of 0 still asks for one row.
  tool("contacts_list", {{"limit", 0}});
  EXPECT_EQ(last_query("/rest/v1/app_mail_contact", "limit"), "1");
  // The upper bound is 100, and a negative offset becomes 0.
  tool("contacts_list", {{"limit", 1000}, {"offset", -5}});
  EXPECT_EQ(last_query("/rest/v1/app_mail_contact", "limit"), "100");
  EXPECT_EQ(last_query("/rest/v1/app_mail_contact", "offset"), "0");
  EXPECT_EQ(json::parse(tool("contacts_get", {{"contact_id", id}})).as_array().size(), 1u);
  EXPECT_EQ(json::parse(tool("contacts_delete", {{"contact_id", id}})).as_array().size(), 1u);
  EXPECT_TRUE(fake().rows("app_mail_contact").empty());
}

}  // namespace
}  // namespace vexo::tools
