/*
 * Builds a report folder: an HTML page and the images of the pairs that did not pass. Beginning a
 * run fills in the setup and opens the folder; capture then writes a pair's images and records
 * their sizes in the outcome, which format turns into an article. The articles are collected by
 * verdict and wait until finish, since the page's head needs the final counts. Capture has to come
 * before format for a pair, because a width of 0 is what tells format that there is no image.
 */
#include "html.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "difference.h"
#include "escape.h"
#include "json_writer.h"
#include "output_file.h"
#include "ratio.h"

namespace {

// ---------------------------------------------------------------------------
// The page's fixed parts

const char* const style_sheet =
    "body{font:14px/1.45 system-ui,sans-serif;margin:1em 2em;color:#222;background:#fff}"
    "code{font:13px ui-monospace,monospace;white-space:pre-wrap;word-break:break-all}"
    "h1{font-size:20px}h2{font-size:17px;margin-top:1.5em}"
    "h3{margin:4px 0;font-size:15px;font-weight:normal}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 10px}"
    "td{text-align:right}"
    "article{border-top:1px solid #ddd;padding:8px 0 12px}"
    ".verdict{display:inline-block;padding:0 6px;border-radius:3px;color:#fff;background:#b00;"
    "font-weight:bold}"
    ".missing .verdict{background:#a50}.extra .verdict{background:#05a}"
    ".trouble .verdict{background:#555}"
    ".updated{color:#070;font-weight:bold}.note{color:#a00}"
    ".images{display:flex;flex-wrap:wrap;gap:14px;align-items:flex-start}"
    "figure{margin:0;max-width:100%}figcaption{color:#555}"
    "img{display:block;image-rendering:pixelated;max-width:100%;height:auto;"
    "background:repeating-conic-gradient(#ddd 0 25%,#fff 0 50%) 0 0/16px 16px}"
    ".slider{--split:50%;max-width:100%}.stack{position:relative}"
    ".stack .over{position:absolute;left:0;top:0;width:100%;height:100%;"
    "clip-path:inset(0 calc(100% - var(--split)) 0 0)}"
    ".slider input{display:block;width:100%;margin:4px 0 0}"
    ".outlined{position:relative}.outlined svg{position:absolute;left:0;top:0;width:100%;"
    "height:100%;pointer-events:none}"
    ".outlined rect{fill:none;stroke:#0c0;stroke-width:2px;vector-effect:non-scaling-stroke}";

// The page's one script: a slider moves the edge of the actual image laid
// over the expected one. Its hash is in the content security policy, which
// lets no other script run: an event handler or a script element that a
// name slipped past the escaping would be refused, and said so on the
// console.
const char* const script =
    "document.addEventListener('input',function(e){var t=e.target;"
    "if(t.classList.contains('split'))"
    "t.parentNode.style.setProperty('--split',t.value+'%');});";
// The browser hashes the script element's exact content, so any change to the script's text, even
// one space, needs a new value here. Otherwise the script is refused and the sliders stop moving.
const char* const script_hash = "sha256-AdcPfpRAkTZmGO+L9yPAQT+7oqtmwUqdS8JDLh6Fe9g=";

// The size an image is shown at: small ones enlarged by a whole factor, so
// that a sample stays a square of whole pixels; large ones shrink to fit.
std::pair<int, int> shown_size(int width, int height) {
  const int longer = std::max(width, height);
  // Integer division keeps the factor whole: a longer side of 100 gives 256 / 100 = 2, so it shows
  // at 200; a side of 10 gives 25, held to 16; a side of 300 gives 0, raised to 1, and the style
  // sheet's max-width shrinks it where needed. The inner max keeps an image of size 0 from
  // dividing by zero.
  const int zoom = std::clamp(256 / std::max(longer, 1), 1, 16);
  return {width * zoom, height * zoom};
}

// The pair's heading, its figures and why an image is not shown.
void article_head(const html_pair& pair, std::string& x) {
  // One word serves as the article's class and as its visible label, so the label's colour depends
  // on the word matching the style sheet's selectors.
  const char* word = verdict_word(pair.kind);
  x += "<article class=\"pair ";
  x += word;
  // The id is built from the same index that names the pair's image files, so it has to be unique
  // within the report.
  x += "\" id=\"p" + std::to_string(pair.index) + "\" data-path=\"";
  append_html(x, pair.path);
  x += "\">\n<h3><span class=\"verdict\">";
  x += word;
  x += "</span> <code class=\"path\">";
  append_html(x, pair.path);
  x += "</code>";
  if (pair.updated) x += " <span class=\"updated\">updated</span>";
  x += "</h3>\n";
  std::string scratch;
  x += "<p class=\"figures\">";
  append_html(x, pair_message(pair.kind, pair.expected, pair.actual, pair.details, scratch));
  x += "</p>\n";
  // The note is filled when an image could not be written; the article still appears, with its
  // figures and whatever images there are.
  if (!pair.note.empty()) {
    x += "<p class=\"note\">Not shown: ";
    append_html(x, pair.note);
    x += "</p>\n";
  }
}

// The image of role r, shown at its size on the page.
void append_image(const html_pair& pair, int r, const char* extra, std::string& x) {
  // The text in extra goes in unescaped right after the alt attribute's closing quote, so it must
  // be finished markup that begins with a space, or be empty.
  const auto [w, h] = shown_size(pair.width[r], pair.height[r]);
  x += "<img loading=\"lazy\" decoding=\"async\" src=\"";
  x += image_name(pair.index, static_cast<image_role>(r));
  x += "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" alt=\"";
  x += role_name(static_cast<image_role>(r));
  x += "\"";
  x += extra;
  x += ">";
}

// The difference image with the regions outlined over it, in its own
// samples' units, drawn by the page itself (nothing loaded).
void append_outlined(const html_pair& pair, std::string& x) {
  x += "<div class=\"outlined\">";
  append_image(pair, 2, "", x);
  // The view box has one unit a sample, so the regions' coordinates are used as they stand
  // whatever size the image is shown at. Without preserveAspectRatio none the drawing would keep
  // its own proportions and could drift off an image whose shown size is rounded.
  x += "<svg class=\"regions\" viewBox=\"0 0 " + std::to_string(pair.width[2]) + " " +
       std::to_string(pair.height[2]) + "\" preserveAspectRatio=\"none\" aria-hidden=\"true\">";
  // The right and bottom edges belong to the region, hence the 1 added: left 3 and right 5 cover
  // samples 3, 4 and 5, a width of 3.
  for (const cluster& c : pair.regions)
    x += "<rect x=\"" + std::to_string(c.left) + "\" y=\"" + std::to_string(c.top) + "\" width=\"" +
         std::to_string(c.right - c.left + 1) + "\" height=\"" +
         std::to_string(c.bottom - c.top + 1) + "\"/>";
  x += "</svg></div>";
}

// The images written, each with its link, and the slider where the two
// sides have one size.
void images_block(const html_pair& pair, std::string& x) {
  // A width of 0 marks an image that was not written. With none of the three there is no block at
  // all, rather than an empty one.
  if (pair.width[0] == 0 && pair.width[1] == 0 && pair.width[2] == 0) return;
  x += "<div class=\"images\">\n";
  // The index is the image's role: 0 expected, 1 actual, 2 difference. The width and height arrays
  // use the same order.
  for (int r = 0; r < 3; ++r) {
    if (pair.width[r] == 0) continue;
    const char* role = role_name(static_cast<image_role>(r));
    x += "<figure class=\"";
    x += role;
    x += "\">";
    if (r == 2 && !pair.regions.empty())
      append_outlined(pair, x);
    else
      append_image(pair, r, "", x);
    x += "<figcaption>";
    // The link is the image in the report, at its own size: relative,
    // so that the report opens wherever it is copied; the file compared
    // is named in its title.
    x += "<a href=\"";
    x += image_name(pair.index, static_cast<image_role>(r));
    x += "\"";
    // The difference image is made for the report and has no compared file behind it to name.
    if (r != 2) {
      x += " title=\"";
      append_html(x, r == 0 ? pair.expected : pair.actual);
      x += "\"";
    }
    x += ">";
    x += role;
    x += "</a>";
    x += " " + std::to_string(pair.width[r]) + "&times;" + std::to_string(pair.height[r]);
    x += "</figcaption></figure>\n";
  }
  // The upper image is stretched over the lower one's box, so with unequal sizes the same point of
  // the two would not line up.
  if (pair.width[0] != 0 && pair.width[0] == pair.width[1] && pair.height[0] == pair.height[1]) {
    x += "<figure class=\"slider\"><div class=\"stack\">";
    // The expected image comes first and gives the stack its size; the actual one is positioned
    // over it and clipped from the right, so it shows on the left of the edge. The range input's
    // starting value of 50 agrees with the style sheet's initial split of 50%, so handle and edge
    // match before the first move.
    append_image(pair, 0, " class=\"under\"", x);
    append_image(pair, 1, " class=\"over\"", x);
    x += "</div><input type=\"range\" class=\"split\" min=\"0\" max=\"100\" value=\"50\" "
         "aria-label=\"actual on the left, expected on the right\">"
         "<figcaption>actual | expected</figcaption></figure>\n";
  }
  x += "</div>\n";
}

// What accepts the pair: said to be done, or the command.
void accept_line(const html_setup& setup, const html_pair& pair, std::string& x) {
  // An updated pair needs no command any more. For the rest, an empty command means that nothing
  // can be offered, and the line is left out.
  if (pair.updated) {
    x += "<p class=\"accept\">Accepted by this run: the baseline is now the actual image.</p>\n";
  } else if (const std::string command = accept_command(setup, pair); !command.empty()) {
    x += pair.kind == verdict::missing
             ? "<p class=\"accept\">graycmp never deletes a baseline; to accept that it is gone: "
             : "<p class=\"accept\">Accept: ";
    x += "<code class=\"command\">";
    append_markup(x, command);
    x += "</code></p>\n";
  }
}

// The page's head: its title, the counts and the commands that accept the
// run's failures and run it again.
std::string page_head(const html_setup& setup, const std::string& started, const std::string& cwd,
                      const verdict_counts& counts, std::size_t updated) {
  std::size_t total = 0;
  // The total takes in passing pairs too, although they have no article on the page.
  for (const std::size_t n : counts) total += n;
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"generator\" content=\"graycmp\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src 'self'; style-src 'unsafe-inline'; script-src '";
  // The hash stands within the single quotes that the text before opens and the text after closes;
  // the policy's syntax requires them.
  head += script_hash;
  head +=
      "'; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  // Both names are escaped here, once, and the result goes into the title element and the heading
  // as it is; escaping it again would show the entities as text.
  const std::string title =
      "graycmp: " + html_text(setup.expected) + " and " + html_text(setup.actual);
  head += title + "</title>\n<style>";
  head += style_sheet;
  head += "</style>\n</head>\n<body>\n<header>\n<h1>" + title + "</h1>\n<p>Compared ";
  append_html(head, started);
  head += " in <code>";
  append_html(head, cwd);
  head +=
      "</code>.</p>\n<table class=\"counts\">\n<tr><th>pairs</th><th>passed</th>"
      "<th>failed</th><th>missing</th><th>extra</th><th>trouble</th><th>updated</th></tr>\n"
      "<tr><td id=\"count-pairs\">" +
      std::to_string(total) + "</td>";
  // These follow the numeric order of the verdicts, from pass at 0, as counts is indexed by
  // verdict. A reordered enumeration would put figures under the wrong headings.
  static const char* const ids[] = {"passed", "failed", "missing", "extra", "trouble"};
  for (int k = 0; k < 5; ++k)
    head += "<td id=\"count-" + std::string(ids[k]) + "\">" + std::to_string(counts[k]) + "</td>";
  head += "<td id=\"count-updated\">" + std::to_string(updated) + "</td></tr>\n</table>\n";
  // The options and the selection are inserted as they stand, so they must already be quoted for a
  // shell. Each brings its own leading space, so an empty one leaves no gap in the command.
  std::string options = setup.options.empty() ? "" : " " + setup.options;
  if (!setup.selection.empty()) options += " " + setup.selection;
  // The double dash ends the options, so that a path beginning with a dash is still read as an
  // operand.
  const std::string operands = " -- " + shell_word(setup.expected) + " " + shell_word(setup.actual);
  const std::string mode = setup.tree ? "graycmp -r" : "graycmp";
  // The words are those of bash, zsh and ksh ($'...'); dash would take
  // them otherwise.
  head += "<p>Each command is for bash, zsh or ksh, to paste as it shows.</p>\n";
  // Missing pairs and troubles are not counted, as the update command does not settle them. With 3
  // failed, 2 extra and 1 updated, 4 remain and the command is shown. The numbers are unsigned, so
  // updated may count only failed and extra pairs: a larger number would wrap round.
  const std::size_t acceptable =
      counts[static_cast<int>(verdict::fail)] + counts[static_cast<int>(verdict::extra)] - updated;
  if (!setup.stream.empty()) {
    head += "<p class=\"note\">No command accepts a pair or runs the check again: ";
    append_html(head, setup.stream);
    head +=
        " was read as a stream (standard input, a pipe or a device), which cannot be read "
        "again.</p>\n";
  } else {
    if (acceptable > 0) {
      head += "<p>Accept every failure and extra image shown: <code class=\"command\">";
      append_markup(head, mode + " --update=all" + options + operands);
      head += "</code></p>\n";
    }
    head += "<p>Run again: <code class=\"command\">";
    // The option and its folder are quoted together as one word, so a folder name with spaces
    // remains part of the option.
    append_markup(head, mode + options + " " + shell_word("--report=" + setup.dir) + operands);
    head += "</code></p>\n";
  }
  head += "</header>\n<main>\n";
  return head;
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[64] = "";
  // If the local time cannot be had, the stamp stays empty and the report goes on without it.
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
  return stamp;
}

}  // namespace

// Turns the settings back into command-line options, leaving out a plain setting that equals its
// base value. The result is ready for a shell: the mask's path, the one free text among them, is
// quoted.
std::string verdict_words(const compare_settings& s, const std::optional<std::string>& mask) {
  std::string words;
  // Puts a space between words but none before the first, so the caller decides what comes ahead
  // of the whole.
  auto add = [&](const std::string& word) { words += (words.empty() ? "" : " ") + word; };
  // --robust's settings, and after it the options that differ from them.
  const compare_settings base = s.scaled_tolerance ? robust_defaults() : compare_settings();
  // This has to precede the single settings, which are compared with the robust defaults when it
  // is given. A setting changed back to the ordinary default is therefore written out, since
  // --robust would otherwise override it.
  if (s.scaled_tolerance) add("--robust");
  if (s.tolerance != base.tolerance) add("-t " + std::to_string(s.tolerance));
  // The optional settings have no base to compare with: each is written whenever it is set.
  if (s.max_pixels) add("--max-pixels=" + std::to_string(*s.max_pixels));
  if (s.max_ratio) add("--max-ratio=" + ratio_text(*s.max_ratio));
  if (s.ssim) add(*s.ssim == ssim_window::gaussian ? "--ssim-gaussian" : "--ssim");
  if (s.min_ssim) add("--min-ssim=" + json_number(*s.min_ssim));
  if (s.radius != base.radius) add("--radius=" + std::to_string(s.radius));
  if (s.min_cluster != base.min_cluster) add("--min-cluster=" + std::to_string(s.min_cluster));
  if (s.contrast != base.contrast) add("--contrast=" + std::to_string(s.contrast) + "%");
  if (s.mean_radius != base.mean_radius) add("--mean-radius=" + std::to_string(s.mean_radius));
  if (mask) add(shell_word("--mask=" + *mask));
  for (const rectangle& r : s.ignore)
    add("--ignore=" + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
        std::to_string(r.width) + "," + std::to_string(r.height));
  return words;
}

// An empty result means that there is no command to offer, and accept_line relies on that. The
// run's selection is not repeated here, since in a tree the pair's own path selects it.
std::string accept_command(const html_setup& setup, const html_pair& pair) {
  const std::string operands = " -- " + shell_word(setup.expected) + " " + shell_word(setup.actual);
  const std::string options = setup.options.empty() ? "" : " " + setup.options;
  // Only failed and extra pairs use this word, so the value it gets for the other verdicts does
  // not matter.
  const char* mode = pair.kind == verdict::fail ? "failed" : "new";
  switch (pair.kind) {
    case verdict::fail:
    case verdict::extra:
      // A stream's content is gone once read, so running the comparison again could not accept it.
      // The check is within these two cases because removing a missing pair's baseline reads no
      // input.
      if (!setup.stream.empty()) return "";
      if (!setup.tree) return std::string("graycmp --update=") + mode + options + operands;
      return std::string("graycmp -r --update=") + mode + options + " " +
             shell_word("--only=" + pair.path) + operands;
    case verdict::missing:
      return "rm -- " + shell_word(pair.expected);
    default:
      return "";
  }
}

// Sets the sizes of only those images that were written, so the caller passes arrays of zeros for
// the others to count as not shown.
void write_pair_images(const report_folder& folder, std::size_t index, const pair_images& images,
                       std::string& note, int (&width)[3], int (&height)[3]) {
  auto put = [&](image_role role, const pgm_header& header, const raster_producer& produce) {
    const int r = static_cast<int>(role);
    // A failure does not stop the images that follow. The note holds one message, so a later
    // failure replaces an earlier one.
    if (const error e = folder.write_image(index, role, header, produce)) {
      note = e.what() + ": " + image_name(index, role);
      return;
    }
    width[r] = header.width;
    height[r] = header.height;
  };
  auto whole = [](const gray_image& image) -> raster_producer {
    // The producer refers to the image and copies nothing up front, so the image has to outlive
    // it. Its arguments count samples, not bytes: with two bytes a sample, first 100 and count 50
    // copy 100 bytes from offset 200.
    return [&image](std::size_t first, std::size_t count, unsigned char* out) {
      const std::size_t bytes = image.wide() ? 2 : 1;
      std::memcpy(out, image.pixels.data() + first * bytes, count * bytes);
    };
  };
  const gray_image* expected = images.expected;
  const gray_image* actual = images.actual;
  if (expected != nullptr) put(image_role::expected, expected->header, whole(*expected));
  if (actual != nullptr) put(image_role::actual, actual->header, whole(*actual));
  // A difference image needs a finished comparison of two images whose headers agree. A result may
  // be given only along with both images and the settings, which are dereferenced below without a
  // further check.
  if (images.result == nullptr || !images.result->headers_agree()) return;
  // The style is changed in a copy, so the run's own settings keep the one that was asked for.
  compare_settings overlay = *images.settings;
  overlay.style = diff_style::overlay;
  put(image_role::difference, expected->header,
      difference_image(*expected, *actual, images.mask, overlay, images.result));
}

html_reporter::html_reporter(html_setup given) : setup_(std::move(given)) {}

error html_reporter::begin(const run_header& header) {
  // Only what the header knows is replaced; the folder, the stream and the selection stay as the
  // constructor was given them.
  setup_.expected = header.expected;
  setup_.actual = header.actual;
  setup_.tree = header.mode != run_mode::pair;
  setup_.options = verdict_words(header.settings, header.mask);
  return open();
}

// Called alone, this leaves the setup as constructed, for a caller that has already filled in the
// operands and options.
error html_reporter::open() {
  if (error e = folder_.open(setup_.dir)) return e;
  // Taken when the folder is opened, so the page shows when the run began rather than when the
  // page was written.
  started_ = local_time_stamp();
  // With a null buffer getcwd allocates the string itself, which is why it is released with free.
  // A failure is not an error of the report: the page then shows no directory. It is shown because
  // relative paths in the commands count from it.
  char* here = ::getcwd(nullptr, 0);
  if (here != nullptr) {
    cwd_ = here;
    std::free(here);
  }
  return {};
}

void html_reporter::capture(const pair_images& images, pair_outcome& outcome) const {
  if (outcome.kind == verdict::pass) return;
  // The member function is const and changes no field of the reporter; what it learns goes into
  // the outcome, for format to read.
  write_pair_images(folder_, outcome.index, images, outcome.note, outcome.width, outcome.height);
  // Those of the images as compared here: a merge's figures, read from
  // its line, do not list them.
  outcome.regions.clear();
  // The regions are there only if the comparison was asked for them; without them the difference
  // image appears without outlines.
  if (images.result != nullptr && images.result->regions) outcome.regions = *images.result->regions;
}

void html_reporter::format(const pair_outcome& outcome, std::string& out) const {
  if (outcome.kind == verdict::pass) return;
  html_pair pair;
  pair.kind = outcome.kind;
  pair.path = outcome.path;
  pair.expected = outcome.expected;
  pair.actual = outcome.actual;
  pair.details = outcome.details;
  pair.updated = outcome.updated;
  pair.index = outcome.index;
  pair.note = outcome.note;
  pair.regions = outcome.regions;
  // The sizes are copied for all three roles, zeros included, since those zeros tell images_block
  // which images to leave out.
  for (int r = 0; r < 3; ++r) {
    pair.width[r] = outcome.width[r];
    pair.height[r] = outcome.height[r];
  }
  format(pair, out);
}

void html_reporter::format(const html_pair& pair, std::string& out) const {
  // The order matters: article_head opens the article element that the last line here closes, and
  // the two calls between fill it.
  article_head(pair, out);
  images_block(pair, out);
  accept_line(setup_, pair, out);
  out += "</article>\n";
}

error html_reporter::add(verdict kind, std::string_view part) {
  // Passing pairs have no part, so the parts start one verdict later: fail, 1, goes to part 0 and
  // trouble, 4, to part 3. Articles stay in the order of the calls within their part.
  if (kind != verdict::pass) parts_[static_cast<int>(kind) - 1].append(part);
  return {};
}

// The report's list of what it wrote, and its page, in the hidden folder.
error html_reporter::write_files(const std::string& head, const verdict_counts& counts) {
  // Both tables are indexed like the parts, by verdict less one, and have to change together with
  // them.
  static const char* const headings[] = {"Failed", "Missing", "Extra", "Trouble"};
  static const char* const section_ids[] = {"failed", "missing", "extra", "trouble"};

  // The page is recorded before the list is written, although the page itself does not exist yet;
  // in the other order the list would lack it.
  folder_.made("index.html");
  if (error e = folder_.write_list()) return e;
  output_file page(folder_.path_of("index.html"));
  // From here one flag carries the outcome: after the first failure the remaining writes are
  // skipped, and so is the commit.
  bool written = !page.failure() && page.write(head.data(), head.size());
  for (int k = 0; written && k < 4; ++k) {
    // The 1 added skips the passing pairs at index 0. The number in the heading comes from these
    // counts and not from the articles collected, so the caller's totals have to agree with the
    // pairs added.
    const std::size_t n = counts[k + 1];
    if (n == 0) continue;
    const std::string open = "<section id=\"" + std::string(section_ids[k]) + "\">\n<h2>" +
                             headings[k] + " (" + std::to_string(n) + ")</h2>\n";
    static const std::string close = "</section>\n";
    written = page.write(open.data(), open.size()) && parts_[k].copy_to(page) &&
              page.write(close.data(), close.size());
  }
  const std::string tail =
      std::string("</main>\n<script>") + script + "</script>\n</body>\n</html>\n";
  written = written && page.write(tail.data(), tail.size()) && page.commit();
  // Copying a part can fail without the page itself recording a failure; the general write error
  // covers that case, so a failed page is not reported as success.
  if (!written)
    return page.failure() ? page.failure() : error(error_kind::write, "Unable to write file");
  return {};
}

error html_reporter::finish(const run_totals& totals) {
  error e = write_files(page_head(setup_, started_, cwd_, totals.counts, totals.replaced()),
                        totals.counts);
  // The folder is put in place only once the page and the list are written, so an unfinished
  // report does not take the place of a complete one.
  if (!e) e = folder_.put_in_place();
  // The error is given the folder's name as the user wrote it, whichever step it came from.
  return e ? std::move(e).named(setup_.dir) : error();
}
