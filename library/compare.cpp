// graytools::compare: the library's calls, each a thin layer over
// comparison/'s: a view made an image (where it lies, or copied into
// contiguous rows), the options made settings, measure_pair, and the
// result told in the library's own types.
#include "graytools/compare.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "compare.h"
#include "difference.h"
#include "json_writer.h"
#include "library_settings.h"
#include "local_means.h"
#include "window.h"

// Carries a comparison from the caller's views to the caller's result. compare() runs
// compare_unguarded in a try block; that one turns the options into settings, then the two views
// and the mask into images, and stops at the first refusal, before measure_pair sees anything.
// Images made from contiguous views only borrow the caller's samples, so they stay local to the
// call. The figures come back through result_of, and a difference image is drawn last, from the
// same images. to_json goes the other way, rebuilding the comparison's result with measured_of for
// the JSON writer.
struct graytools::image::impl {
  gray_image own;
};

// Completed here so that the public header need not know counted_runs. The runs are shared, not
// copied, so they live as long as the last result that refers to them.
struct graytools::result::drawing {
  std::shared_ptr<const counted_runs> counted;
};

namespace graytools {
namespace {

// Each kind of the comparison's error and the library's that stands for
// it; where several of the comparison's share one, the first is the one
// it stands for back.
constexpr struct {
  ::error_kind internal;
  // Row order matters: internal_kind takes the first match, so open goes back to open rather than
  // wrong_type, and read to read rather than changed.
  error_kind library;
} kinds[] = {
    {::error_kind::none, error_kind::none},
    {::error_kind::usage, error_kind::option},
    {::error_kind::open, error_kind::open},
    {::error_kind::wrong_type, error_kind::open},
    {::error_kind::read, error_kind::read},
    {::error_kind::changed, error_kind::read},
    {::error_kind::truncated, error_kind::truncated},
    {::error_kind::not_format, error_kind::not_format},
    {::error_kind::malformed, error_kind::malformed},
    {::error_kind::unsupported, error_kind::unsupported},
    {::error_kind::too_large, error_kind::too_large},
    {::error_kind::memory, error_kind::memory},
    {::error_kind::mismatch, error_kind::mismatch},
};

// Looks the kind up in the table from the top. A comparison's kind without a row there is told as
// internal, so a new kind needs a row to keep its meaning.
error_kind kind_of(::error_kind kind) {
  for (const auto& k : kinds)
    if (k.internal == kind) return k.library;
  return error_kind::internal;
}

::error_kind internal_kind(error_kind kind) {
  for (const auto& k : kinds)
    if (k.library == kind) return k.internal;
  // The comparison has no kind of its own for the unforeseen: a failure
  // to read the pair is the nearest.
  return ::error_kind::read;
}

// Leaves the error's name empty, so error_of finds no tail to cut and keeps the message whole.
error option_error(std::string what) {
  return {error_kind::option, std::move(what)};
}

// What keeps a view's memory: the caller, during the call.
struct callers_memory : pixel_buffer::owner {};

// The view as an image of the comparison: its samples where they lie when
// they are contiguous rows as the passes take them, otherwise copied so.
error image_of(const view& v, const char* name, gray_image& image) {
  const std::string what = name;
  if (v.sample_bytes != 1 && v.sample_bytes != 2)
    return option_error(what + ": sample_bytes is 1 or 2, not " + std::to_string(v.sample_bytes));
  const bool wide = v.sample_bytes == 2;
  // A maxval of 0 becomes the largest the sample width holds, so the one-byte check below has only
  // an upper bound to test. Two-byte samples with maxval 255 are refused, since the image's width
  // of sample follows from its maxval.
  const unsigned maxval = v.maxval != 0 ? v.maxval : wide ? 65535 : 255;
  if (wide ? maxval < 256 || maxval > 65535 : maxval > 255)
    return option_error(
        what + ": maxval " + std::to_string(maxval) +
        (wide ? " (256 to 65535 with two bytes a sample)" : " (1 to 255 with one byte a sample)"));
  // Must come before the casts to int and the products below. With each side under 2^31 and at
  // most two bytes a sample, a row is under 2^32 bytes and the image under 2^63, so neither
  // product overflows a 64-bit size_t.
  if (v.width > static_cast<std::size_t>(max_dimension) ||
      v.height > static_cast<std::size_t>(max_dimension))
    return {error_kind::too_large, what + ": image too large (2147483647 a side at most)"};
  // Null data is accepted when either side is 0, as there is then no sample to read.
  if (v.data == nullptr && v.width != 0 && v.height != 0)
    return option_error(what + ": no samples (data is null)");
  image.header = {static_cast<int>(v.width), static_cast<int>(v.height), static_cast<int>(maxval)};
  const std::size_t row = v.width * v.sample_bytes;
  const std::size_t size = row * v.height;
  const std::ptrdiff_t stride = v.row_stride != 0 ? v.row_stride : static_cast<std::ptrdiff_t>(row);
  // The passes take two-byte samples most significant first, whatever
  // the machine's order.
  const bool machine_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  // True only for two-byte samples in the order of a little-endian machine. On a big-endian one
  // the machine's order is already the one the passes take, and for one-byte samples big_endian
  // has no effect.
  const bool swap = wide && !v.big_endian && !machine_big;
  const auto* data = static_cast<const unsigned char*>(v.data);
  // Settled before any allocation, so that an empty buffer from allocate_pixels further down can
  // only mean that memory ran out.
  if (size == 0) {
    image.pixels = pixel_buffer();
    return {};
  }
  // A single row is contiguous whatever its stride, which is never stepped over. The owner handed
  // to the buffer has nothing to release: the samples stay the caller's, and the image is usable
  // only while they live.
  if ((stride == static_cast<std::ptrdiff_t>(row) || v.height == 1) && !swap) {
    image.pixels = pixel_buffer::view(std::make_unique<callers_memory>(), data, size);
    return {};
  }
  image.pixels = allocate_pixels(size);
  if (image.pixels.empty()) return {error_kind::memory, "Not enough memory for the image: " + what};
  unsigned char* out = image.pixels.data();
  for (std::size_t y = 0; y < v.height; ++y, out += row) {
    // The cast keeps the product signed, as a negative stride needs: with stride -4 the rows start
    // at data, data - 4 and data - 8. Working from data each time also avoids stepping a pointer
    // past the last row, outside the caller's memory.
    const unsigned char* in = data + static_cast<std::ptrdiff_t>(y) * stride;
    if (!swap) {
      std::memcpy(out, in, row);
      continue;
    }
    // x counts bytes, two to a sample: 0x1234, held as 34 12 on a little-endian machine, is
    // written as 12 34.
    for (std::size_t x = 0; x < row; x += 2) {
      out[x] = in[x + 1];
      out[x + 1] = in[x];
    }
  }
  return {};
}

}  // namespace

error told(const ::error& e) {
  return {kind_of(e.kind()), e.text(), e.name()};
}

::error error_of(const error& e) {
  // Cuts the ": name" that ends the message, as the name travels separately: "Truncated image
  // data: a.pgm" with name "a.pgm" becomes "Truncated image data". The size is compared first
  // because the subtraction is unsigned and would wrap for a message shorter than the tail.
  std::string what = e.message;
  const std::string tail = ": " + e.name;
  if (!e.name.empty() && what.size() >= tail.size() &&
      what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
    what.resize(what.size() - tail.size());
  return {internal_kind(e.kind), std::move(what), e.name};
}

// Borrows both the pixels and the name, so the view must not outlive either. row_stride stays 0
// and big_endian is set, so image_of takes such a view where it lies, without a copy.
view view_of(const gray_image& image, std::string_view name) {
  view v;
  v.data = image.pixels.data();
  v.width = static_cast<std::size_t>(image.header.width);
  v.height = static_cast<std::size_t>(image.header.height);
  v.sample_bytes = image.wide() ? 2 : 1;
  v.maxval = static_cast<unsigned>(image.header.maxval);
  v.big_endian = true;
  v.name = name;
  return v;
}

// Fills s as it goes and returns at the first option refused, leaving the earlier ones set. It
// expects a fresh s: rectangles are appended, and an option not given leaves its field untouched
// instead of clearing it.
error settings_of(const options& o, compare_settings& s) {
  if (o.tolerance > 65535)
    return option_error("tolerance " + std::to_string(o.tolerance) + " (0 to 65535)");
  s.tolerance = static_cast<int>(o.tolerance);
  s.max_pixels = o.max_pixels;
  if (o.max_ratio) {
    // Comes back empty when the text is not a ratio it takes, which is how a bad max_ratio is
    // noticed.
    s.max_ratio = parse_ratio(*o.max_ratio);
    if (!s.max_ratio)
      return option_error("max_ratio '" + *o.max_ratio +
                          "' (a decimal fraction from 0 to 1, or a percentage)");
  }
  for (const rectangle& r : o.ignore) {
    if (r.width < 0 || r.height < 0)
      return option_error("ignore: a rectangle's width and height are not negative");
    s.ignore.push_back({r.x, r.y, r.width, r.height});
  }
  if (o.ssim == ssim_window::uniform) s.ssim = ::ssim_window::uniform;
  if (o.ssim == ssim_window::gaussian) s.ssim = ::ssim_window::gaussian;
  if (o.min_ssim) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(*o.min_ssim >= -1 && *o.min_ssim <= 1))
      return option_error("min_ssim " + json_number(*o.min_ssim) + " (a number from -1 to 1)");
    // Turns -0.0, which equals 0, into plain 0.0, so that no negative zero is carried on.
    s.min_ssim = *o.min_ssim == 0 ? 0.0 : *o.min_ssim;
    // Only fills a gap: a Gaussian window chosen above is kept, and min_ssim then gates that one.
    if (!s.ssim) s.ssim = ::ssim_window::uniform;
  }
  if (o.radius > most_window_radius)
    return option_error("radius " + std::to_string(o.radius) + " (0 to " +
                        std::to_string(most_window_radius) + ")");
  s.radius = o.radius;
  if (o.min_cluster < 1) return option_error("min_cluster 0 (1 and up)");
  s.min_cluster = o.min_cluster;
  s.regions = o.regions;
  if (o.contrast > most_contrast)
    return option_error("contrast " + std::to_string(o.contrast) + " (0 to " +
                        std::to_string(most_contrast) + ")");
  s.contrast = o.contrast;
  if (o.mean_radius > most_mean_radius)
    return option_error("mean_radius " + std::to_string(o.mean_radius) + " (0 to " +
                        std::to_string(most_mean_radius) + ")");
  s.mean_radius = o.mean_radius;
  s.scaled_tolerance = o.scaled_tolerance;
  // none and abs both leave the style at its default, so the settings cannot tell them apart.
  // Whether an image is wanted has to be read from the options themselves, as compare_unguarded
  // does.
  if (o.diff == diff_style::mask) s.style = ::diff_style::mask;
  if (o.diff == diff_style::overlay) s.style = ::diff_style::overlay;
  s.threads = o.threads;
  s.ssim_threads = o.threads;
  return {};
}

// Expects settings already in range, as it casts and copies without checks. The ratio goes back to
// text because options hold it as a decimal, which settings_of parses again.
options options_of(const compare_settings& s) {
  options o;
  o.tolerance = static_cast<unsigned>(s.tolerance);
  o.max_pixels = s.max_pixels;
  if (s.max_ratio) o.max_ratio = ratio_text(*s.max_ratio);
  for (const ::rectangle& r : s.ignore) o.ignore.push_back({r.x, r.y, r.width, r.height});
  if (s.ssim == ::ssim_window::uniform) o.ssim = ssim_window::uniform;
  if (s.ssim == ::ssim_window::gaussian) o.ssim = ssim_window::gaussian;
  o.min_ssim = s.min_ssim;
  o.radius = s.radius;
  o.min_cluster = s.min_cluster;
  o.regions = s.regions;
  o.contrast = s.contrast;
  o.mean_radius = s.mean_radius;
  o.scaled_tolerance = s.scaled_tolerance;
  if (s.style == ::diff_style::mask) o.diff = diff_style::mask;
  if (s.style == ::diff_style::overlay) o.diff = diff_style::overlay;
  o.draw_diff = false;
  o.threads = s.threads;
  return o;
}

namespace {

// The difference image of a comparison whose headers agree.
error difference_of(const gray_image& expected, const gray_image& actual, const gray_image* mask,
                    const compare_settings& settings, const compare_result& measured, image& out) {
  auto own = std::make_unique<image::impl>();
  own->own.header = expected.header;
  own->own.pixels = allocate_pixels(expected.pixels.size());
  // An empty buffer is a failure only when there were bytes to hold; an image without samples has
  // an empty one by right, and skips the drawing below.
  if (own->own.pixels.empty() && expected.pixels.size() != 0)
    return {error_kind::memory, "Not enough memory for the difference image"};
  if (expected.pixels.size() != 0) {
    const raster_producer produce = difference_image(expected, actual, mask, settings, &measured);
    // Produces the whole raster in one call, from sample 0 up to the sample count, which is in
    // samples even when each takes two bytes.
    produce(0, expected.samples(), own->own.pixels.data());
  }
  // Assigned last, so that out keeps what it held when memory runs out.
  out = image(std::move(own));
  return {};
}

}  // namespace

result result_of(const compare_result& r) {
  result out;
  out.pass = r.pass;
  // The comparison's reason may be a null pointer, from which a std::string must not be built.
  out.reason = r.reason != nullptr ? r.reason : "";
  out.width = static_cast<std::size_t>(r.expected.width);
  out.height = static_cast<std::size_t>(r.expected.height);
  out.maxval = static_cast<unsigned>(r.expected.maxval);
  out.actual_width = static_cast<std::size_t>(r.actual.width);
  out.actual_height = static_cast<std::size_t>(r.actual.height);
  out.actual_maxval = static_cast<unsigned>(r.actual.maxval);
  out.compared = r.compared;
  out.differing = r.differing;
  out.max_difference = r.max_difference;
  out.sum = r.sum;
  out.sum_squares = r.sum_squares;
  out.left = r.left;
  out.top = r.top;
  out.right = r.right;
  out.bottom = r.bottom;
  out.first_x = r.first_x;
  out.first_y = r.first_y;
  out.isolated = r.isolated;
  out.clusters = r.clusters;
  // Set even when the list is empty, which keeps "asked for, none found" apart from "not asked
  // for". Bounds are inclusive in a cluster, hence the + 1: left 3 and right 5 give a width of 3.
  if (r.regions) {
    out.regions.emplace();
    for (const cluster& c : *r.regions)
      out.regions->push_back({c.samples, c.left, c.top, c.right - c.left + 1, c.bottom - c.top + 1,
                              c.first_x, c.first_y});
  }
  out.ssim_taken = r.ssim_taken;
  out.ssim = r.ssim;
  out.ssim_held = r.ssim_held;
  if (r.counted) out.for_diff = std::make_shared<result::drawing>(result::drawing{r.counted});
  return out;
}

compare_result measured_of(const result& r, const compare_settings& settings) {
  compare_result out;
  out.pass = r.pass;
  // The comparison's reason is a bare pointer, so it is pointed at one of these literals, which
  // last for the whole run, and not into r, which may go first. A reason not listed leaves the
  // field at its default.
  static const char* const reasons[] = {"pixels", "ssim", "size", "maxval"};
  for (const char* reason : reasons)
    if (r.reason == reason) out.reason = reason;
  out.expected = {static_cast<int>(r.width), static_cast<int>(r.height),
                  static_cast<int>(r.maxval)};
  out.actual = {static_cast<int>(r.actual_width), static_cast<int>(r.actual_height),
                static_cast<int>(r.actual_maxval)};
  out.compared = r.compared;
  out.differing = r.differing;
  out.max_difference = r.max_difference;
  out.sum = r.sum;
  out.sum_squares = r.sum_squares;
  out.left = r.left;
  out.top = r.top;
  out.right = r.right;
  out.bottom = r.bottom;
  out.first_x = r.first_x;
  out.first_y = r.first_y;
  out.isolated = r.isolated;
  out.clusters = r.clusters;
  if (r.regions) {
    out.regions.emplace();
    // Each side of an image is below 2^31.
    auto side = [](std::size_t at) { return static_cast<std::uint32_t>(at); };
    // Turns widths back into inclusive bounds: x 3 and width 3 give right 5. Regions made by
    // result_of are at least 1 wide and high, so the - 1 does not take them below their own
    // corner.
    for (const region& g : *r.regions)
      out.regions->push_back({g.samples, side(g.x), side(g.y), side(g.x + g.width - 1),
                              side(g.y + g.height - 1), side(g.first_x), side(g.first_y)});
  }
  out.ssim_taken = r.ssim_taken;
  out.ssim = r.ssim;
  out.ssim_held = r.ssim_held;
  // The library's result does not hold the limit, so it is taken from the settings, or 0 when none
  // was set.
  out.min_ssim = settings.min_ssim.value_or(0);
  if (r.for_diff) out.counted = r.for_diff->counted;
  return out;
}

namespace {

// Lets exceptions through to compare(), which turns them into a problem. Each early return leaves
// out with its problem alone, since no figure is stored before measure_pair has succeeded.
result compare_unguarded(const view& expected, const view& actual, const options& o) {
  result out;
  compare_settings settings;
  if (error e = settings_of(o, settings)) {
    out.problem = std::move(e);
    return out;
  }
  gray_image e, a, m;
  if (error problem = image_of(expected, "expected", e)) {
    out.problem = std::move(problem);
    return out;
  }
  if (error problem = image_of(actual, "actual", a)) {
    out.problem = std::move(problem);
    return out;
  }
  if (o.mask) {
    if (error problem = image_of(*o.mask, "mask", m)) {
      out.problem = std::move(problem);
      return out;
    }
  }
  const gray_image* mask = o.mask ? &m : nullptr;
  compare_result measured;
  std::string refused;
  // Owned strings, since a view's name is a string_view; they last until measure_pair has
  // returned. The mask's name is looked at only when there is a mask.
  const std::string names[] = {
      expected.name.empty() ? "expected" : std::string(expected.name),
      actual.name.empty() ? "actual" : std::string(actual.name),
      !o.mask || o.mask->name.empty() ? "mask" : std::string(o.mask->name)};
  if (const ::error problem =
          measure_pair(e, a, mask, settings, {names[0], names[1], names[2]}, measured, refused)) {
    // measure_pair leaves in refused the name of the image its error concerns; the name is put on
    // the error before told() copies its text.
    out.problem = told(::error(problem).named(refused));
    return out;
  }
  out = result_of(measured);
  // Images of different sizes or maxvals have no difference image; that result stands as a plain
  // failure. With draw_diff false the caller draws from for_diff instead.
  if (o.diff != diff_style::none && o.draw_diff && measured.headers_agree()) {
    image picture;
    if (error problem = difference_of(e, a, mask, settings, measured, picture)) {
      // A new result, so that the figures already measured do not stand beside a problem.
      result failed;
      failed.problem = std::move(problem);
      return failed;
    }
    out.diff = std::move(picture);
  }
  return out;
}

}  // namespace

// A default image still gets an impl, so that its accessors have something to read. A moved-from
// one has none, and may only be assigned to or destroyed.
image::image() : own_(std::make_unique<impl>()) {}
image::image(std::unique_ptr<impl> own) : own_(std::move(own)) {}
image::image(image&&) noexcept = default;
image& image::operator=(image&&) noexcept = default;
// Defined here, like the moves, because unique_ptr can delete an impl only where that type is
// complete.
image::~image() = default;

std::size_t image::width() const {
  return static_cast<std::size_t>(own_->own.header.width);
}
std::size_t image::height() const {
  return static_cast<std::size_t>(own_->own.header.height);
}
unsigned image::maxval() const {
  return static_cast<unsigned>(own_->own.header.maxval);
}
unsigned image::sample_bytes() const {
  return own_->own.wide() ? 2 : 1;
}

// The view points into this image's memory and must not outlive it. Moving the image hands over
// the same impl, so the view then holds for as long as the new owner does.
view image::samples() const {
  return view_of(own_->own);
}

void image::copy_to(void* out, std::ptrdiff_t row_stride) const {
  const std::size_t row = width() * sample_bytes();
  if (row_stride == 0) row_stride = static_cast<std::ptrdiff_t>(row);
  const gray_image& g = own_->own;
  auto* to = static_cast<unsigned char*>(out);
  for (std::size_t y = 0; y < height(); ++y, to += row_stride) {
    if (!g.wide()) {
      std::memcpy(to, g.pixels.data() + y * row, row);
      continue;
    }
    // Goes through the sample's value, which puts the two bytes in the machine's order. memcpy
    // stores them because the caller's rows may start at an odd address, where a uint16_t must not
    // be written directly.
    for (std::size_t x = 0; x < width(); ++x) {
      const auto value = static_cast<std::uint16_t>(g.sample(y * width() + x));
      std::memcpy(to + 2 * x, &value, 2);
    }
  }
}

error read_image(const std::string& path, image& picture) {
  try {
    // Read into an impl of its own and moved into picture only on success, so a failed read leaves
    // the caller's image as it was.
    auto own = std::make_unique<image::impl>();
    if (const ::error e = try_read_image(path, own->own)) return told(::error(e).named(path));
    picture = image(std::move(own));
    // bad_alloc is caught ahead of std::exception, its base, which would otherwise take it and
    // report it as internal.
    return {};
  } catch (const std::bad_alloc&) {
    return {error_kind::memory, "Not enough memory for the image: " + path};
  } catch (const std::exception& e) {
    return {error_kind::internal, e.what()};
  }
}

double result::ratio() const {
  return nearest_ratio(differing, compared);
}
double result::mean_absolute_error() const {
  return compared == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(compared);
}
// The root of the mean square: differences of 3 and 4 over two samples give 25 / 2 = 12.5, so
// about 3.54. With nothing compared it is 0, not a division by zero.
double result::rmse() const {
  return compared == 0
             ? 0.0
             : std::sqrt(static_cast<double>(sum_squares) / static_cast<double>(compared));
}
std::optional<double> result::psnr() const {
  const double mse =
      compared == 0 ? 0.0 : static_cast<double>(sum_squares) / static_cast<double>(compared);
  // Covers equal images and pairs with nothing compared alike, and keeps the division below from
  // being by zero.
  if (mse == 0) return std::nullopt;
  // The expected image's maxval is the peak: at 255, a mean square of 1 gives 10 * log10(65025),
  // about 48.13 dB.
  const double peak = maxval;
  return 10.0 * std::log10(peak * peak / mse);
}

options robust_options() {
  options o = options_of(robust_defaults());
  // options_of turns drawing off; this puts back the default that a caller of the library starts
  // from.
  o.draw_diff = true;
  return o;
}

result compare(const view& expected, const view& actual, const options& settings) {
  try {
    return compare_unguarded(expected, actual, settings);
  } catch (const std::bad_alloc&) {
    result out;
    out.problem = {error_kind::memory, "Not enough memory for the comparison"};
    return out;
  } catch (const std::exception& e) {
    result out;
    out.problem = {error_kind::internal, e.what()};
    return out;
  }
}

std::string to_json(const result& outcome, const options& settings, std::string_view expected_name,
                    std::string_view actual_name) {
  // The error is dropped on purpose: an outcome whose options were refused must still be printed,
  // with the settings taken before the refusal.
  compare_settings s;
  (void)settings_of(settings, s);
  json_pair names;
  names.expected = expected_name;
  names.actual = actual_name;
  // A pair with a problem has no figures, so the writer gets a null result and the verdict
  // "trouble" with the message.
  if (outcome.problem) {
    names.verdict = "trouble";
    names.error = outcome.problem.message;
    return json_result(names, nullptr, s);
  }
  const compare_result r = measured_of(outcome, s);
  return json_result(names, &r, s);
}

}  // namespace graytools
