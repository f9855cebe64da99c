// The images of a merged pair, for a report that shows them (graycmp
// --merge --report): read again from the files its shard's line names in
// the trees of the run, and shown only while they are still the images
// whose figures the shard gives.
#pragma once

#include "compare.h"
#include "image.h"
#include "pair_line.h"
#include "reporter.h"

class merged_images {
 public:
  // run: the trees, the mask and the settings of the shards' summaries;
  // mask: the mask it names, read, or nullptr for none. Both outlive this.
  merged_images(const merged_run& run, const gray_image* mask);

  const merged_run& run() const { return run_; }

  // Reads the images of pair, which does not pass, and has the reporters
  // capture them; or notes in pair why they are not shown. pair.result is
  // a failure's figures, as its shard gives them. On any thread.
  void capture(const reporter_set& reporters, pair_outcome& pair) const;

 private:
  // Whether the two images are still those whose figures the shard gives;
  // result is their comparison.
  bool compared_so(const gray_image& expected, const gray_image& actual,
                   const compare_result& figures, compare_result& result) const;

  const merged_run& run_;
  const gray_image* mask_;
  compare_settings again_;  // the run's settings, to compare a pair again by
};
