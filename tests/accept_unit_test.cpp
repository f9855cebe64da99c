// How an image to be accepted is read, in process: its bytes kept as they
// came, however a pipe cuts them, up to the end of a PGM's raster.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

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

}  // namespace
