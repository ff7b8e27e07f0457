// The cloud document library: documents, their text, collections, uploads and downloads.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kAccountDocsDefinitions = {
    {"halvo_docs_list", "Documents of the organisation's library, with the total count.",
     R"J({"limit":{"type":"integer","description":"Documents per page (default 20, at most 100)"},
        "offset":{"type":"integer","description":"Documents to skip (default 0)"},
        "search":{"type":"string","description":"Part of the title (case-insensitive)"}})J"},
    {"halvo_docs_get", "Metadata of one document.",
     R"J({"file_id":{"type":"string","description":"The document id"}})J", "file_id"},
    {"halvo_docs_read", "The extracted text of a document, page by page.",
     R"J({"file_id":{"type":"string","description":"The document id"},
        "page_num":{"type":"integer","description":"One page only (default: all pages)"}})J",
     "file_id"},
    {"read_doc", "The full text of a document attached to a chat, from the cloud or local.",
     R"J({"doc_id":{"type":"string","description":"The document id"},
        "max_chars":{"type":"integer","description":"Characters to return (default 50000)"}})J",
     "doc_id"},
    {"halvo_docs_upload", "Upload a local file to the document library.",
     R"J({"file_path":{"type":"string","description":"Absolute path of the file"}})J", "file_path"},
    {"halvo_docs_delete", "Delete a document of the library.",
     R"J({"file_id":{"type":"string","description":"The document id"}})J", "file_id"},
    {"halvo_docs_list_collections", "The document collections of the organisation."},
    {"halvo_docs_get_collection", "The documents of one collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"}})J", "collection_id"},
    {"halvo_docs_create_collection", "Create a document collection.",
     R"J({"title":{"type":"string","description":"Title"},
        "description":{"type":"string","description":"Description"}})J",
     "title"},
    {"halvo_docs_add_to_collection", "Add documents to a collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"},
        "file_ids":{"type":"array","items":{"type":"string"},"description":"The document ids"}})J",
     "collection_id,file_ids"},
    {"halvo_docs_remove_from_collection", "Remove one document from a collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"},
        "file_id":{"type":"string","description":"The document id"}})J",
     "collection_id,file_id"},
    {"halvo_docs_delete_collection", "Delete a collection.",
     R"J({"collection_id":{"type":"string","description":"The collection id"}})J", "collection_id"},
    {"download_doc", "Save a document's text as a local file.",
     R"J({"doc_id":{"type":"string","description":"The document id"},
        "destination":{"type":"string","description":"Local path (default: the download folder)"}})J",
     "doc_id"},
};

}  // namespace

Family account_docs() {
  return Family{
      "account_docs", &kAccountDocsDefinitions,
      unavailable_handlers({"download_doc", "halvo_docs_list", "halvo_docs_get", "halvo_docs_read",
                            "read_doc", "halvo_docs_upload", "halvo_docs_delete",
                            "halvo_docs_list_collections", "halvo_docs_get_collection",
                            "halvo_docs_create_collection", "halvo_docs_add_to_collection",
                            "halvo_docs_remove_from_collection", "halvo_docs_delete_collection"})};
}

}  // namespace vexo::tools::families
