// The user's contacts in the cloud.
#include <string>

#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

// The fields of a contact, as contacts_create and contacts_update take them.
const std::string kContactFields =
    R"J("first_name":{"type":"string","description":"First name"},
        "last_name":{"type":"string","description":"Last name"},
        "email":{"type":"string","description":"E-mail address"},
        "phone":{"type":"string","description":"Phone number"},
        "enterprise":{"type":"string","description":"Company"},
        "job_title":{"type":"string","description":"Job title"},
        "contact_type":{"type":"string","description":"Kind of contact"},
        "linkedin":{"type":"string","description":"LinkedIn address"},
        "website":{"type":"string","description":"Web site"},
        "address":{"type":"string","description":"Postal address"},
        "notes":{"type":"string","description":"Notes"},
        "description":{"type":"string","description":"Description"},
        "relation_with_me":{"type":"string","description":"How the user knows this person"})J";
const std::string kCreateProperties = "{" + kContactFields + "}";
const std::string kUpdateProperties =
    R"J({"contact_id":{"type":"string","description":"The contact id"},)J" + kContactFields + "}";

const std::vector<ToolSpec> kContactsDefinitions = {
    {"contacts_list", "Page through the user's contacts, newest first.",
     R"J({"search":{"type":"string","description":"Part of the name, e-mail, company, first or last name"},
        "contact_type":{"type":"string","description":"Kind of contact"},
        "limit":{"type":"integer","description":"Contacts per page (default 20, at most 100)"},
        "offset":{"type":"integer","description":"Contacts to skip (default 0)"}})J"},
    {"contacts_search",
     "Find contacts by any of name, e-mail, company or phone (combined with OR), for instance "
     "before creating one.",
     R"J({"name":{"type":"string","description":"Matches the first, last and full name"},
        "email":{"type":"string","description":"E-mail address"},
        "enterprise":{"type":"string","description":"Company"},
        "phone":{"type":"string","description":"Phone number"},
        "limit":{"type":"integer","description":"Contacts to return (default 10, at most 50)"}})J"},
    {"contacts_get", "One contact with all its fields.",
     R"J({"contact_id":{"type":"string","description":"The contact id"}})J", "contact_id"},
    {"contacts_create", "Create a contact.", kCreateProperties},
    {"contacts_update", "Change the given fields of a contact.", kUpdateProperties, "contact_id"},
    {"contacts_delete", "Delete a contact.",
     R"J({"contact_id":{"type":"string","description":"The contact id"}})J", "contact_id"},
};

}  // namespace

Family contacts() {
  return Family{"contacts", &kContactsDefinitions,
                unavailable_handlers({"contacts_list", "contacts_search", "contacts_get",
                                      "contacts_create", "contacts_update", "contacts_delete"})};
}

}  // namespace vexo::tools::families
