// graycmp --report=DIR: a static HTML page for a person to review a run:
// the counts, then every pair that does not pass (failures first, then
// missing, extra and trouble, each in path order) with its expected,
// actual and difference images side by side and as a slider, its figures,
// and the command that accepts it. It opens from file:// with nothing
// fetched from anywhere: styles and script are inline, and a content
// security policy lets the page load its own images and run its own
// script alone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "compare.h"
#include "error.h"
#include "image.h"
#include "pgm.h"
#include "verdict.h"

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

// The images of a pair, by role; each is PNG in the report's folder.
enum class image_role { expected, actual, difference };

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
};

// The report of one run, made as the pairs come in path order. The folder
// is made under a hidden name beside DIR and put in its place whole at the
// end, replacing an old report or an empty folder. A report lists what it
// wrote (graycmp-report.txt); of an old report, what its list names is
// removed and nothing else, and a folder that holds anything its list does
// not name (or that has no list) is refused before anything is compared,
// and again before it is replaced. A run that ends before then leaves
// nothing, however it ends but by SIGKILL.
class html_report {
 public:
  explicit html_report(const html_setup& setup);
  html_report(const html_report&) = delete;
  html_report& operator=(const html_report&) = delete;
  ~html_report();

  // Writes the image of pair index in this role, its samples from produce
  // in header's width (see raster_producer), as an 8-bit PNG however deep
  // they are: scaled from 0 to maxval to 0 to 255, for display only. On
  // any thread.
  error write_image(std::size_t index, image_role role, const pgm_header& header,
                    const raster_producer& produce) const;
  // The pair's part of the page. On any thread.
  std::string format(const html_pair& pair) const;
  // Takes the next pair's part, in path order.
  void add(verdict kind, std::string part);
  // Writes the page with the counts and puts the folder in place. What
  // went wrong, if anything, to be followed by DIR (folder()): the old
  // report then stays as it was.
  error finish(const verdict_counts& counts, std::size_t updated);
  // DIR, as given.
  const std::string& folder() const;

 private:
  struct state;
  error write_files(const std::string& head, const verdict_counts& counts);
  error put_in_place();
  std::unique_ptr<state> state_;
};

// Writes the report's images of a pair that does not pass, noting in shown
// what was written: each side given (as compared, before any update), and,
// when result compared them sample by sample, their difference in the
// style that shows every differing sample at full brightness.
void show_images(const html_report& page, const gray_image* expected, const gray_image* actual,
                 const gray_image* mask, const compare_settings& settings,
                 const compare_result* result, html_pair& shown);

// ---------------------------------------------------------------------------
// Seams for the tests.

// Text for HTML, in an element or a quoted attribute: & < > " ' as
// character references; control characters, bytes that are not UTF-8 and
// characters that do not show as the text lines write them (\n, \001:
// append_escaped_for_page), so that every name shows as the text it is.
std::string html_text(const std::string& text);
// A path as a URL's: every byte but unreserved ones and "/" as %XX.
std::string url_path(const std::string& path);
// A word for bash, zsh or ksh that stands for exactly text: in single
// quotes, or as $'...' with \NNN escapes (three octal digits) where it
// holds control characters or bytes that are not UTF-8 (pasted, those
// would not survive).
std::string shell_word(const std::string& text);
// The command that accepts a pair, or an empty string for one that no
// command accepts (trouble, or any pair but a missing one where the run
// read a stream).
std::string accept_command(const html_setup& setup, const html_pair& pair);
