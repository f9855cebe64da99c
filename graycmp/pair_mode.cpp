#include "pair_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "compare.h"
#include "descriptor.h"
#include "difference.h"
#include "fail.h"
#include "graytools/compare.h"
#include "image_bytes.h"
#include "library_settings.h"
#include "mapped_input.h"
#include "overlap.h"
#include "reporter.h"
#include "reports.h"
#include "text_result.h"
#include "update.h"

namespace {

using clock_type = std::chrono::steady_clock;

error try_load(const std::string& path, gray_image& image) {
  return path == "-" ? try_read_image(STDIN_FILENO, "-", image) : try_read_image(path, image);
}

// The same for an actual image that may become the baseline, its bytes
// kept (see read_to_accept).
error try_load_kept(const std::string& path, std::string& kept, gray_image& image) {
  const file_descriptor file(path == "-" ? ::dup(STDIN_FILENO)
                                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return open_refused(errno);
  return read_to_accept(file.get(), kept, image);
}

// The two inputs at once, on two threads: decoding a PNG takes far longer
// than comparing it. A refusal of the expected image is told first, as
// when they are read in turn. With kept, the actual image's bytes are kept
// in it.
error load_pair(const std::string& expected_path, const std::string& actual_path,
                gray_image& expected, gray_image& actual, std::string* kept) {
  error refused;
  auto load_actual = [&] {
    refused =
        kept != nullptr ? try_load_kept(actual_path, *kept, actual) : try_load(actual_path, actual);
  };
  std::thread other;
  try {
    other = std::thread(load_actual);
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes): one after the other.
  }
  const error own = try_load(expected_path, expected);
  if (other.joinable())
    other.join();
  else
    load_actual();
  if (own) return error(own).named(expected_path);
  if (refused) return error(refused).named(actual_path);
  return {};
}

// A folder is no image: say so, rather than that it cannot be read.
error refuse_folders(const options& o) {
  for (const std::string* path : {&o.expected, &o.actual}) {
    struct stat given {};
    if (*path != "-" && ::stat(path->c_str(), &given) == 0 && S_ISDIR(given.st_mode))
      return error(error_kind::wrong_type, "Is a folder, not an image (-r compares two folders)",
                   *path);
  }
  return {};
}

// Only a regular file can be a baseline: a FIFO or a device there is
// refused before it is read, which could wait for ever; nor a link that
// leads nowhere, whose target --update=new would make. missing: there is
// no baseline yet.
error check_baseline(const options& o, bool& missing) {
  struct stat info {};
  const bool found = ::stat(o.expected.c_str(), &info) == 0;
  missing = !found && errno == ENOENT;
  if (o.update != update_mode::none && found && !S_ISREG(info.st_mode))
    return error(error_kind::wrong_type, "Not a regular file", o.expected);
  if (o.update != update_mode::none && missing && ::lstat(o.expected.c_str(), &info) == 0)
    return error(error_kind::wrong_type, "Not a regular file", o.expected);
  return {};
}

// The pair as every reporter is told it, of kind, its figures result
// when it was measured.
pair_outcome outcome_of(const options& o, verdict kind, const compare_result* result) {
  pair_outcome told;
  told.kind = kind;
  told.path = o.expected;
  told.expected = o.expected;
  told.actual = o.actual;
  told.result = result;
  return told;
}

// The pair told, in the order the tree tells each of its pairs: its parts
// made and added, what has been added flushed, and the run finished.
// started: when the run began, for the reports' time.
error tell_pair(reporter_set& set, pair_outcome& told, clock_type::time_point started) {
  const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  told.seconds = seconds;
  std::string parts;
  std::vector<std::uint32_t> ends;
  set.format(told, parts, ends);
  if (const error e = set.add(told.kind, parts, 0, ends.data())) return e;
  if (const error e = set.flush()) return e;
  run_totals totals;
  ++totals.counts[static_cast<int>(told.kind)];
  if (told.updated) ++totals.updated[static_cast<int>(told.kind)];
  totals.seconds = seconds;
  return set.finish(totals);
}

// --update=new or all with no baseline yet: ACTUAL, once read as an
// image, becomes it, and the pair counts as passed.
error accept_new(const options& o, reporter_set& set, clock_type::time_point started) {
  gray_image actual;
  std::string kept;
  if (const error e = try_load_kept(o.actual, kept, actual)) return error(e).named(o.actual);
  pair_outcome told = outcome_of(o, verdict::extra, nullptr);
  pair_images shown;
  shown.actual = &actual;
  shown.settings = &o.settings;
  set.capture(shown, told);
  if (const error e = store_baseline(o.expected, kept)) return error(e).named(o.expected);
  told.updated = true;
  return tell_pair(set, told, started);
}

// The pair measured through the library's compare(), as any of its callers
// measures one: the images as views of their samples where they lie, each
// named by its path, the settings as the library's options, and the
// result told back in the comparison's types for the writers and the
// reporters.
error measure(const options& o, const gray_image& expected, const gray_image& actual,
              const gray_image* mask, compare_result& result) {
  graytools::options settings = graytools::options_of(o.settings);
  if (mask != nullptr) settings.mask = graytools::view_of(*mask, *o.mask);
  const graytools::result measured = graytools::compare(
      graytools::view_of(expected, o.expected), graytools::view_of(actual, o.actual), settings);
  if (measured.problem) return graytools::error_of(measured.problem);
  result = graytools::measured_of(measured, o.settings);
  return {};
}

// The pair read and measured, its difference image written, shown in the
// report, its baseline replaced where asked, and told.
error compare_pair(const options& o, reporter_set& set, clock_type::time_point started,
                   bool& passed) {
  gray_image expected, actual;
  std::string kept;  // the actual image's bytes, to be accepted
  if (const error e = load_pair(o.expected, o.actual, expected, actual,
                                updates_failed(o.update) ? &kept : nullptr))
    return e;
  std::optional<gray_image> mask;
  if (const error e = load_mask(o.mask, mask)) return e;
  const gray_image* mask_image = mask ? &*mask : nullptr;
  compare_result result;
  if (const error e = measure(o, expected, actual, mask_image, result)) return e;
  if (o.diff && result.headers_agree()) {
    if (const error e =
            write_difference_image(*o.diff, expected, actual, mask_image, o.settings, result))
      return error(e).named(*o.diff);
  }
  pair_outcome told = outcome_of(o, result.pass ? verdict::pass : verdict::fail, &result);
  const std::string details = result.pass ? "" : text_details(result);
  told.details = details;
  if (o.diff && *o.diff != "-" && result.headers_agree()) told.diff = *o.diff;
  set.capture({&expected, &actual, mask_image, &o.settings, &result}, told);
  // The report has the images as compared: now the baseline may go.
  told.updated = !result.pass && updates_failed(o.update);
  if (told.updated) {
    if (const error e = store_baseline(o.expected, kept)) return error(e).named(o.expected);
  }
  passed = result.pass || told.updated;
  return tell_pair(set, told, started);
}

}  // namespace

error load_mask(const std::optional<std::string>& path, std::optional<gray_image>& mask) {
  if (!path) return {};
  if (const error e = try_load(*path, mask.emplace())) return error(e).named(*path);
  return {};
}

error pair_mode(const options& o, clock_type::time_point started, int& status) {
  if (const error e = refuse_folders(o)) return e;
  if (const error e = refuse_overlaps(o)) return e;
  reporter_set set;
  // -o - takes standard output for the difference image: the lines go to
  // standard error.
  const bool diff_to_stdout = o.diff && *o.diff == "-";
  make_reporters(o, diff_to_stdout ? stderr : stdout, diff_to_stdout ? "stderr" : "-", {}, set);
  if (const error e = set.begin(pair_header(o))) return e;
  // A large pair's pages are faulted in by the threads of its passes.
  fault_in_mappings_from(figure_threads_from);
  bool missing = false;
  if (const error e = check_baseline(o, missing)) return e;
  if (updates_new(o.update) && missing) {
    status = status_ok;
    return accept_new(o, set, started);
  }
  bool passed = false;
  if (const error e = compare_pair(o, set, started, passed)) return e;
  status = passed ? status_ok : status_differ;
  return {};
}
