// graycmp --report=DIR: a static HTML page for a person to review a run:
// the counts, then every pair that does not pass (failures first, then
// missing, extra and trouble, each in path order) with its expected,
// actual and difference images side by side and as a slider, its figures,
// and the command that accepts it. It opens from file:// with nothing
// fetched from anywhere: styles and script are inline, and a content
// security policy lets the page load its own images and run its own
// script alone. The folder it is made in: html_folder.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compare.h"
#include "html_folder.h"
#include "image.h"
#include "reporter.h"
#include "spilled_text.h"

// What the page is to say of the run as a whole.
struct html_setup {
  std::string dir;               // --report=DIR
  std::string expected, actual;  // the two operands, as given
  bool tree = false;             // -r
  // The options that make this run's verdicts, as shell words ready to
  // paste ("-t 2 --mask=m.pgm"), and those that choose its pairs
  // ("--shard=1/4 --only=menus"): a pair's command takes the first, the
  // commands for the whole run both.
  std::string options, selection;
  // A file those commands would name that this run read as a stream
  // (standard input, a pipe, <(command), a device), which no command can
  // read again: where there is one, the page offers no command that
  // would read it.
  std::string stream;
};

// What the page shows of one pair that does not pass.
struct html_pair {
  verdict kind = verdict::fail;
  std::string path;                   // the relative path; in pair mode EXPECTED
  std::string expected, actual;       // the two files
  std::string details;                // a failure's figures, or the trouble
  bool updated = false;               // its baseline was replaced by this run
  std::size_t index = 0;              // names its images
  int width[3] = {}, height[3] = {};  // by role, of each image written; 0 for none
  std::string note;                   // why an image is not shown, if one is not
  // The clusters that count (--regions), outlined on the difference image.
  std::vector<cluster> regions;
};

// The options that make a run's verdicts, as shell words for the page's
// commands ("-t 2 --mask=m.pgm").
std::string verdict_words(const compare_settings& settings, const std::optional<std::string>& mask);

// The command that accepts a pair, or an empty string for one that no
// command accepts (trouble, or any pair but a missing one where the run
// read a stream).
std::string accept_command(const html_setup& setup, const html_pair& pair);

// Writes into folder the images of pair index, which does not pass: each
// side given (as compared, before any update), and, when result compared
// them sample by sample, their difference in the style that shows every
// differing sample at full brightness. Sets width and height by role of
// each image written, and note to why one is not, if one is not.
void write_pair_images(const report_folder& folder, std::size_t index, const pair_images& images,
                       std::string& note, int (&width)[3], int (&height)[3]);

class html_reporter final : public reporter {
 public:
  // given: DIR, the selection and the stream; begin() takes the operands,
  // the mode and the verdicts' options from the run's header.
  explicit html_reporter(html_setup given);

  error begin(const run_header& header) override;
  pair_detail needs() const override { return pair_detail::failures; }
  bool shows_images() const override { return true; }
  void capture(const pair_images& images, pair_outcome& outcome) const override;
  void format(const pair_outcome& outcome, std::string& out) const override;
  error add(verdict kind, std::string_view part) override;
  // What went wrong, if anything, named by DIR: the old report then stays
  // as it was.
  error finish(const run_totals& totals) override;

 private:
  // Makes the report's hidden folder.
  error open();
  void format(const html_pair& pair, std::string& out) const;
  error write_files(const std::string& head, const verdict_counts& counts);

  html_setup setup_;
  report_folder folder_;
  std::string started_, cwd_;
  spilled_text parts_[4];  // fail, missing, extra, trouble
};
