// The HTML report (html.h) by its old entry points, for the drivers that
// do not yet tell it through a reporter_set: made whole from its setup,
// stopping the run where its folder cannot be made.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "compare.h"
#include "error.h"
#include "escape.h"
#include "html.h"
#include "image.h"
#include "pgm.h"
#include "verdict.h"

class html_report {
 public:
  // Makes the report's hidden folder; a DIR that cannot be a report stops
  // the run (status 2) before anything is compared.
  explicit html_report(const html_setup& setup);

  // See report_folder::write_image.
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
  const report_folder& reporter_folder() const { return page_.folder(); }

 private:
  html_reporter page_;
};

// Writes the report's images of a pair that does not pass, noting in shown
// what was written (see write_pair_images).
void show_images(const html_report& page, const gray_image* expected, const gray_image* actual,
                 const gray_image* mask, const compare_settings& settings,
                 const compare_result* result, html_pair& shown);
