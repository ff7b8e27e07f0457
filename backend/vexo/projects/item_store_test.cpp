/*
 * Checks the item store's pure helpers against fixed times, so the expected texts are exact and no
 * database is opened.
 */
#include "vexo/projects/item_store.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <regex>

namespace vexo::projects {
namespace {

namespace json = boost::json;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ItemIds, AreTheTimeInHexThenEightRandomHexDigits) {
  // 1735689600123 ms is 1941f297c7b in hexadecimal, 11 digits; with the 8 random ones that makes
  // 19 characters. Two ids of the same instant differ in the random part alone.
  const database::DbTime t{duration_cast<microseconds>(milliseconds(1735689600123))};
  const std::string a = generate_item_id(t);
  const std::string b = generate_item_id(t);
  EXPECT_TRUE(std::regex_match(a, std::regex("1941f297c7b[0-9a-f]{8}"))) << a;
  EXPECT_EQ(a.size(), 19U);
  EXPECT_NE(a, b);
}

TEST(ItemTimes, ShowMicrosecondsOnlyWhenThereAreAny) {
  const database::DbTime whole{duration_cast<microseconds>(seconds(1714564800))};
  EXPECT_EQ(item_time(whole), "2024-05-01T12:00:00");
  EXPECT_EQ(item_time(whole + microseconds(120)), "2024-05-01T12:00:00.000120");
}

TEST(ItemObjects, PutTheRowsIdFirstAndItsTimesLast) {
  const database::DbTime c{duration_cast<microseconds>(seconds(1714564800))};
  // The stored `id` gives way to the row's, while `createdAt` keeps its place between the other
  // fields and takes the row's time. `updatedAt` is not stored, so it is appended.
  const json::object data{{"title", "a"}, {"id", "forged"}, {"createdAt", "x"}, {"done", false}};
  EXPECT_EQ(json::serialize(item_object("row1", data, c, c + seconds(1))),
            R"({"id":"row1","title":"a","createdAt":"2024-05-01T12:00:00","done":false,)"
            R"("updatedAt":"2024-05-01T12:00:01"})");
}

}  // namespace
}  // namespace vexo::projects
