// graytools._core: the library's compare() for Python, each image a numpy
// array (its memory used where it lies) or a path read here; the work done
// with the GIL released. graytools/__init__.py checks the arguments and
// makes the dict.
#include <graytools/compare.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// One image as given: an array of one or two bytes a sample, or a path.
struct input {
  std::optional<py::array> array;
  std::string path;
  // What the work reads: the array's memory, a copy of its rows where its
  // samples are not contiguous within a row, or the file.
  graytools::view view;
  std::vector<unsigned char> rows;
  graytools::image file;
};

input take(const py::object& given, unsigned maxval) {
  input in;
  if (py::isinstance<py::bytes>(given)) {
    in.path = given.cast<std::string>();
    return in;
  }
  auto array = given.cast<py::array>();
  const py::dtype type = array.dtype();
  graytools::view& v = in.view;
  v.data = array.data();
  v.height = static_cast<std::size_t>(array.shape(0));
  v.width = static_cast<std::size_t>(array.shape(1));
  v.sample_bytes = static_cast<unsigned>(type.itemsize());
  v.row_stride = v.height > 1 ? array.strides(0) : 0;
  v.big_endian = v.sample_bytes == 2 && type.attr("byteorder").cast<std::string>() == ">";
  v.maxval = maxval;
  in.array = std::move(array);
  return in;
}

// Makes in's view one the library takes (without the GIL): a file read, or
// an array whose samples stand apart within a row copied into rows.
graytools::error prepare(input& in) {
  if (!in.array) {
    if (graytools::error e = graytools::read_image(in.path, in.file)) return e;
    in.view = in.file.samples();
    return {};
  }
  graytools::view& v = in.view;
  const auto step = static_cast<std::ptrdiff_t>(in.array->strides(1));
  if (step == static_cast<std::ptrdiff_t>(v.sample_bytes) || v.width <= 1 || v.height == 0)
    return {};
  const std::size_t row = v.width * v.sample_bytes;
  in.rows.resize(row * v.height);
  const auto* from = static_cast<const unsigned char*>(v.data);
  for (std::size_t y = 0; y < v.height; ++y)
    for (std::size_t x = 0; x < v.width; ++x)
      std::memcpy(in.rows.data() + y * row + x * v.sample_bytes,
                  from + static_cast<std::ptrdiff_t>(y) * v.row_stride +
                      static_cast<std::ptrdiff_t>(x) * step,
                  v.sample_bytes);
  v.data = in.rows.data();
  v.row_stride = 0;
  return {};
}

const char* kind_name(graytools::error_kind kind) {
  switch (kind) {
    case graytools::error_kind::none:
      return "none";
    case graytools::error_kind::option:
      return "option";
    case graytools::error_kind::open:
      return "open";
    case graytools::error_kind::read:
      return "read";
    case graytools::error_kind::truncated:
      return "truncated";
    case graytools::error_kind::not_format:
      return "not_format";
    case graytools::error_kind::malformed:
      return "malformed";
    case graytools::error_kind::unsupported:
      return "unsupported";
    case graytools::error_kind::too_large:
      return "too_large";
    case graytools::error_kind::memory:
      return "memory";
    case graytools::error_kind::mismatch:
      return "mismatch";
    case graytools::error_kind::internal:
      return "internal";
  }
  return "internal";
}

// The options as the library takes them, from the dict that
// graytools/__init__.py made (every key there, checked).
graytools::options options_of(const py::dict& s) {
  graytools::options o;
  o.tolerance = s["tolerance"].cast<unsigned>();
  if (!s["max_pixels"].is_none()) o.max_pixels = s["max_pixels"].cast<std::uint64_t>();
  if (!s["max_ratio"].is_none()) o.max_ratio = s["max_ratio"].cast<std::string>();
  for (const auto& r : s["ignore"].cast<std::vector<std::vector<std::int64_t>>>())
    o.ignore.push_back({r[0], r[1], r[2], r[3]});
  const std::string ssim = s["ssim"].is_none() ? "" : s["ssim"].cast<std::string>();
  if (ssim == "uniform") o.ssim = graytools::ssim_window::uniform;
  if (ssim == "gaussian") o.ssim = graytools::ssim_window::gaussian;
  if (!s["min_ssim"].is_none()) o.min_ssim = s["min_ssim"].cast<double>();
  o.radius = s["radius"].cast<unsigned>();
  o.min_cluster = s["min_cluster"].cast<std::size_t>();
  o.regions = s["regions"].cast<bool>();
  o.contrast = s["contrast"].cast<unsigned>();
  o.mean_radius = s["mean_radius"].cast<unsigned>();
  o.scaled_tolerance = s["scaled_tolerance"].cast<bool>();
  if (s.contains("threads")) o.threads = s["threads"].cast<unsigned>();
  const std::string diff = s["diff"].is_none() ? "" : s["diff"].cast<std::string>();
  if (diff == "abs") o.diff = graytools::diff_style::abs;
  if (diff == "mask") o.diff = graytools::diff_style::mask;
  if (diff == "overlay") o.diff = graytools::diff_style::overlay;

  return o;
}

// An exact sum as a Python int.
py::object number(graytools::exact_sum n) {
  const auto high = static_cast<std::uint64_t>(n >> 64), low = static_cast<std::uint64_t>(n);
  py::int_ shift(64);
  return py::int_(high).attr("__lshift__")(shift).attr("__or__")(py::int_(low));
}

// compare(expected, actual, mask, settings, names, maxvals): (json, diff,
// kind, message, sums); json None and kind and message set when it could
// not compare. maxvals: the arrays' maxvals (0: 255 or 65535 by their
// width), expected's, actual's and the mask's. sums: the exact sums of
// |E - A| and (E - A)^2 over the compared samples, as ints.
py::tuple compare(const py::object& expected, const py::object& actual, const py::object& mask,
                  const py::dict& s, const std::string& expected_name,
                  const std::string& actual_name, const std::vector<unsigned>& maxvals) {
  graytools::options o = options_of(s);
  const auto maxval = [&](std::size_t k) { return k < maxvals.size() ? maxvals[k] : 0u; };
  input e = take(expected, maxval(0)), a = take(actual, maxval(1));
  std::optional<input> m;
  if (!mask.is_none()) m = take(mask, maxval(2));
  graytools::result r;
  std::string json;
  {
    py::gil_scoped_release unlocked;
    graytools::error problem = prepare(e);
    if (!problem) problem = prepare(a);
    if (!problem && m) problem = prepare(*m);
    if (m) o.mask = m->view;
    if (problem)
      r.problem = std::move(problem);
    else
      r = graytools::compare(e.view, a.view, o);
    if (!r.problem) json = graytools::to_json(r, o, expected_name, actual_name);
  }
  if (r.problem)
    return py::make_tuple(py::none(), py::none(), kind_name(r.problem.kind), r.problem.message,
                          py::none());
  py::object picture = py::none();
  if (r.diff) {
    const graytools::image& d = *r.diff;
    py::array out =
        d.sample_bytes() == 1
            ? py::array(py::dtype::of<std::uint8_t>(),
                        {static_cast<py::ssize_t>(d.height()), static_cast<py::ssize_t>(d.width())})
            : py::array(py::dtype::of<std::uint16_t>(), {static_cast<py::ssize_t>(d.height()),
                                                         static_cast<py::ssize_t>(d.width())});
    void* data = out.mutable_data();
    {
      py::gil_scoped_release unlocked;
      d.copy_to(data);
    }
    picture = out;
  }
  return py::make_tuple(py::bytes(json), picture, "none", "",
                        py::make_tuple(number(r.sum), number(r.sum_squares)));
}

// read_image(path): (samples, maxval, kind, message): the file's samples
// as a numpy array of uint8 or uint16 in the machine's order, and its
// maxval; samples None and kind and message set when it cannot be read.
py::tuple read_image(const std::string& path) {
  graytools::image picture;
  graytools::error problem;
  {
    py::gil_scoped_release unlocked;
    problem = graytools::read_image(path, picture);
  }
  if (problem) return py::make_tuple(py::none(), 0, kind_name(problem.kind), problem.message);
  const std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(picture.height()),
                                          static_cast<py::ssize_t>(picture.width())};
  py::array out = picture.sample_bytes() == 1 ? py::array(py::dtype::of<std::uint8_t>(), shape)
                                              : py::array(py::dtype::of<std::uint16_t>(), shape);
  void* data = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    picture.copy_to(data);
  }
  return py::make_tuple(out, picture.maxval(), "none", "");
}

}  // namespace

// compare_trees(expected_dir, actual_dir, mask, settings, jobs, shard=0,
// shards=0): (lines, kind, message); lines None and kind and message set
// when the run stopped. shard K of shards N alone when N is not 0.
py::tuple compare_trees(const std::string& expected_dir, const std::string& actual_dir,
                        const std::optional<std::string>& mask, const py::dict& s, unsigned jobs,
                        unsigned shard, unsigned shards) {
  const graytools::options o = options_of(s);
  graytools::tree_run run;
  run.expected_dir = expected_dir;
  run.actual_dir = actual_dir;
  run.mask = mask;
  run.jobs = jobs;
  run.shard = shard;
  run.shards = shards;
  std::string lines;
  graytools::error problem;
  {
    py::gil_scoped_release unlocked;
    problem = graytools::compare_trees(run, o, lines);
  }
  if (problem) return py::make_tuple(py::none(), kind_name(problem.kind), problem.message);
  return py::make_tuple(py::bytes(lines), "none", "");
}

// merge_trees([lines of shards 1 to N]): (lines, kind, message), as
// compare_trees, the lines of the whole run merged as --merge merges them.
py::tuple merge_trees(const std::vector<py::bytes>& shards) {
  std::vector<std::string> texts;
  texts.reserve(shards.size());
  for (const py::bytes& shard : shards) texts.emplace_back(shard);
  std::string lines;
  graytools::error problem;
  {
    py::gil_scoped_release unlocked;
    problem = graytools::merge_trees(texts, lines);
  }
  if (problem) return py::make_tuple(py::none(), kind_name(problem.kind), problem.message);
  return py::make_tuple(py::bytes(lines), "none", "");
}

// What --robust stands for, as the options' names.
py::dict robust() {
  const graytools::options o = graytools::robust_options();
  py::dict d;
  d["tolerance"] = o.tolerance;
  d["scaled_tolerance"] = o.scaled_tolerance;
  d["radius"] = o.radius;
  d["mean_radius"] = o.mean_radius;
  d["contrast"] = o.contrast;
  d["min_cluster"] = o.min_cluster;
  return d;
}

PYBIND11_MODULE(_core, m) {
  m.doc() = "graytools' comparison; use graytools.compare";
  m.def("compare", &compare);
  m.def("robust", &robust);
  m.def("compare_trees", &compare_trees, py::arg("expected_dir"), py::arg("actual_dir"),
        py::arg("mask"), py::arg("settings"), py::arg("jobs"), py::arg("shard") = 0,
        py::arg("shards") = 0);
  m.def("merge_trees", &merge_trees);
  m.def("read_image", &read_image);
}
