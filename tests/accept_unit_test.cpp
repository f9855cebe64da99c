// How an image to be accepted is read, in process: its bytes kept as they
// came, however a pipe cuts them, up to the end of a PGM's raster.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "descriptor.h"
#include "image.h"
#include "image_bytes.h"
#include "png_io.h"
#include "png_support.h"
#include "support.h"
#include "update.h"

namespace {

// Writes content into a pipe in two writes, the second only once the
// reader has taken all of the first: the reader sees the first part alone.
struct split_pipe {
  int ends[2] = {-1, -1};
  std::thread writer;
  split_pipe(const bytes& content, std::size_t split) {
    EXPECT_EQ(::pipe(ends), 0);
    writer = std::thread([this, content, split] {
      EXPECT_EQ(::write(ends[1], content.data(), split), static_cast<ssize_t>(split));
      for (int left = 1; left != 0;) {
        ::ioctl(ends[1], FIONREAD, &left);
        if (left != 0) std::this_thread::yield();
      }
      const std::size_t rest = content.size() - split;
      EXPECT_EQ(::write(ends[1], content.data() + split, rest), static_cast<ssize_t>(rest));
      ::close(ends[1]);
    });
  }
  ~split_pipe() {
    writer.join();
    ::close(ends[0]);
  }
};

TEST(accept_read_test, a_pipe_cut_anywhere_gives_the_image_and_nothing_after_it) {
  const bytes image = pgm(3, 2, 255, "abcdeg", "a comment");
  for (const bytes& tail : {bytes(), bytes("more bytes that were never compared")}) {
    const bytes sent = image + tail;
    for (std::size_t split = 1; split < sent.size(); ++split) {
      SCOPED_TRACE(split);
      const split_pipe pipe(sent, split);
      std::string kept;
      gray_image read;
      EXPECT_EQ(read_to_accept(pipe.ends[0], kept, read).what(), "");
      EXPECT_TRUE(same_bytes(kept, image));
      EXPECT_EQ(read.header.width, 3);
      EXPECT_EQ(read.header.maxval, 255);
    }
  }
}

TEST(accept_read_test, what_is_no_image_is_refused_without_reading_it_all) {
  // /dev/zero never ends: its first bytes say it is no image.
  const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string kept;
  gray_image read;
  EXPECT_EQ(read_to_accept(fd, kept, read).what(), "Not a PGM (P5) or PNG file");
  EXPECT_LE(kept.size(), std::size_t{1} << 16);
  ::close(fd);
}

// A pipe fed head and then unit over and over, up to limit bytes in all,
// until the reader closes its end: sent says how much went in.
struct endless_pipe {
  int ends[2] = {-1, -1};
  std::atomic<std::size_t> sent{0};
  std::thread writer;
  endless_pipe(const bytes& head, const bytes& unit, std::size_t limit) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed end is EPIPE
    EXPECT_EQ(::pipe(ends), 0);
    writer = std::thread([this, head, unit, limit] {
      auto put = [&](const bytes& part) {
        for (std::size_t at = 0; at < part.size();) {
          const ssize_t n = ::write(ends[1], part.data() + at, part.size() - at);
          if (n <= 0) return false;
          at += static_cast<std::size_t>(n);
          sent += static_cast<std::size_t>(n);
        }
        return true;
      };
      if (put(head))
        while (sent < limit && put(unit)) {
        }
      ::close(ends[1]);
    });
  }
  // Closes the reading end: the writer stops at its next write.
  void stop() {
    if (ends[0] >= 0) ::close(std::exchange(ends[0], -1));
    if (writer.joinable()) writer.join();
  }
  ~endless_pipe() { stop(); }
};

// A stream that goes on after a PNG, or never becomes one, is read only as
// far as the file goes, or as far as its image could need, whether it is
// to become a baseline or only compared: never gathered without end.
TEST(accept_read_test, an_endless_stream_after_a_png_signature_is_read_within_a_bound) {
  const bytes png = encode_png({4, 2}, noise_samples(8, 8, 7));
  const bytes signature = png.substr(0, 8);
  const bytes ihdr = png_file(4, 2, 8, 0, "");  // no IEND yet
  const bytes text = png_chunk("tEXt", "key" + bytes(1, '\0') + bytes(65000, 'v'));
  constexpr std::size_t limit = std::size_t{400} << 20;
  struct row {
    const char* what;
    bytes head, unit;
    const char* refusal;  // "": read up to IEND
  } rows[] = {
      {"a PNG, then endless bytes", png, bytes(1 << 16, '\0'), ""},
      {"a signature, then endless zeros", signature, bytes(1 << 16, '\0'),
       "Damaged PNG file ([00][00][00][00]: invalid chunk type)"},
      {"a small image's IHDR, then endless text chunks", ihdr, text, png_too_long},
  };
  for (const row& r : rows) {
    for (const bool accepted : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (accepted ? ", to be accepted" : ", compared"));
      endless_pipe pipe(r.head, r.unit, limit);
      gray_image read;
      std::string kept;
      const error e = accepted ? read_to_accept(pipe.ends[0], kept, read)
                               : try_read_image(pipe.ends[0], "pipe", read);
      pipe.stop();
      EXPECT_EQ(e.what(), r.refusal);
      if (*r.refusal == '\0') {
        EXPECT_EQ(read.header.width, 4);
        if (accepted) {
          EXPECT_TRUE(same_bytes(kept, png));
        }
      }
      // 64 MiB and a few pieces past the image at most, nowhere near all.
      EXPECT_LT(pipe.sent.load(), std::size_t{80} << 20);
    }
  }
}

// A tree's file is read only where it is a regular file: a FIFO put at
// its name after the walk saw a file there is refused at once (the run
// waited for ever for a writer), a device is never read.
TEST(accept_read_test, only_a_regular_file_is_opened_for_a_tree) {
  char folder[] = "/tmp/open-regular-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string base = folder;
  ASSERT_EQ(::mkfifo((base + "/fifo.pgm").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo.pgm", (base + "/link.pgm").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (base + "/zero.pgm").c_str()), 0);
  write_file(base + "/file.pgm", pgm(1, 1, 255, "a"));
  ASSERT_EQ(::symlink("file.pgm", (base + "/to-file.pgm").c_str()), 0);
  const file_descriptor dir(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct row {
    const char* name;
    const char* why;  // nullptr: opened
  } rows[] = {{"fifo.pgm", "Not a regular file"},
              {"link.pgm", "Not a regular file"},
              {"zero.pgm", "Not a regular file"},
              {"none.pgm", "Unable to open file (No such file or directory)"},
              {"file.pgm", nullptr},
              {"to-file.pgm", nullptr}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    error why;
    // Should the open wait for a writer, one comes after a while: the test
    // then fails on the descriptor instead of hanging.
    std::atomic<bool> opened{false};
    bool waited = false;
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !opened; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (opened) return;
      waited = true;
      ::close(::open((base + "/fifo.pgm").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    });
    const file_descriptor file = open_regular(dir.get(), r.name, why);
    opened = true;
    watchdog.join();
    EXPECT_FALSE(waited) << "the open waited for a writer";
    if (r.why == nullptr) {
      ASSERT_GE(file.get(), 0);
      EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_LT(file.get(), 0);
      EXPECT_EQ(why.what(), r.why);
    }
  }
  for (const char* name : {"fifo.pgm", "link.pgm", "zero.pgm", "file.pgm", "to-file.pgm"})
    ::unlink((base + "/" + name).c_str());
  ::rmdir(folder);
}

}  // namespace
