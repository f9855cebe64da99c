// The PGM reader and writer: every header layout it accepts, every refusal
// and its message, the raster rules, and the bytes it writes.
#include "pgm.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <type_traits>

#include "descriptor.h"
#include "fail.h"
#include "header_cases.h"
#include "output_file.h"
#include "support.h"

namespace {

// Runs the header parser over bytes in memory, with its default maxval limit. The header comes
// back even when parsing fails, so a caller looks at error, empty on success, before trusting the
// values. offset is how far the source was consumed, which for an accepted header is where its
// raster begins.
pgm_header parse(const bytes& data, std::string& error, std::size_t& offset) {
  byte_source in(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  pgm_header header;
  error = parse_pgm_header(in, header).what();
  offset = in.offset();
  return header;
}

using header_cases::accepted;
using header_cases::refused;

class layout_test : public ::testing::TestWithParam<accepted> {};

TEST_P(layout_test, header_parses_to_its_values) {
  const accepted& c = GetParam();
  std::string error;
  std::size_t offset = 0;
  // Letters follow the head so that the source does not end with it: a parser that takes a byte
  // too many or too few shows up as a wrong offset.
  const pgm_header header = parse(c.head + "ABCDEFGH", error, offset);
  EXPECT_EQ(error, "");
  EXPECT_EQ(header.width, c.width);
  EXPECT_EQ(header.height, c.height);
  EXPECT_EQ(header.maxval, c.maxval);
  EXPECT_EQ(offset, c.raster_start);
}

// scratch_test already brings the gtest fixture base, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class layout_file_test : public scratch_test, public ::testing::WithParamInterface<accepted> {};

TEST_P(layout_file_test, file_reads_samples_from_the_raster_start) {
  const accepted& c = GetParam();
  bytes data = c.head + noise(c.width, c.height, 7);
  put("in.pgm", data);
  const pgm_image image = read_pgm((work() / "in.pgm").string());
  // Fatal on a mismatch, because the comparison below reads image.samples() bytes from the pixels.
  // What is expected is cut from the whole file at raster_start, not at the end of c.head, so the
  // two need not coincide.
  ASSERT_EQ(image.samples(), static_cast<std::size_t>(c.width * c.height));
  EXPECT_EQ(bytes(reinterpret_cast<const char*>(image.pixels.data()), image.samples()),
            data.substr(c.raster_start, image.samples()));
}

INSTANTIATE_TEST_SUITE_P(pgm, layout_test, ::testing::ValuesIn(header_cases::accepted_headers),
                         param_name());
INSTANTIATE_TEST_SUITE_P(pgm, layout_file_test, ::testing::ValuesIn(header_cases::accepted_headers),
                         param_name());

class refusal_test : public ::testing::TestWithParam<refused> {};

// The kind of each refusal, by the start of its message.
error_kind kind_of_refusal(const std::string& message) {
  static const std::pair<const char*, error_kind> kinds[] = {
      {"Not a binary PGM", error_kind::not_format},
      {"Truncated", error_kind::truncated},
      {"Unsupported maxval", error_kind::unsupported},
      {"Malformed", error_kind::malformed},
      {"Invalid", error_kind::malformed},
  };
  for (const auto& [start, kind] : kinds)
    if (message.rfind(start, 0) == 0) return kind;
  ADD_FAILURE() << "no kind for " << message;
  return error_kind::none;
}

TEST_P(refusal_test, header_is_refused_with_its_reason_or_passed_on_to_the_raster_check) {
  std::string error;
  std::size_t offset = 0;
  parse(GetParam().data, error, offset);
  const bool by_header = header_cases::refused_by_header(GetParam());
  EXPECT_EQ(error, by_header ? GetParam().message : "");
  // Told apart by its kind, never by its text.
  byte_source in(reinterpret_cast<const unsigned char*>(GetParam().data.data()),
                 GetParam().data.size());
  pgm_header header;
  const class error refused = parse_pgm_header(in, header);
  EXPECT_EQ(refused.kind(), by_header ? kind_of_refusal(GetParam().message) : error_kind::none);
}

INSTANTIATE_TEST_SUITE_P(pgm, refusal_test, ::testing::ValuesIn(header_cases::refused_files),
                         param_name());

// The same maxval can pass or fail by the limit handed in: 256 is refused under max_maxval and
// taken under max_wide_maxval, and the range in the message follows the limit. 4294967296 is 2 to
// the 32nd, which would wrap to 0 in 32 bits, so the message must still show the number as
// written.
TEST(pgm_maxval_limit, a_reader_of_two_byte_samples_takes_maxvals_up_to_its_limit) {
  const struct {
    const char* head;
    int limit;
    const char* error;
  } cases[] = {
      {"P5 1 1 255\n", max_maxval, ""},
      {"P5 1 1 256\n", max_maxval, "Unsupported maxval 256 (1 to 255)"},
      {"P5 1 1 256\n", max_wide_maxval, ""},
      {"P5 1 1 65535\n", max_wide_maxval, ""},
      {"P5 1 1 65536\n", max_wide_maxval, "Unsupported maxval 65536 (1 to 65535)"},
      {"P5 1 1 0\n", max_wide_maxval, "Unsupported maxval 0 (1 to 65535)"},
      {"P5 1 1 4294967296\n", max_wide_maxval, "Unsupported maxval 4294967296 (1 to 65535)"},
  };
  for (const auto& c : cases) {
    // The source is given a pointer into data, so data has to stay alive until the parse is done.
    const bytes data = c.head;
    byte_source in(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    pgm_header header;
    EXPECT_EQ(parse_pgm_header(in, header, c.limit).what(), c.error) << c.head << " " << c.limit;
  }
}

// read_pgm and write_pgm end the process on failure; these run in a child.
using pgm_file_test = scratch_test;
using pgm_file_death_test = scratch_test;

std::string path_in(const fs::path& dir, const std::string& name) {
  return (dir / name).string();
}

TEST_F(pgm_file_death_test, read_refusals_name_the_file_and_exit_2) {
  // A 4 by 2 raster needs 8 samples and only 7 follow. The next file claims 10,000,000,000
  // samples, more than 32 bits hold, and has none.
  put("short.pgm", "P5\n4 2\n255\nabcdefg");
  put("huge.pgm", "P5\n100000 100000\n255\n");
  // On Linux a directory opens for reading and fails only at the read, hence a different message
  // from the missing file's.
  fs::create_directory(work() / "dir");
  put("bad.pgm", "P6\n1 1\n255\nabc");
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"short.pgm", "Truncated image data"},         {"huge.pgm", "Truncated image data"},
      {"missing.pgm", "Unable to open file"},        {"dir", "Unable to read file"},
      {"bad.pgm", "Not a binary PGM \\(P5\\) file"},
  };
  for (const auto& c : cases) {
    const std::string path = path_in(work(), c.name);
    // The pattern is matched against the child's whole stderr, so the anchors also rule out any
    // further output. It is a regular expression, which is why the parentheses in the PGM message
    // are escaped.
    EXPECT_EXIT(read_pgm(path), ::testing::ExitedWithCode(status_trouble),
                std::string("^") + c.message + ": " + path + "\n$")
        << c.name;
  }
}

// The input is cut by someone else while it is mapped and the output is
// half made: the next read of a page past the new end is a message, not a
// crash, and the old output is left as it was.
void copy_and_cut_midway(const std::string& input, const std::string& output) {
  pgm_image image;
  // Returning without exiting makes the surrounding EXPECT_EXIT fail, so an input that cannot be
  // read does not pass as the expected death.
  if (try_read_pgm(input, image)) return;
  write_pgm(output, image.header, std::nullopt,
            [&](std::size_t first, std::size_t count, unsigned char* out) {
              // The first chunk is copied from the intact file; the cut comes at a later one, when
              // part of the output is already made. This needs a raster larger than one chunk, or
              // first never rises above 0.
              if (first > 0 && ::truncate(input.c_str(), 100) != 0) return;
              std::memcpy(out, image.pixels.data() + first, count);
            });
}

TEST_F(pgm_file_death_test, an_input_cut_while_mapped_ends_the_run_with_a_message) {
#ifdef GRAY_EXACT_BUFFERS
  GTEST_SKIP() << "builds for valgrind read inputs into buffers of their own";
#endif
  const std::string input = path_in(work(), "cut.pgm");
  const std::string output = path_in(work(), "out.pgm");
  write_file(input, pgm(1024, 1024, 255, noise(1024, 1024, 4)));
  const bytes old_output = pgm(2, 1, 255, "ab");
  write_file(output, old_output);
  EXPECT_EXIT(copy_and_cut_midway(input, output), ::testing::ExitedWithCode(status_trouble),
              "^Input changed while being read: " + input + "\n$");
  EXPECT_EQ(read_file(output), old_output);
  // Nothing but the two files may remain: the half-made output leaves no temporary file behind.
  EXPECT_EQ(listing(), (std::vector<std::string>{"cut.pgm", "out.pgm"}));
}

TEST_F(pgm_file_test, extra_bytes_after_the_raster_are_ignored) {
  put("long.pgm", pgm(2, 1, 255, "ab") + "trailing");
  const pgm_image image = read_pgm(path_in(work(), "long.pgm"));
  EXPECT_EQ(bytes(reinterpret_cast<const char*>(image.pixels.data()), 2), "ab");
}

TEST_F(pgm_file_test, images_one_after_another_are_read_from_where_the_descriptor_stands) {
  // As a shell leaves standard input after a command read part of a file.
  const bytes first = pgm(3, 2, 255, "abcdef");
  const bytes second = pgm(2, 2, 255, "wxyz");
  // The third image claims 3,000,000 samples and has 10 bytes left.
  put("all.pgm", first + second + "P5\n3000 1000\n255\n0123456789");
  for (const std::size_t map_from : {std::size_t{0}, SIZE_MAX}) {  // mapped, then read
    const file_descriptor fd(::open(path_in(work(), "all.pgm").c_str(), O_RDONLY));
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(first.size()), SEEK_SET), first.size());
    pgm_image image;
    EXPECT_EQ(try_read_pgm(fd.get(), "-", image, map_from).what(), "") << map_from;
    EXPECT_EQ(bytes(reinterpret_cast<const char*>(image.pixels.data()), image.samples()), "wxyz");
    // The descriptor must stand just past the raster, with nothing read ahead and kept, because
    // the next read starts from there.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), first.size() + second.size()) << map_from;
    // What is left of the file cannot hold the raster the third claims.
    EXPECT_EQ(try_read_pgm(fd.get(), "-", image, map_from).what(), "Truncated image data")
        << map_from;
  }
}

// The length of the mappings of path in this process, from /proc/self/maps.
std::size_t mapped_length(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::size_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    // A line of the maps file ends with the mapped file's path, so lines with another ending are
    // skipped.
    if (line.size() < path.size() ||
        line.compare(line.size() - path.size(), path.size(), path) != 0)
      continue;
    const std::size_t dash = line.find('-');
    // A line starts with the range as "start-end" in hexadecimal. stoull stops at the first
    // character that is no digit: the dash for the start, the space for the end.
    total += std::stoull(line.substr(dash + 1), nullptr, 16) - std::stoull(line, nullptr, 16);
  }
  return total;
}

TEST_F(pgm_file_test, only_the_header_and_the_raster_are_mapped) {
#ifdef GRAY_EXACT_BUFFERS
  GTEST_SKIP() << "builds for valgrind read inputs into buffers of their own";
#endif
  // The kernel lists resolved paths, so a scratch directory reached through a symbolic link would
  // match no line without canonical.
  const std::string path = fs::canonical(work()).string() + "/long.pgm";
  put("long.pgm", pgm(2, 1, 255, "ab"));
  fs::resize_file(path, std::uintmax_t{1} << 30);  // a gigabyte of trailing bytes, sparse
  pgm_image image;
  ASSERT_EQ(try_read_pgm(path, image).what(), "");
  EXPECT_EQ(bytes(reinterpret_cast<const char*>(image.pixels.data()), 2), "ab");
  // Shows that the file is mapped at all; without this, a path that matched nothing would give 0
  // and pass the limit below. The image has to be alive here, as it holds the mapping.
  EXPECT_GT(mapped_length(path), 0u);
  EXPECT_LE(mapped_length(path), std::size_t{4096});
}

struct written_case {
  const char* name;
  // No value means no comment line at all, while an empty comment still writes a line with a lone
  // "#".
  std::optional<std::string_view> comment;
  bytes expected;
};

TEST_F(pgm_file_test, write_pgm_writes_the_exact_layout) {
  const unsigned char samples[] = {10, 200};
  // Each line break in a comment becomes one space, so "\r\n" becomes two; left as it was, the
  // text after it would be read as header fields. The sample 10 is itself a newline byte and must
  // reach the raster unchanged.
  const written_case cases[] = {
      {"with_comment", "x", "P5\n#x\n2 1\n255\n\x0a\xc8"},
      {"without_comment", std::nullopt, "P5\n2 1\n255\n\x0a\xc8"},
      {"empty_comment", "", "P5\n#\n2 1\n255\n\x0a\xc8"},
      {"line_breaks_in_comment", "a\nb\rc\r\n", "P5\n#a b c  \n2 1\n255\n\x0a\xc8"},
  };
  for (const written_case& c : cases) {
    const std::string path = path_in(work(), std::string(c.name) + ".pgm");
    write_pgm(path, {2, 1, 255}, samples, c.comment);
    EXPECT_EQ(read_file(path), c.expected) << c.name;
  }
}

TEST_F(pgm_file_test, raster_made_in_chunks_is_written_whole_and_in_order) {
  // Sizes around the writer's chunk, with headers short and longer than one.
  const bytes samples = noise(1000, 700, 8);
  for (const std::size_t comment_length : {0u, 1000u, 300000u}) {
    for (const int height : {1, 262, 700}) {
      const std::string comment(comment_length, 'c');
      const std::string path = path_in(work(), "chunks.pgm");
      // Where the next chunk has to start. Each call must begin where the one before ended,
      // counted in samples without the header, so gaps, repeats and reordering all show.
      std::size_t next = 0;
      write_pgm(path, {1000, height, 255}, comment,
                [&](std::size_t first, std::size_t count, unsigned char* out) {
                  EXPECT_EQ(first, next);
                  next = first + count;
                  std::memcpy(out, samples.data() + first, count);
                });
      EXPECT_EQ(next, std::size_t{1000} * height);
      EXPECT_TRUE(same_bytes(read_file(path),
                             pgm(1000, height, 255, samples.substr(0, next), comment.c_str())))
          << comment_length << " " << height;
    }
  }
}

TEST_F(pgm_file_test, write_then_read_round_trips_every_sample_value) {
  bytes all;
  // Includes the zero byte, newline, space and "#", which mean something in a header or a C string
  // but are plain samples in a raster.
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  const struct {
    int width, height, maxval;
    bytes samples;
  } cases[] = {
      {1, 1, 255, "\xff"}, {1, 1, 1, bytes(1, '\0')}, {16, 16, 255, all},
      {256, 1, 255, all},  {1, 256, 7, all},          {4096, 3, 255, noise(4096, 3, 1)},
  };
  const std::string path = path_in(work(), "round.pgm");
  for (const auto& c : cases) {
    write_pgm(path, {c.width, c.height, c.maxval},
              reinterpret_cast<const unsigned char*>(c.samples.data()), "round trip");
    const pgm_image image = read_pgm(path);
    EXPECT_EQ(image.header.width, c.width);
    EXPECT_EQ(image.header.height, c.height);
    EXPECT_EQ(image.header.maxval, c.maxval);
    EXPECT_EQ(bytes(reinterpret_cast<const char*>(image.pixels.data()), image.samples()),
              c.samples);
  }
}

// Meant for a child process only, since the ignored signal and the lowered hard limit last as long
// as the process. With SIGXFSZ ignored, a write past 4096 bytes returns an error instead of
// killing the process, so the writer can report it.
void write_with_size_limit(const std::string& path, const unsigned char* raw, int width,
                           int height) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  write_pgm(path, {width, height, 255}, raw);
}

TEST_F(pgm_file_death_test, write_failures_are_reported_and_leave_the_old_file_whole) {
  const bytes samples = noise(256, 256, 3);
  const auto* raw = reinterpret_cast<const unsigned char*>(samples.data());
  const std::string full = path_in(work(), "full.pgm");
  // /dev/full opens normally and fails each write for lack of space, which reaches the write error
  // and not the open error. The link must survive, not be replaced by a regular file.
  fs::create_symlink("/dev/full", full);
  EXPECT_EXIT(write_pgm(full, {256, 256, 255}, raw), ::testing::ExitedWithCode(status_trouble),
              "^Unable to write file: " + full + "\n$");
  EXPECT_TRUE(fs::is_symlink(full));

  const std::string nodir = path_in(work(), "nodir/out.pgm");
  EXPECT_EXIT(write_pgm(nodir, {256, 256, 255}, raw), ::testing::ExitedWithCode(status_trouble),
              "^Unable to open file: " + nodir + "\n$");

  // A file size limit cuts the write short; the old file stays whole.
  const std::string limited = path_in(work(), "limited.pgm");
  write_file(limited, bytes(100000, 'o'));
  EXPECT_EXIT(write_with_size_limit(limited, raw, 256, 256),
              ::testing::ExitedWithCode(status_trouble),
              "^Unable to write file: " + limited + "\n$");
  EXPECT_EQ(read_file(limited), bytes(100000, 'o'));
  EXPECT_EQ(listing(), (std::vector<std::string>{"full.pgm", "limited.pgm"}));
}

// Until it is committed, an output is a file without a name (O_TMPFILE) or,
// in the build for filesystems without them, a hidden name beside its
// target; never the target's own name.
TEST_F(pgm_file_test, an_output_being_written_has_no_name_or_a_hidden_one) {
  const std::string target = path_in(work(), "out.pgm");
#ifndef GRAY_NAMED_TEMPORARIES
  const int probe = ::open(work().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files here: " << std::strerror(errno);
  ::close(probe);
#endif
  output_file out(target);
  ASSERT_TRUE(out.write("abc", 3)) << out.error();
  const std::vector<std::string> during = listing();
#ifdef GRAY_NAMED_TEMPORARIES
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(std::regex_match(during[0], std::regex(R"(\.out\.pgm\.[A-Za-z0-9]{6})")))
      << during[0];
#else
  EXPECT_EQ(during, std::vector<std::string>{});
#endif
  ASSERT_TRUE(out.commit()) << out.error();
  EXPECT_EQ(listing(), std::vector<std::string>{"out.pgm"});
  EXPECT_EQ(read_file(target), bytes("abc"));
}

// Once committed, an output takes no more: a write or a second commit is
// the caller's mistake, which ends the run with an internal error that
// names the output, and leaves the file that was committed whole. A
// failed output takes them, and does nothing.
TEST_F(pgm_file_test, an_output_refuses_a_write_or_a_commit_once_it_is_committed) {
  const std::string target = path_in(work(), "out.pgm");
  const struct {
    const char* call;
    void (*make)(output_file&);
  } calls[] = {
      {"write", [](output_file& out) { (void)out.write("more", 4); }},
      {"commit", [](output_file& out) { (void)out.commit(); }},
  };
  for (const auto& c : calls) {
    output_file out(target);
    ASSERT_TRUE(out.write("abc", 3)) << out.error();
    ASSERT_TRUE(out.commit()) << out.error();
    EXPECT_EXIT(c.make(out), ::testing::ExitedWithCode(status_trouble),
                std::string("^Internal error \\(output_file: ") + c.call +
                    " after commit\\): " + target + "\n$");
    EXPECT_EQ(read_file(target), bytes("abc")) << c.call;
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"out.pgm"});
  output_file failed(path_in(work(), "no/such/folder/out.pgm"));
  EXPECT_EQ(failed.failure().kind(), error_kind::open);
  EXPECT_FALSE(failed.write("abc", 3));
  EXPECT_FALSE(failed.commit());
  EXPECT_FALSE(failed.commit());
  EXPECT_EQ(failed.error(), "Unable to open file");
}

TEST(error_death_test, an_error_has_its_kind_and_fail_prints_what_and_the_file_it_names) {
  struct error_case {
    error e;
    error_kind kind;
    const char* printed;  // by fail(), before the newline
  };
  error_case cases[] = {
      {error(error_kind::open, "Unable to open file", "x y.pgm"), error_kind::open,
       "Unable to open file: x y.pgm"},
      {error(error_kind::usage, "missing operand"), error_kind::usage, "missing operand"},
      {error(error_kind::truncated, "Truncated header").named("cut.pgm"), error_kind::truncated,
       "Truncated header: cut.pgm"},
  };
  for (const error_case& c : cases) {
    EXPECT_TRUE(c.e) << c.printed;
    EXPECT_EQ(c.e.kind(), c.kind) << c.printed;
    EXPECT_EQ(c.e.text(), c.printed);
    EXPECT_EXIT(fail(c.e), ::testing::ExitedWithCode(status_trouble),
                std::string("^") + c.printed + "\n$");
  }
  // Nothing went wrong only where no error was made; an error is never
  // made of a message alone, without its kind.
  EXPECT_FALSE(error());
  EXPECT_EQ(error().kind(), error_kind::none);
  static_assert(!std::is_constructible_v<error, std::string>);
  static_assert(!std::is_constructible_v<error, const char*>);
  static_assert(!std::is_convertible_v<const char*, error>);
}

TEST(pgm_size, sample_count_holds_products_past_32_bits_and_refuses_empty_sides) {
  // 50000 times 50000 is 2,500,000,000, past a signed 32-bit int; the largest sides give a product
  // of 62 bits. An empty side gives no value, not a count of 0.
  EXPECT_EQ(sample_count({50000, 50000, 255}), std::optional<std::size_t>(2500000000u));
  EXPECT_EQ(sample_count({2147483647, 2147483647, 255}),
            std::optional<std::size_t>(std::size_t{2147483647} * 2147483647u));
  EXPECT_EQ(sample_count({0, 5, 255}), std::nullopt);
}

}  // namespace

// A thread with a descriptor table of its own (as graycmp's tree workers
// have) links its output from that table. Here the first table holds a
// decoy at every low number after the thread has split off, so an output
// linked through the wrong table would take the decoy's content.
TEST_F(pgm_file_test, an_output_made_on_a_thread_with_its_own_descriptors_is_its_own) {
  const std::string decoy = path_in(work(), "decoy");
  write_file(decoy, bytes("decoy"));
  // Two signals fix the order: the worker splits off its table, then the decoys are opened, then
  // the worker makes its output. Decoys opened before the split would be copied into the worker's
  // table as well.
  std::promise<void> split, filled;
  std::string error;
  std::thread worker([&] {
    // A failure is only noted here, so that split is still signalled and the main thread does not
    // wait forever. error needs no lock, as the main thread reads it only after the join.
    if (::unshare(CLONE_FILES) != 0) error = "unshare failed";
    split.set_value();
    filled.get_future().wait();
    if (!error.empty()) return;
    output_file out(path_in(work(), "out"));
    if (!out.write("mine", 4) || !out.commit()) error = out.error();
  });
  split.get_future().wait();
  std::vector<file_descriptor> decoys;
  // open hands out the lowest free number, so going on until 64 leaves no gap below it for the
  // worker's output descriptor to fall into.
  while (decoys.empty() || decoys.back().get() < 64)
    decoys.emplace_back(::open(decoy.c_str(), O_RDONLY | O_CLOEXEC));
  filled.set_value();
  worker.join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(read_file(work() / "out"), bytes("mine"));
  EXPECT_EQ(read_file(work() / "decoy"), bytes("decoy"));
}

// Threads that fail at once (every worker out of memory together) end the
// run with one message, the first one's: the others wait to be ended with
// the process.
TEST(fail_test, threads_failing_at_once_say_one_message) {
  const auto many_fail = [] {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
      threads.emplace_back([&ready] {
        ++ready;
        while (ready.load() < 8) {
        }
        fail("Not enough memory", "graycmp");
      });
    for (std::thread& t : threads) t.join();
  };
  for (int round = 0; round < 20; ++round)
    EXPECT_EXIT(many_fail(), ::testing::ExitedWithCode(status_trouble),
                "^Not enough memory: graycmp\n$");
}
