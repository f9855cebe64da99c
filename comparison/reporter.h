// The one way a run is told: every report (the text or JSON lines, JUnit,
// GitHub's annotations, the Markdown summary, the HTML page) is a reporter,
// and the tree, the merge and pair mode drive them alike through a
// reporter_set. They know the interface alone, never a reporter by name.
//
// Every driver tells a pair the same way: capture (where a member shows
// images) -> accept the baseline -> format -> (in path order) add ->
// flush after each batch -> finish. Only once the report has the images as
// compared is a baseline replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare.h"
#include "error.h"
#include "verdict.h"

// What is compared: one pair, two trees, or the shards of a tree's run.
enum class run_mode { pair, tree, merge };

// What a reporter knows of the run before the first pair.
struct run_header {
  run_mode mode = run_mode::pair;
  std::string expected, actual;          // the operands, or a merge's trees
  std::optional<std::string> mask;       // its name
  compare_settings settings;             // for the report's commands and the JSON lines
  std::string settings_json;             // the summary's "settings": made, or a merge's as read
  unsigned shard = 0, shards = 0;        // of --shard; 0 in pair mode and in a merge
  bool updating = false;                 // --update was given
  std::optional<verdict_counts> counts;  // known before the pairs (a merge's summaries)
};

// The images of a pair as compared, for reporters that show them.
struct pair_images {
  const gray_image* expected = nullptr;
  const gray_image* actual = nullptr;
  const gray_image* mask = nullptr;
  const compare_settings* settings = nullptr;
  const compare_result* result = nullptr;  // when compared sample by sample
};

// One pair as every reporter is told it. The text it views belongs to the
// driver and outlives the calls of one pair (capture, format).
struct pair_outcome {
  verdict kind = verdict::pass;
  // path: relative in a tree, EXPECTED in pair mode; expected and actual:
  // the two files.
  std::string_view path, expected, actual;
  const compare_result* result = nullptr;  // pass and fail, when measured here
  std::string_view details;                // a failure's text_details, a trouble's message
  std::string_view diff;                   // the difference image written, or empty
  bool updated = false;                    // its baseline was replaced
  std::size_t index = 0;                   // its place in the run
  double seconds = 0;                      // the time it took
  std::string_view line;                   // a merge's own JSON line, given back as it is
  // What capture() wrote of its images: by role (expected, actual,
  // difference), each image's size, 0 for none; why one is not shown; and
  // the clusters that count of the images as drawn (--regions), to outline.
  std::string note;
  int width[3] = {}, height[3] = {};
  std::vector<cluster> regions;
};

// What the run came to.
struct run_totals {
  verdict_counts counts{}, updated{};  // by verdict; updated: the baselines replaced
  double seconds = 0;
  std::size_t replaced() const;  // the baselines replaced, of any verdict
};

// What a reporter reads of a pair, least first: its place and verdict
// alone, a failure's details too, or everything (the files, the
// difference image, the time).
enum class pair_detail { path_only, failures, everything };

class reporter {
 public:
  virtual ~reporter() = default;
  // Before the first pair: where an output that cannot be written is
  // refused, before anything is compared.
  virtual error begin(const run_header&) { return {}; }
  virtual pair_detail needs() const { return pair_detail::path_only; }
  virtual bool shows_images() const { return false; }
  // Whether its parts go to the terminal (standard output or error), so
  // that a progress line is cleared before them.
  virtual bool prints() const { return false; }
  // On a worker, before any baseline is replaced: writes what it shows of
  // the images, noting in outcome what it wrote.
  virtual void capture(const pair_images&, pair_outcome&) const {}
  // On any thread: appends the pair's part to out. Reads nothing but its
  // own setup.
  virtual void format(const pair_outcome&, std::string& out) const = 0;
  // On the one thread, in path order.
  virtual error add(verdict kind, std::string_view part) = 0;
  // After each batch: what has been added so far reaches its reader.
  virtual error flush() { return {}; }
  // The end: the counts, the summary, files put in place whole.
  virtual error finish(const run_totals&) = 0;
};

// The multiplexer: every reporter the run has, driven alike, in the order
// they were added.
class reporter_set {
 public:
  reporter_set();
  reporter_set(const reporter_set&) = delete;
  reporter_set& operator=(const reporter_set&) = delete;
  ~reporter_set();

  // Adds member, told each pair and finished after those added before
  // it. first: begun before every member that is not, so that its
  // refusals come before any of theirs (the HTML report's folder is
  // checked before a file of a CI report is opened, or made), while it
  // is still finished in its place (the folder put in place last).
  void add_reporter(std::unique_ptr<reporter> member, bool first = false);
  bool empty() const { return members_.empty(); }
  // The parts each pair has: one a member.
  std::size_t size() const { return members_.size(); }

  // Each member's begin, those added first (see add_reporter) before the
  // rest, stopping at the first error.
  error begin(const run_header& header);
  pair_detail needs() const;  // the most any member needs
  bool shows_images() const;  // any member
  void capture(const pair_images& images, pair_outcome& outcome) const;
  // Appends every member's part to out, and where each part ends to ends:
  // a batch keeps one string for all its pairs, and nothing is allocated
  // for a pair once the batch has grown to its size.
  void format(const pair_outcome& outcome, std::string& out,
              std::vector<std::uint32_t>& ends) const;
  // Adds the pair whose parts begin at text[from] and end at ends[0],
  // ends[1], ... (size() of them, as format made them), each member its
  // own part; stops at the first error.
  error add(verdict kind, std::string_view text, std::size_t from, const std::uint32_t* ends);
  // Whether a member that prints has anything in the pair's parts (from
  // and ends as for add): a progress line is cleared first.
  bool any_output(std::size_t from, const std::uint32_t* ends) const;
  error flush();
  // Each member's finish, in order. At the first error the rest are not
  // finished, so that nothing of them is put in place: their destructors
  // undo what they began.
  error finish(const run_totals& totals);

 private:
  std::vector<std::unique_ptr<reporter>> members_;
  std::vector<char> prints_;  // by member: whether it prints
  std::vector<char> first_;   // by member: whether it is begun first
  pair_detail needs_ = pair_detail::path_only;
  bool shows_images_ = false;
};
