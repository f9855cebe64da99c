#include "pair_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "compare.h"
#include "descriptor.h"
#include "fail.h"
#include "mapped_input.h"
#include "overlap.h"
#include "reports.h"
#include "tree.h"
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

// What the pair is told to: its line (or JSON object) to report, stdout
// or, when -o - takes it, stderr; the CI reports; the HTML report.
struct pair_tellers {
  std::FILE* report = stdout;
  std::unique_ptr<html_report> page;
  std::optional<ci_reports> reports;
  clock_type::time_point started;
};

// The report's part of one pair, for --report.
html_pair pair_page(const options& o, verdict kind, const std::string& details, bool updated) {
  html_pair shown;
  shown.kind = kind;
  shown.path = o.expected;
  shown.expected = o.expected;
  shown.actual = o.actual;
  shown.details = details;
  shown.updated = updated;
  return shown;
}

// The line told, reaching its reader.
error flush_report(std::FILE* report) {
  if (std::fflush(report) != 0)
    return error(error_kind::write, "Unable to write file", report == stdout ? "-" : "stderr");
  return {};
}

// The reports' end, the pair of kind told: the CI reports, then the page.
// diff: the difference image written, if any.
error finish_reports(pair_tellers& t, const html_pair& shown, const std::string& diff) {
  verdict_counts counts{};
  ++counts[static_cast<int>(shown.kind)];
  if (t.reports) {
    pair_report pair = make_pair_report(shown.kind, shown.path, shown.expected, shown.actual,
                                        shown.kind == verdict::pass ? "" : shown.details);
    pair.diff = diff;
    pair.seconds = std::chrono::duration<double>(clock_type::now() - t.started).count();
    t.reports->add(pair);
    t.reports->finish(counts, pair.seconds);
  }
  if (t.page) {
    if (shown.kind != verdict::pass) t.page->add(shown.kind, t.page->format(shown));
    if (const error e = t.page->finish(counts, shown.updated ? 1 : 0))
      return error(e).named(t.page->folder());
  }
  return {};
}

// --update=new or all with no baseline yet: ACTUAL, once read as an
// image, becomes it, and the pair counts as passed.
error accept_new(const options& o, pair_tellers& t) {
  gray_image actual;
  std::string kept;
  if (const error e = try_load_kept(o.actual, kept, actual)) return error(e).named(o.actual);
  html_pair shown = pair_page(o, verdict::extra, "", true);
  if (t.page) show_images(*t.page, nullptr, &actual, nullptr, o.settings, nullptr, shown);
  if (const error e = store_baseline(o.expected, kept)) return error(e).named(o.expected);
  if (o.quiet) {
  } else if (o.json) {
    const json_pair names{o.expected, o.actual, {}, "extra", {}, true};
    std::fprintf(t.report, "%s\n", json_result(names, nullptr, o.settings).c_str());
  } else {
    std::fprintf(t.report, "%s\n", updated_line(o.expected).c_str());
  }
  if (const error e = flush_report(t.report)) return e;
  return finish_reports(t, shown, "");
}

// The pair's line, or its JSON object, told and flushed.
error tell_pair(const options& o, std::FILE* report, const compare_result& result, bool updated) {
  if (o.quiet) {
  } else if (o.json) {
    json_pair names{o.expected, o.actual, {}, nullptr, {}};
    if (o.update != update_mode::none) names.updated = updated;
    std::fprintf(report, "%s\n", json_result(names, &result, o.settings).c_str());
  } else if (!result.pass) {
    std::fprintf(report, "%s\n", text_result(o.expected, o.actual, result).c_str());
    if (updated) std::fprintf(report, "%s\n", updated_line(o.expected).c_str());
  }
  return flush_report(report);
}

// The pair read and measured, its difference image written, shown in the
// report, its baseline replaced where asked, and told.
error compare_pair(const options& o, pair_tellers& t, bool& passed) {
  gray_image expected, actual;
  std::string kept;  // the actual image's bytes, to be accepted
  if (const error e = load_pair(o.expected, o.actual, expected, actual,
                                updates_failed(o.update) ? &kept : nullptr))
    return e;
  std::optional<gray_image> mask;
  if (const error e = load_mask(o.mask, mask)) return e;
  const gray_image* mask_image = mask ? &*mask : nullptr;
  compare_result result;
  std::string refused;
  if (const error e = measure_pair(expected, actual, mask_image, o.settings,
                                   {o.expected, o.actual, o.mask.value_or("")}, result, refused))
    return error(e).named(refused);
  if (o.diff && result.headers_agree()) {
    if (const error e =
            write_difference_image(*o.diff, expected, actual, mask_image, o.settings, result))
      return error(e).named(*o.diff);
  }
  html_pair shown = pair_page(o, verdict::fail, result.pass ? "" : text_details(result), false);
  if (t.page && !result.pass)
    show_images(*t.page, &expected, &actual, mask_image, o.settings, &result, shown);
  // The report has the images as compared: now the baseline may go.
  shown.updated = !result.pass && updates_failed(o.update);
  if (shown.updated) {
    if (const error e = store_baseline(o.expected, kept)) return error(e).named(o.expected);
  }
  if (const error e = tell_pair(o, t.report, result, shown.updated)) return e;
  shown.kind = result.pass ? verdict::pass : verdict::fail;
  passed = result.pass || shown.updated;
  const bool diff_written = o.diff && *o.diff != "-" && result.headers_agree();
  return finish_reports(t, shown, diff_written ? *o.diff : "");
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
  pair_tellers t;
  t.started = started;
  t.report = o.diff && *o.diff == "-" ? stderr : stdout;
  t.page = open_report(o, {});
  if (o.github || o.junit || o.summary)
    t.reports.emplace(ci_options(o), o.json ? stderr : t.report);
  // A large pair's pages are faulted in by the threads of its passes.
  fault_in_mappings_from(figure_threads_from);
  bool missing = false;
  if (const error e = check_baseline(o, missing)) return e;
  if (updates_new(o.update) && missing) {
    status = status_ok;
    return accept_new(o, t);
  }
  bool passed = false;
  if (const error e = compare_pair(o, t, passed)) return e;
  status = passed ? status_ok : status_differ;
  return {};
}
