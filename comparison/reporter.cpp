/*
 * Hands each step of a run to the members in the order they were added; begin, add, flush and
 * finish stop at the first error. format appends one part a member to a shared string and records
 * where each ends. add and any_output walk those ends in the same order to find the parts again,
 * so the set of members must not change between them.
 */
#include "reporter.h"

#include <algorithm>
#include <utility>

std::size_t run_totals::replaced() const {
  std::size_t n = 0;
  for (const std::size_t k : updated) n += k;
  return n;
}

reporter_set::reporter_set() = default;
reporter_set::~reporter_set() = default;

void reporter_set::add_reporter(std::unique_ptr<reporter> member, bool first) {
  first_.push_back(first);
  // The member is asked before it is moved from below, as the move leaves the pointer null.
  // pair_detail runs from least to most, so the maximum covers every member.
  needs_ = std::max(needs_, member->needs());
  shows_images_ = shows_images_ || member->shows_images();
  prints_.push_back(member->prints());
  members_.push_back(std::move(member));
}

error reporter_set::begin(const run_header& header) {
  // Two passes over the members: with A, B and C added and only B marked first, the order is B, A,
  // C.
  for (const bool first : {true, false})
    for (std::size_t k = 0; k < members_.size(); ++k)
      if (first_[k] == first) {
        if (error e = members_[k]->begin(header)) return e;
      }
  return {};
}

pair_detail reporter_set::needs() const {
  return needs_;
}

bool reporter_set::shows_images() const {
  return shows_images_;
}

void reporter_set::capture(const pair_images& images, pair_outcome& outcome) const {
  for (const std::unique_ptr<reporter>& m : members_)
    if (m->shows_images()) m->capture(images, outcome);
}

void reporter_set::format(const pair_outcome& outcome, std::string& out,
                          std::vector<std::uint32_t>& ends) const {
  for (const std::unique_ptr<reporter>& m : members_) {
    m->format(outcome, out);
    // An offset into the whole of out, not the length of the part: with out at 10 and parts of 5
    // and 0 characters, ends gains 15 and 15.
    ends.push_back(static_cast<std::uint32_t>(out.size()));
  }
}

error reporter_set::add(verdict kind, std::string_view text, std::size_t from,
                        const std::uint32_t* ends) {
  for (std::size_t k = 0; k < members_.size(); ++k) {
    // An empty part is still handed over, so each member hears of each pair until one fails.
    if (error e = members_[k]->add(kind, text.substr(from, ends[k] - from))) return e;
    from = ends[k];
  }
  return {};
}

bool reporter_set::any_output(std::size_t from, const std::uint32_t* ends) const {
  for (std::size_t k = 0; k < members_.size(); ++k) {
    if (prints_[k] && ends[k] != from) return true;
    from = ends[k];
  }
  return false;
}

error reporter_set::flush() {
  for (const std::unique_ptr<reporter>& m : members_)
    if (error e = m->flush()) return e;
  return {};
}

error reporter_set::finish(const run_totals& totals) {
  for (const std::unique_ptr<reporter>& m : members_)
    if (error e = m->finish(totals)) return e;
  return {};
}
