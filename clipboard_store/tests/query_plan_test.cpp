// Which plan the history query's cost rules pick for a query's shape and the sizes measured. The
// search equivalence test shows every plan answers alike; this shows a rule moved by mistake
// (a bound, a floor, a filter that an index no longer serves), which no answer would show.
#include "../src/query/plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace clipboard_store::query_plan {
namespace {

struct PlanCase {
  const char* name;
  std::string filter;
  std::string text;
  std::optional<std::string> source;
  std::optional<std::string> device;
  bool unusual;
  std::int64_t records;
  std::int64_t proposed;  // as the index proposes them (kManyCandidates + 1 at most)
  bool many;              // more than kManyCandidates candidates, where counted
  std::int64_t total;     // what the count plan answers
  std::string expected;   // the proposed rows' plan, or the count plan + the page plan
};

// The plans Store::query runs for the case, in the order it asks the choosers.
std::string route(const PlanCase& c) {
  clipboard_core::HistoryQuery query;
  query.filter = c.filter;
  query.text = c.text;
  query.source = c.source;
  query.device = c.device;
  const QueryShape shape = shape_query(query, c.unusual, 60);
  if (proposes(shape)) {
    const ProposedPlan plan = choose_proposed_plan(shape, c.records, c.proposed);
    if (plan != ProposedPlan::kNone) return plan_name(plan);
  }
  const bool many = needs_candidate_count(shape) && c.many;
  return std::string(plan_name(choose_count_plan(shape, many))) + "+" +
         plan_name(choose_page_plan(shape, c.total, c.records, many));
}

TEST(QueryPlanTest, CostRulesPickThePlan) {
  const std::string windowed = "a search text of many words";
  const PlanCase cases[] = {
      {"listing", "all", "", {}, {}, false, 0, 0, false, 0, "live_counts+walk"},
      {"listing of a group", "g1", "", {}, {}, false, 0, 0, false, 0, "live_counts+walk"},
      {"listing of a source and a device", "all", "", "s", "d", false, 0, 0, false, 0, "condition+walk"},
      {"listing of an unusual filter", "saved", "", {}, {}, true, 0, 0, false, 0, "condition+walk"},
      // sqrt(61 × 100,000) = 2,469, a quarter of it 617.
      {"few proposed rows", "all", "ab", {}, {}, false, 100000, 617, false, 0, "look_up_proposed"},
      {"more than a quarter of the balance", "all", "ab", {}, {}, false, 100000, 618, false, 0, "walk_recency"},
      // A quarter of sqrt(61 × 100) is 19: the floor of 32 holds.
      {"the floor in a small history", "all", "abc", {}, {}, false, 100, 32, false, 0, "look_up_proposed"},
      {"past the floor", "all", "abc", {}, {}, false, 100, 33, false, 0, "walk_recency"},
      {"favourites walked in their index", "saved", "abc", {}, {}, false, 100000, 618, false, 0, "walk_filter_index"},
      {"a group walked in its order", "g1", "ab", {}, {}, false, 100000, 618, false, 0, "walk_filter_index"},
      {"a source walked in its index", "all", "abc", "s", {}, false, 100000, 618, false, 0, "walk_filter_index"},
      // No index holds a source and a device together: lookups pay up to the whole balance.
      {"source and device, up to the balance", "all", "abc", "s", "d", false, 100000, 2469, false, 0,
       "look_up_proposed"},
      {"source and device, past it", "all", "abc", "s", "d", false, 100000, 2470, false, 100, "condition+look_up"},
      {"a short text of source and device", "all", "ab", "s", "d", false, 100000, 0, false, 100, "condition+look_up"},
      {"an unusual filter is looked up, never walked in an index",
       "saved",
       "abc",
       {},
       {},
       true,
       100000,
       2469,
       false,
       0,
       "look_up_proposed"},
      {"an unusual filter past the balance",
       "saved",
       "abc",
       {},
       {},
       true,
       100000,
       2470,
       false,
       100,
       "condition+look_up"},
      {"many candidates of a filter", "saved", "abc", {}, {}, false, 100000, 4097, true, 5000, "index_in_filter+walk"},
      {"many candidates of an unusual filter",
       "saved",
       "abc",
       {},
       {},
       true,
       100000,
       4097,
       true,
       5000,
       "condition+walk"},
      {"many proposed, unfiltered", "all", "abc", {}, {}, false, 100000, 4097, false, 4097, "index_less_deleted+walk"},
      // Walking pays once total² passes rows × records (61 × 1,000,000: 7,810²).
      {"many proposed, few left after the deleted",
       "all",
       "abc",
       {},
       {},
       false,
       1000000,
       4097,
       false,
       2000,
       "index_less_deleted+look_up"},
      {"many proposed, a page walked",
       "all",
       "abc",
       {},
       {},
       false,
       1000000,
       4097,
       false,
       7811,
       "index_less_deleted+walk"},
      // A long text's windows only propose rows: each is tested anyway, up to kManyCandidates.
      {"windows propose up to the bound", "all", windowed, {}, {}, false, 100000, 4096, false, 0, "look_up_proposed"},
      {"windows propose more", "all", windowed, {}, {}, false, 100000, 4097, false, 100, "condition+look_up"},
      {"windows of a filter with many candidates",
       "saved",
       windowed,
       {},
       {},
       false,
       100000,
       4097,
       true,
       100,
       "condition+walk"},
      {"a text with a NUL", "all", std::string("a\0b", 3), {}, {}, false, 100000, 0, false, 1, "condition+walk"},
  };
  for (const PlanCase& c : cases) EXPECT_EQ(route(c), c.expected) << c.name;
}

TEST(QueryPlanTest, DeletedRowsAndKeysAreReadTheCheaperWay) {
  // One soft-deleted row looked up costs as much as 16,384 rows tested against a set.
  EXPECT_TRUE(looks_up_deleted(0, 0));
  EXPECT_TRUE(looks_up_deleted(61, 61 * 16384));
  EXPECT_FALSE(looks_up_deleted(62, 61 * 16384));

  // Only an unfiltered search proposing more than a page reads its keys from the keys table.
  clipboard_core::HistoryQuery unfiltered;
  unfiltered.text = "abc";
  const QueryShape all = shape_query(unfiltered, false, 60);
  EXPECT_FALSE(looks_up_keys_table(all, 61));
  EXPECT_TRUE(looks_up_keys_table(all, 62));
  clipboard_core::HistoryQuery favourites = unfiltered;
  favourites.filter = "saved";
  EXPECT_FALSE(looks_up_keys_table(shape_query(favourites, false, 60), 62));
}

}  // namespace
}  // namespace clipboard_store::query_plan
