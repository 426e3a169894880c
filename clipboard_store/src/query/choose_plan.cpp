// Which plan answers a query: every cost rule of the history query, each stated once. The plans
// give the same rows; these rules only say which reads the least for the shape and the sizes
// measured (the highest rowid standing for the history's size).
#include <algorithm>
#include <cmath>

#include "plan.hpp"

namespace clipboard_store::query_plan {

namespace {

// Proposed rows looked up one by one rather than met with the filter's records in page order:
// always this many, and up to a share of sqrt(rows × records).
constexpr std::int64_t kLookedUpAtLeast = 32;
constexpr std::int64_t kLookupShare = 4;

// Looking one row up in a full-text index (every segment searched for the phrase) costs about
// as much as testing this many of its rows against a set while counting them.
constexpr std::int64_t kLookupCostsRows = 16384;

}  // namespace

// Reading each index once. Every plan after counting reads an index again for the count, for the
// filter's candidates and for the page (each a full lookup over every segment), and looks
// records up, which reads past their text to their keys: for a record of 100 KiB, its whole
// overflow chain (the keys table spares the unfiltered search that). So a trigram search, or a
// short one whose filter's keys an index holds, reads the proposed rows first.
bool proposes(const QueryShape& shape) {
  return shape.form == SearchForm::kTrigram || (shape.form == SearchForm::kShort && shape.live_walk);
}

ProposedPlan choose_proposed_plan(const QueryShape& shape, std::int64_t records, std::int64_t proposed) {
  // Past kManyCandidates, the plans that count first serve better.
  if (proposed > kManyCandidates) return ProposedPlan::kNone;
  // Looking the proposed rows up reads each record past its whole text (an unfiltered search
  // reads their keys from the keys table instead, a page each at most); meeting them with
  // the filter's records in page order reads an index entry for each record walked, about
  // records / proposed × rows of them. Up to about a quarter of sqrt(rows × records) proposed
  // rows (several hundred at 100,000 records) the lookups cost less. Without such a walk,
  // lookups pay up to where walking the history in page order costs the same (total² =
  // rows × records). When the index only proposes (a long text's windows), every proposed row
  // is tested anyway.
  const auto balance = static_cast<std::int64_t>(
      std::sqrt(static_cast<double>(shape.rows) * static_cast<double>(std::max<std::int64_t>(records, 1))));
  const std::int64_t looked_up_at_most = !shape.exact      ? kManyCandidates
                                         : shape.live_walk ? std::max(kLookedUpAtLeast, balance / kLookupShare)
                                                           : std::min(kManyCandidates, balance);
  if (proposed <= looked_up_at_most) return ProposedPlan::kLookUpProposed;
  if (!shape.live_walk) return ProposedPlan::kNone;
  return shape.live_walk->empty() ? ProposedPlan::kWalkRecency : ProposedPlan::kWalkFilterIndex;
}

// Reading a record's keys reads each overflow page of its text first (they come after it), so
// an unfiltered search proposing more than a page reads them from the keys table. A page's
// worth are read in full for the page anyway, and reading their records first costs nothing
// more.
bool looks_up_keys_table(const QueryShape& shape, std::int64_t proposed) {
  return shape.live_walk && shape.live_walk->empty() && proposed > shape.rows;
}

// A filtered search over many candidates tests the filter's own rows rather than look up every
// candidate (a common word among the favourites): that many is measured first.
bool needs_candidate_count(const QueryShape& shape) { return shape.indexed && !shape.unfiltered; }

CountPlan choose_count_plan(const QueryShape& shape, bool many_candidates) {
  // Every indexed row holding the text, less the soft-deleted ones, the index answers alone.
  if (shape.exact && shape.unfiltered) return CountPlan::kIndexLessDeleted;
  // The counts table answers a listing in a row (a source's names in a few).
  if (shape.form == SearchForm::kNone && !shape.unusual && shape.count_key) return CountPlan::kLiveCounts;
  // The index decides alone: meet its many rows with the filter's live records, both read from
  // indexes, rather than look up or test each record.
  if (shape.exact && many_candidates && !shape.unusual) return CountPlan::kIndexInFilter;
  return CountPlan::kCondition;
}

// Listing every row the index holds for a common text to meet the deleted ones with cost half a
// second at 1,000,000 records: a few are each looked up in the index instead, many are left out
// in the same pass.
bool looks_up_deleted(std::size_t deleted, std::int64_t records) {
  return static_cast<std::int64_t>(deleted) * kLookupCostsRows <= records;
}

// Few matches (of a search or a group): look them up and sort them. Many: walk the history in
// page order, where the page fills long before the end. The two cost the same near total² =
// rows per page × records. Looking the matches up costs as many rows as the index proposes,
// however few pass the filter, so many candidates are walked too.
PagePlan choose_page_plan(const QueryShape& shape, std::int64_t total, std::int64_t records, bool many_candidates) {
  if (!shape.indexed || many_candidates) return PagePlan::kWalk;
  const auto matches = static_cast<double>(total);
  return matches * matches > static_cast<double>(shape.rows) * static_cast<double>(records) ? PagePlan::kWalk
                                                                                            : PagePlan::kLookUp;
}

const char* plan_name(ProposedPlan plan) {
  switch (plan) {
    case ProposedPlan::kNone: return "none";
    case ProposedPlan::kWalkRecency: return "walk_recency";
    case ProposedPlan::kWalkFilterIndex: return "walk_filter_index";
    case ProposedPlan::kLookUpProposed: return "look_up_proposed";
  }
  return "?";
}

const char* plan_name(CountPlan plan) {
  switch (plan) {
    case CountPlan::kIndexLessDeleted: return "index_less_deleted";
    case CountPlan::kLiveCounts: return "live_counts";
    case CountPlan::kIndexInFilter: return "index_in_filter";
    case CountPlan::kCondition: return "condition";
  }
  return "?";
}

const char* plan_name(PagePlan plan) {
  switch (plan) {
    case PagePlan::kWalk: return "walk";
    case PagePlan::kLookUp: return "look_up";
  }
  return "?";
}

}  // namespace clipboard_store::query_plan
