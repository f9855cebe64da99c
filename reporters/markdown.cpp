#include "markdown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "escape.h"

namespace {

// GitHub refuses a step summary of more than 1 MiB.
constexpr std::size_t summary_limit = std::size_t{1} << 20;
// Room kept for the counts above the pairs and the line below them.
constexpr std::size_t summary_frame = 1024;

// The room left for the rows in the summary's file open at fd: 1 MiB
// less what it holds and the frame; nothing when not even the frame fits.
// A FIFO or a terminal holds nothing.
std::optional<std::size_t> summary_room(const file_descriptor& fd) {
  struct stat info {};
  const std::size_t held = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)
                               ? static_cast<std::size_t>(info.st_size)
                               : 0;
  if (held > summary_limit - summary_frame) return std::nullopt;
  return summary_limit - summary_frame - held;
}

// Appends text to the file open at fd in one write (O_APPEND, as each step
// appends to $GITHUB_STEP_SUMMARY), never cutting what is there. A write
// that fails part way is taken back when nothing was appended after it.
error append_to_file(const file_descriptor& fd, const std::string& path, const std::string& text) {
  struct stat before {};
  const bool sized = ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      struct stat after {};
      if (sized && done > 0 && ::fstat(fd.get(), &after) == 0 &&
          after.st_size == before.st_size + static_cast<off_t>(done) &&
          ::ftruncate(fd.get(), before.st_size) != 0) {
        // Reported all the same.
      }
      return {error_kind::write, "Unable to write file", path};
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// The summary's head: the counts, and the table's head where rows follow.
std::string summary_head(const verdict_counts& counts, bool rows) {
  std::size_t total = 0;
  for (const std::size_t n : counts) total += n;
  std::string text =
      "### graycmp\n\n"
      "| pairs | passed | failed | missing | extra | trouble |\n"
      "| ---: | ---: | ---: | ---: | ---: | ---: |\n|";
  text += " " + std::to_string(total) + " |";
  for (const std::size_t n : counts) text += " " + std::to_string(n) + " |";
  text += "\n";
  if (rows) text += "\n| pair | verdict | what |\n| --- | --- | --- |\n";
  return text;
}

}  // namespace

markdown_reporter::markdown_reporter(std::string file) : file_(std::move(file)) {}

error markdown_reporter::begin(const run_header&) {
  // Room for all the rows at once: grown a doubling at a time, each
  // larger copy had been new pages for the kernel to hand out.
  rows_.reserve(summary_limit);
  // Without blocking: a FIFO that nothing reads is refused at once
  // rather than waiting for a reader that may never come.
  fd_ = file_descriptor(
      ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd_.get() < 0 && errno == ENXIO)
    return {error_kind::open, "No process reads the FIFO", file_};
  if (fd_.get() < 0) return {error_kind::open, "Unable to open file", file_};
  // Its one write waits for the reader as any write does.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return {error_kind::open, "Unable to open file", file_};
  // The limit is the file's: what earlier steps wrote counts.
  rows_room_ = summary_room(fd_);
  if (!rows_room_) return {error_kind::too_large, "Summary file holds 1 MiB already", file_};
  return {};
}

void markdown_reporter::format(const pair_outcome& pair, std::string& row) const {
  if (pair.kind == verdict::pass) return;
  std::string scratch;
  row += "| ";
  append_markdown(row, pair.path);
  row.append(" | ").append(verdict_word(pair.kind)).append(" | ");
  append_markdown(row, pair_message(pair.kind, pair.expected, pair.actual, pair.details, scratch));
  if (!pair.diff.empty()) {
    row += " [difference](";
    append_url_path(row, pair.diff);
    row += ")";
  }
  row += " |\n";
}

error markdown_reporter::add(verdict kind, std::string_view row) {
  if (kind == verdict::pass) return {};
  if (left_out_ == 0 && rows_.size() + row.size() <= *rows_room_)
    rows_ += row;
  else
    ++left_out_;
  return {};
}

error markdown_reporter::finish(const run_totals& totals) {
  // Others may have appended to the file meanwhile: the rows that no
  // longer fit are left out, a whole row at a time, and with no room
  // left even for the counts nothing is appended.
  const std::optional<std::size_t> left = summary_room(fd_);
  if (!left) return {error_kind::too_large, "Summary file holds 1 MiB already", file_};
  const std::size_t room = *left;
  while (rows_.size() > room) {
    const std::size_t cut = rows_.rfind('\n', rows_.size() - 2);
    rows_.resize(cut == std::string::npos ? 0 : cut + 1);
    ++left_out_;
  }
  // The head goes before the rows in their own room, which holds the
  // frame too: copied into a new string, the megabyte of rows had been
  // new pages twice over.
  rows_.insert(0, summary_head(totals.counts, !rows_.empty()));
  if (left_out_ > 0)
    rows_ += "\n" + std::to_string(left_out_) +
             " more pairs that do not pass are left out: a step summary holds at most 1 MiB.\n";
  return append_to_file(fd_, file_, rows_);
}
