/*
 * Checks the table through Inventory(), first row by row and then as the JSON it is marshalled to.
 */
#include "internal/compatibility/compatibility.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kavel::compatibility {
namespace {

TEST(InventoryTest, RowsAreUniqueAndOwnedByTheApi) {
  std::set<std::string_view> seen;
  for (const Surface& row : Inventory()) {
    SCOPED_TRACE(std::string(row.Controller));
    // insert yields false in second for a name already seen, so a repeat is reported under its own
    // trace and the loop still goes on.
    EXPECT_TRUE(seen.insert(row.Controller).second) << "duplicate controller";
    EXPECT_EQ(row.Status, kStatusInventory);
    EXPECT_EQ(row.Owner, row.Controller == "Base" ? "api-shared" : "api");
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(InventoryTest, WrittenAsJSONInTableOrder) {
  // The two ends come from separate calls, which is sound only because both spans view the same
  // static array.
  std::vector<Surface> rows(Inventory().begin(), Inventory().end());
  std::string json = platform::jsonx::Marshal(rows);
  EXPECT_TRUE(json.starts_with(
      R"([{"controller":"AirAPI","owner":"api","status":"inventory"},)"
      R"({"controller":"AirConditionControl","owner":"api","status":"inventory"},)"))
      << json;
  // Matching three neighbours as one string pins the place of Base as well as its owner.
  EXPECT_NE(json.find(R"({"controller":"App","owner":"api","status":"inventory"},)"
                      R"({"controller":"Base","owner":"api-shared","status":"inventory"},)"
                      R"({"controller":"Cache","owner":"api","status":"inventory"})"),
            std::string::npos);
  // The closing bracket proves WX is the last row.
  EXPECT_TRUE(json.ends_with(R"({"controller":"WeiXin","owner":"api","status":"inventory"},)"
                             R"({"controller":"WX","owner":"api","status":"inventory"}])"))
      << json;
}

}  // namespace
}  // namespace kavel::compatibility
