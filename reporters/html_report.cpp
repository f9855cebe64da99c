/*
 * Passes each call on to the html_reporter in page_: the constructor opens it, format() builds a
 * pair's text for add() to hand over, and finish() ends it.
 */
#include "html_report.h"

#include "fail.h"

html_report::html_report(const html_setup& setup) : page_(setup) {
  if (const error e = page_.open()) fail(e);
}

error html_report::write_image(std::size_t index, image_role role, const pgm_header& header,
                               const raster_producer& produce) const {
  return page_.folder().write_image(index, role, header, produce);
}

std::string html_report::format(const html_pair& pair) const {
  std::string part;
  page_.format(pair, part);
  return part;
}

void html_report::add(verdict kind, std::string part) {
  (void)page_.add(kind, part);  // the page's parts are told at the end
}

error html_report::finish(const verdict_counts& counts, std::size_t updated) {
  error e = page_.finish(counts, updated);
  // Rebuilt from the kind and message only, so a name attached to the error is left out and the
  // caller can add DIR without naming two files.
  return e ? error(e.kind(), e.what()) : error();
}

const std::string& html_report::folder() const {
  return page_.setup().dir;
}

void show_images(const html_report& page, const gray_image* expected, const gray_image* actual,
                 const gray_image* mask, const compare_settings& settings,
                 const compare_result* result, html_pair& shown) {
  const pair_images images{expected, actual, mask, &settings, result};
  write_pair_images(page.reporter_folder(), shown.index, images, shown.note, shown.width,
                    shown.height);
  // Without a result, or with one that has no regions, shown.regions keeps what it held.
  if (result != nullptr && result->regions) shown.regions = *result->regions;
}
