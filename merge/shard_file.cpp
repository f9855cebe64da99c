#include "shard_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "temporaries.h"

namespace {

// The longest line taken, without its newline: past it a file is refused
// at once, whatever follows. graycmp's longest are a few hundred kilobytes
// (three paths of PATH_MAX bytes, each escaped).
constexpr std::size_t line_bound = std::size_t{64} << 20;
constexpr const char* line_bound_text = "a line longer than 64 MiB";

// The file's last line, read from its end, into line.
error last_line(shard_file& f, std::string& line) {
  std::string tail;
  for (std::size_t want = 4096;; want = std::min(want * 4, line_bound + 2)) {
    const auto size = static_cast<std::size_t>(f.size);
    const std::size_t take = std::min(want, size);
    tail.resize(take);
    std::size_t got = 0;
    while (got < take) {
      const ssize_t n =
          ::pread(f.fd.get(), tail.data() + got, take - got, static_cast<off_t>(size - take + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error(error_kind::read, "Unable to read file", f.name);
      got += static_cast<std::size_t>(n);
    }
    if (tail.empty() || tail.back() != '\n')
      return not_json_lines(f, "no summary on its last line");
    const std::size_t start = tail.rfind('\n', tail.size() - 2);
    const std::size_t length =
        start != std::string::npos ? tail.size() - start - 2 : tail.size() - 1;  // so far
    if (length > line_bound) return not_json_lines(f, line_bound_text);
    if (start != std::string::npos || take == size) {
      line = tail.substr(start != std::string::npos ? start + 1 : 0, length);
      return {};
    }
  }
}

// The five counts of a summary, which its pairs add up to, and the
// baselines it replaced.
bool read_counts(const std::vector<member>& summary, shard_file& f) {
  const char* const names[] = {"passed", "failed", "missing", "extra", "trouble"};
  std::uint64_t total = 0;
  for (int i = 0; i < 5; ++i) {
    const auto n = whole_number(find(summary, names[i]));
    if (!n) return false;
    f.counts[i] = static_cast<std::size_t>(*n);
    total += *n;
  }
  if (const auto updated = find(summary, "updated")) {
    const auto n = whole_number(updated);
    if (!n) return false;
    f.updated = static_cast<std::size_t>(*n);
  }
  const auto pairs = whole_number(find(summary, "pairs"));
  return pairs && *pairs == total;
}

// Which shard of which split the summary is of: null for a whole run.
bool read_shard(const std::vector<member>& summary, shard_file& f) {
  const auto shard = find(summary, "shard");
  if (!shard) return false;
  if (*shard == "null") return true;
  std::string text;
  unsigned k = 0, n = 0;
  char rest = 0;
  if (!decode_string(*shard, text) || std::sscanf(text.c_str(), "%u/%u%c", &k, &n, &rest) != 2 ||
      k < 1 || k > n)
    return false;
  f.shard = k;
  f.shards = n;
  return true;
}

// The summary's settings, kept as written, and what the pair lines are
// read and judged by: the SSIM, the gates, the difference images' names.
bool read_settings(const std::vector<member>& summary, shard_file& f) {
  const auto settings = find(summary, "settings");
  if (!settings || settings->empty() || settings->front() != '{') return false;
  f.settings = std::string(*settings);
  std::vector<member> s;
  if (!json_scanner(f.settings).object(s)) return false;
  const auto ssim = find(s, "ssim");
  f.ssim = ssim && *ssim != "null";
  if (!read_gates(s, f.ssim, f.gates)) return false;
  const auto diff_dir = find(s, "diff_dir");
  if (diff_dir && *diff_dir != "null") {
    f.diff_dir.emplace();
    if (!decode_string(*diff_dir, *f.diff_dir)) return false;
  }
  const auto diff_format = find(s, "diff_format");
  if (diff_format && (*diff_format == "\"png\"" || *diff_format == "\"pgm\""))
    f.diff_suffix = "." + std::string(diff_format->substr(1, 3));
  return true;
}

// The summary on the file's last line: its counts, its shard, its settings.
error read_summary(shard_file& f) {
  if (error e = last_line(f, f.summary)) return e;
  std::vector<member> top, summary;
  if (f.summary.compare(0, summary_start.size(), summary_start) != 0 ||
      !json_scanner(f.summary).object(top) || top.size() != 2 ||
      !json_scanner(top[1].value).object(summary) || !read_counts(summary, f) ||
      !read_shard(summary, f) || !read_settings(summary, f))
    return not_json_lines(f, "no summary on its last line");
  return {};
}

// The most of a stream that a merge holds: 4 GiB, or the limit of a
// file's size (ulimit -f) where that is lower.
off_t stream_bound() {
  const off_t bound = off_t{4} << 30;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(bound))
    return static_cast<off_t>(limit.rlim_cur);
  return bound;
}

// A size as the largest unit that holds it whole: "4 GiB", "10 MiB".
std::string size_text(off_t bytes) {
  const char* const units[] = {"bytes", "KiB", "MiB", "GiB"};
  int unit = 0;
  for (; unit < 3 && bytes != 0 && bytes % 1024 == 0; ++unit) bytes /= 1024;
  return std::to_string(bytes) + " " + units[unit];
}

// Copies everything from the stream from to the file to; why it stopped,
// about the file name, or nothing. A line past line_bound, or a stream
// past stream_bound(), is refused as soon as it passes: an endless stream
// (/dev/zero) fills no disk.
error copy_stream(int from, int to, const std::string& name) {
  std::string chunk(std::size_t{1} << 16, '\0');
  const off_t bound = stream_bound();
  off_t offset = 0;
  std::size_t open_line = 0;  // the bytes since the last newline
  for (ssize_t got; (got = read_retrying(from, chunk.data(), chunk.size())) != 0; offset += got) {
    if (got < 0) return error(error_kind::read, "Unable to read file", name);
    const auto n = static_cast<std::size_t>(got);
    const void* newline = ::memrchr(chunk.data(), '\n', n);
    open_line =
        newline == nullptr
            ? open_line + n
            : n - 1 - static_cast<std::size_t>(static_cast<const char*>(newline) - chunk.data());
    if (open_line > line_bound)
      return error(error_kind::malformed, not_json_lines(line_bound_text), name);
    if (got > bound - offset)
      return error(error_kind::too_large,
                   "Stream longer than " + size_text(bound) + ", the most a merge holds of one",
                   name);
    if (!pwrite_all(to, chunk.data(), n, offset))
      return error(error_kind::write, "Unable to write a temporary file for", name);
  }
  return {};
}

}  // namespace

std::string not_json_lines(const std::string& why) {
  return "Not the JSON Lines of graycmp -r --json (" + why + ")";
}

error not_json_lines(const shard_file& f, const std::string& why) {
  return error(error_kind::malformed, not_json_lines(why), f.name);
}

// Opens the shard file name into f, a pipe kept in a temporary file, and
// reads its summary; buffer is the room for its lines.
error open_shard(shard_file& f, const std::string& name, std::size_t buffer) {
  f.name = name;
  f.fd = file_descriptor(::open(f.name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd.get() < 0) return open_refused(errno).named(f.name);
  const error unreadable(error_kind::read, "Unable to read file", f.name);
  struct stat info {};
  if (::fstat(f.fd.get(), &info) != 0) return unreadable;
  if (!S_ISREG(info.st_mode)) {
    // A pipe (<(ssh host cat shard.jsonl)) is kept in a temporary file, to
    // be read from its end first like the others.
    file_descriptor copy = unnamed_temporary();
    if (copy.get() < 0)
      return error(error_kind::open, "Unable to open a temporary file for", f.name);
    if (error e = copy_stream(f.fd.get(), copy.get(), f.name)) return e;
    f.fd = std::move(copy);
    if (::fstat(f.fd.get(), &info) != 0) return unreadable;
  }
  f.size = info.st_size;
  f.buffer.resize(buffer);
  return read_summary(f);
}

// The next line, without its newline; false at the end of the file, or
// with failure set, about the file, when it cannot be read on.
bool next_line(shard_file& f, std::string_view& line, error& failure) {
  for (;;) {
    const char* from = f.buffer.data() + f.at;
    const void* newline = std::memchr(from, '\n', f.end - f.at);
    if (newline != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - from);
      if (length > line_bound) {
        failure = not_json_lines(f, line_bound_text);
        return false;
      }
      line = std::string_view(from, length);
      f.at += length + 1;
      return true;
    }
    // Keep the partial line, and read more after it.
    if (f.at > 0) {
      std::memmove(f.buffer.data(), from, f.end - f.at);
      f.end -= f.at;
      f.at = 0;
    }
    if (f.end == f.buffer.size()) {
      if (f.end > line_bound) {  // a line longer than that, its newline not even read
        failure = not_json_lines(f, line_bound_text);
        return false;
      }
      f.buffer.resize(std::min(f.buffer.size() * 2, line_bound + 1));
    }
    ssize_t got;
    do {
      got = ::pread(f.fd.get(), f.buffer.data() + f.end, f.buffer.size() - f.end, f.offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) failure = error(error_kind::read, "Unable to read file", f.name);
    if (got == 0 && f.end != 0) failure = not_json_lines(f, "a line without its newline");
    if (got <= 0) return false;
    f.end += static_cast<std::size_t>(got);
    f.offset += got;
  }
}

std::string shard_name(unsigned k, unsigned n) {
  return std::to_string(k) + "/" + std::to_string(n);
}
