// graycmp -r over a small tree made here: every kind of pair, nested
// folders, links, odd names; text and JSON Lines, exit statuses, difference
// images, the same output whatever the jobs, shards that add up to the
// whole run, and the progress line only on a terminal.
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "png_support.h"
#include "support.h"

namespace {

class tree_test : public tree_scratch {
 protected:
  void SetUp() override {
    tree_scratch::SetUp();
    for (const char* name :
         {"pass.pgm", "nested/deeper/pass.pgm", "with space.pgm", "new\nline.pgm", "UPPER.PGM"}) {
      add("e", name, same);
      add("a", name, same);
    }
    add_every_kind();
    add("e", "notes.txt", "not an image");
    add("a", "notes.txt", "not an image either");
    // A link to a file is followed; a link to a folder is not walked.
    fs::create_symlink("pass.pgm", work() / "e" / "linked.pgm");
    fs::create_symlink("pass.pgm", work() / "a" / "linked.pgm");
    fs::create_symlink("..", work() / "e" / "nested" / "loop");
    fs::create_symlink("loop.pgm", work() / "a" / "loop.pgm");  // a link to itself
  }
};

TEST_F(tree_test, text_names_every_pair_that_does_not_pass_in_order) {
  const run_result r = cmp({});
  EXPECT_EQ(r.status, 2);  // one pair is in trouble
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "trouble cut.pgm: Truncated image data: e/cut.pgm\n"
            "missing gone.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "extra new.pgm\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "11 pairs: 6 passed, 2 failed, 1 missing, 1 extra, 1 trouble\n");
  // Without the trouble, failures give 1; with nothing wrong, 0.
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  EXPECT_EQ(cmp({"-q"}).status, 1);
  EXPECT_EQ(cmp({"-q"}).out, "");
  for (const char* name : {"nested/fail.pgm", "size.pgm", "gone.pgm"})
    fs::remove(work() / "e" / name);
  for (const char* name : {"nested/fail.pgm", "size.pgm"}) fs::remove(work() / "a" / name);
  EXPECT_EQ(cmp({"-q"}).status, 1);  // an extra file alone
  fs::remove(work() / "a" / "new.pgm");
  const run_result clean = cmp({});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "6 pairs: 6 passed, 0 failed, 0 missing, 0 extra, 0 trouble\n");
}

TEST_F(tree_test, json_lines_hold_one_result_a_pair_and_the_summary) {
  REQUIRE_PROGRAM("python3");
  const run_result r = cmp({"--json", "-t", "0"});
  EXPECT_EQ(r.status, 2);
  put("lines.json", r.out);
  const run_result parsed = shell(
      "python3 -c 'import json\n"
      "for line in open(\"lines.json\", encoding=\"utf-8\", errors=\"surrogateescape\"):\n"
      "    d = json.loads(line)\n"
      "    print(list(d)[0], d.get(\"path\", \"\").replace(\"\\n\", \"|\"), d.get(\"verdict\"),"
      " d.get(\"error\"), d.get(\"summary\"))'",
      work());
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out,
            "path UPPER.PGM pass None None\n"
            "path cut.pgm trouble Truncated image data: e/cut.pgm None\n"
            "path gone.pgm missing None None\n"
            "path linked.pgm pass None None\n"
            "path nested/deeper/pass.pgm pass None None\n"
            "path nested/fail.pgm fail None None\n"
            "path new|line.pgm pass None None\n"  // bytewise: LF before "."
            "path new.pgm extra None None\n"
            "path pass.pgm pass None None\n"
            "path size.pgm fail None None\n"
            "path with space.pgm pass None None\n"
            "schema  None None {'pairs': 11, 'passed': 6, 'failed': 2, 'missing': 1, 'extra': 1, "
            "'trouble': 1, 'shard': None, 'settings': {'expected': 'e', 'actual': 'a', 'mask': "
            "None, 'tolerance': 0, 'max_pixels': None, 'max_ratio': None, 'ignore': [], 'style': "
            "'abs', 'diff_dir': None, 'diff_format': 'same', 'ssim': None, 'min_ssim': None, "
            "'radius': 0, 'min_cluster': 1, 'regions': False, 'mean_radius': 0, 'contrast': 0, "
            "'tolerance_scaled': False}}\n");
}

// A folder or file that cannot be read is one trouble line naming it as
// given; the files across from an unreadable folder are neither missing
// nor extra, and every other pair is still compared.
TEST_F(tree_test, what_cannot_be_read_is_trouble_and_claims_nothing_else) {
  if (::geteuid() == 0) REQUIRE_PROGRAM("setpriv");
  add("e", "locked/in.pgm", pgm(3, 2, 255, "abcdef"));
  add("a", "locked/in.pgm", pgm(3, 2, 255, "abcdef"));
  add("e", "shut/deep/in.pgm", pgm(3, 2, 255, "abcdef"));
  add("a", "shut/deep/in.pgm", pgm(3, 2, 255, "abcdef"));
  add("e", "shut2/in.pgm", pgm(3, 2, 255, "abcdef"));  // beside shut, not in it
  add("e", "secret.pgm", pgm(3, 2, 255, "abcdef"));
  add("a", "secret.pgm", pgm(3, 2, 255, "abcdef"));
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  const std::vector<fs::path> shut{work() / "e" / "locked", work() / "a" / "shut",
                                   work() / "e" / "secret.pgm"};
  for (const fs::path& p : shut) fs::permissions(p, fs::perms::none);
  const run_result r = run_tool_unprivileged("graycmp", {"-r", "e", "a"});
  for (const fs::path& p : shut) fs::permissions(p, fs::perms::owner_all);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "missing gone.pgm\n"
            "trouble locked: Unable to read folder: e/locked\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "extra new.pgm\n"
            "trouble secret.pgm: Unable to open file (Permission denied): e/secret.pgm\n"
            "trouble shut: Unable to read folder: a/shut\n"
            "missing shut2/in.pgm\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "14 pairs: 6 passed, 2 failed, 2 missing, 1 extra, 3 trouble\n");
}

// The trouble line of a folder that cannot be read sorts by the folder's
// name, before the entries whose names run on from it with a byte below
// "/" ("x-1.pgm", "x.pgm"), however the walk hands out the folders.
TEST_F(tree_test, an_unreadable_folder_takes_its_place_by_its_name) {
  if (::geteuid() == 0) REQUIRE_PROGRAM("setpriv");
  for (const char* side : {"e", "a"})
    for (const char* name : {"x-1.pgm", "x.d/a.pgm", "x.pgm", "x/in.pgm", "x0.pgm", "y/c.pgm"})
      add(side, name, same);
  const std::vector<fs::path> shut{work() / "e" / "x", work() / "a" / "x.d"};
  for (const fs::path& p : shut) fs::permissions(p, fs::perms::none);
  for (const char* jobs : {"1", "8"}) {
    const run_result r = run_tool_unprivileged("graycmp", {"-r", "--json", "-j", jobs, "e", "a"});
    std::string paths;
    for (const std::string& line : lines_of(r.out))
      if (line.rfind("{\"path\":\"", 0) == 0) paths += line.substr(9, line.find('"', 9) - 9) + " ";
    EXPECT_EQ(paths,
              "UPPER.PGM cut.pgm gone.pgm linked.pgm nested/deeper/pass.pgm nested/fail.pgm "
              "new\\nline.pgm new.pgm pass.pgm size.pgm with space.pgm x x-1.pgm x.d x.pgm x0.pgm "
              "y/c.pgm ")
        << jobs << " jobs";
  }
  for (const fs::path& p : shut) fs::permissions(p, fs::perms::owner_all);
}

// An image with a sample above its maxval is trouble for its pair alone.
TEST_F(tree_test, a_sample_above_maxval_is_trouble_for_its_pair) {
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  add("e", "over/e.pgm", pgm(3, 2, 15, "\x01\x02\x03\x04\x05\x10"));
  add("a", "over/e.pgm", pgm(3, 2, 15, "\x01\x02\x03\x04\x05\x06"));
  add("e", "over/a.pgm", pgm(3, 2, 15, "\x01\x02\x03\x04\x05\x06"));
  add("a", "over/a.pgm", pgm(3, 2, 15, "\xff\x02\x03\x04\x05\x06"));
  add("e", "over/size.pgm", pgm(3, 2, 15, "\x01\x02\x03\x04\x05\x06"));
  add("a", "over/size.pgm", pgm(2, 3, 15, "\x01\x02\x03\x04\x05\x16"));
  const run_result r = cmp({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "missing gone.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "extra new.pgm\n"
            "trouble over/a.pgm: Sample above maxval: a/over/a.pgm\n"
            "trouble over/e.pgm: Sample above maxval: e/over/e.pgm\n"
            "trouble over/size.pgm: Sample above maxval: a/over/size.pgm\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "13 pairs: 6 passed, 2 failed, 1 missing, 1 extra, 3 trouble\n");
}

// A file cut short while the run reads it is trouble for its pair; the
// run goes on to the other pairs and the summary. (A mapped file cut so
// raises SIGBUS, which would end the run: tree mode never maps.) The cut
// comes once the file is open or mapped, as /proc shows it.
TEST_F(tree_test, a_file_cut_while_it_is_read_is_trouble_and_the_run_goes_on) {
  REQUIRE_PROGRAM("grep");
  if (!fs::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc";
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  const bytes head = "P5\n8192 16384\n255\n";
  add("a", "big.pgm", pgm(1, 1, 255, "a"));  // the sizes differ: every sample is still read
  for (int attempt = 0; attempt < 3; ++attempt) {
    add("e", "big.pgm", head);
    fs::resize_file(work() / "e" / "big.pgm", head.size() + (std::size_t{128} << 20));
    const run_result r =
        shell(tool("graycmp") +
                  " -r -j 1 e a > out.txt & pid=$!\n"
                  "while kill -0 $pid 2> /dev/null && ! grep -qs big.pgm /proc/$pid/maps &&\n"
                  "      ! ls -l /proc/$pid/fd 2> /dev/null | grep -q big.pgm; do :; done\n"
                  ": > e/big.pgm\n"
                  "wait $pid",
              work());
    const bytes out = get("out.txt");
    EXPECT_TRUE(r.status == 1 || r.status == 2) << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "");
    const std::string big = out.substr(0, out.find('\n') + 1);
    EXPECT_TRUE(big == "trouble big.pgm: Truncated image data: e/big.pgm\n" ||
                big == "fail big.pgm: sizes differ: 8192x16384 and 1x1\n")
        << out;
    EXPECT_NE(out.find("\nfail nested/fail.pgm: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n11 pairs: 6 passed, "), std::string::npos) << out;
  }
}

TEST_F(tree_test, difference_images_are_written_for_failing_pairs_only) {
  EXPECT_EQ(cmp({"--diff-dir=out/diffs", "--style=mask", "-q"}).status, 2);
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(work() / "out" / "diffs"))
    if (entry.is_regular_file())
      written.push_back(fs::relative(entry.path(), work() / "out" / "diffs").string());
  EXPECT_EQ(written, (std::vector<std::string>{"nested/fail.pgm"}));
  const bytes expected =
      pgm(3, 2, 255, bytes("\0\0\0\0\0\xff", 6), "Number of differing pixels = 1");
  EXPECT_EQ(read_file(work() / "out" / "diffs" / "nested" / "fail.pgm"), expected);
  // As an ordinary user, with workers that keep descriptor tables of their
  // own: each output is linked from the table it was made in.
  if (::geteuid() == 0) REQUIRE_PROGRAM("setpriv");
  fs::permissions(work(), fs::perms::all);
  const run_result plain = run_tool_unprivileged(
      "graycmp", {"-r", "-q", "-j", "4", "--diff-dir=mine", "--style=mask", "e", "a"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(read_file(work() / "mine" / "nested" / "fail.pgm"), expected);
}

// The difference folder may not be a tree, lie inside one, or hold one:
// difference images would replace inputs or mix with them. Refused before
// anything is compared or written.
TEST_F(tree_test, a_difference_folder_overlapping_a_tree_is_refused) {
  auto snapshot = [this] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(work()))
      files.push_back(entry.path().string() + (!entry.is_symlink() && entry.is_regular_file()
                                                   ? " " + read_file(entry.path())
                                                   : ""));
    std::sort(files.begin(), files.end());
    return files;
  };
  fs::create_directory_symlink("e", work() / "to-e");
  const std::vector<std::string> before = snapshot();
  const std::string absolute = (work() / "a" / "nested").string();
  for (const std::string& dir :
       {std::string("e"), std::string("a/"), std::string("e/nested"), std::string("e/new/deeper"),
        std::string("to-e/new"), std::string("e/nested/loop/new"), std::string("out/../e"),
        std::string("."), std::string(".."), absolute}) {
    const run_result r = cmp({"-q", "--diff-dir=" + dir});
    EXPECT_EQ(r.status, 2) << dir;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Output folder is, holds or lies inside an input tree: " + dir + "\n");
    EXPECT_EQ(snapshot(), before) << dir;
  }
  // Beside the trees, or a name that only begins like one, is fine.
  for (const char* dir : {"ea", "out/diffs", "e/../out"}) {
    const run_result r = cmp({"-q", std::string("--diff-dir=") + dir});
    EXPECT_EQ(r.status, 2) << dir << ": " << r.err;  // the cut pair
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(work() / dir / "nested" / "fail.pgm")) << dir;
  }
}

// Where fewer worker threads can be had than asked for, or none (here the
// address space holds no stack of the size the limit asks), the run goes
// on with those there are, or on the main thread, to the same output.
TEST_F(tree_test, a_run_goes_on_with_the_threads_it_can_have) {
  if (!memory_can_be_limited()) GTEST_SKIP() << "a checker needs the address space";
  const run_result whole = cmp({"--json", "-j", "1"});
  for (const char* limits :
       {"ulimit -s 4194304 && ulimit -v 3145728", "ulimit -s 1048576 && ulimit -v 1572864"}) {
    const run_result r = run({"/bin/sh", "-c", std::string(limits) + " && exec \"$@\"", "sh",
                              tool("graycmp"), "-r", "--json", "-j", "4", "e", "a"},
                             work());
    EXPECT_EQ(r.status, whole.status) << limits << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, whole.out) << limits;
  }
}

// Enough pairs that the workers take them in batches of several (of 18
// with 2 jobs, of 4 with 8) and wait for the printer, a batch's pairs
// printed in order with their reports between them.
TEST_F(tree_test, the_output_is_the_same_whatever_the_number_of_jobs) {
  for (int i = 0; i < 300; ++i) {
    const bytes image = pgm(8, 8, 255, noise(8, 8, i));
    add("e", "many/" + std::to_string(i) + ".pgm", image);
    add("a", "many/" + std::to_string(i) + ".pgm",
        i % 3 == 0 ? pgm(8, 8, 255, noise(8, 8, 99)) : image);
  }
  for (const char* mode : {"--json", "--github"}) {
    const run_result one = cmp({mode, "-j", "1"});
    for (const char* jobs : {"2", "8", "300"}) {
      const run_result many = cmp({mode, "-j", jobs});
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.out, one.out) << mode << ", " << jobs << " jobs";
    }
  }
  // Large pairs first, after which the default jobs go on with half the
  // workers.
  for (int i = 0; i < 3; ++i) {
    const bytes image = pgm(1024, 1024, 255, noise(1024, 1024, i));
    add("e", "large/" + std::to_string(i) + ".pgm", image);
    add("a", "large/" + std::to_string(i) + ".pgm",
        i == 1 ? pgm(1024, 1024, 255, noise(1024, 1024, 9)) : image);
  }
  const run_result one = cmp({"--json", "-j", "1"});
  const run_result chosen = cmp({"--json"});
  EXPECT_EQ(chosen.status, one.status);
  EXPECT_EQ(chosen.out, one.out) << "the default jobs";
}

// By default a worker starts only once the walk has listed pairs for it,
// and once the walk is over only while pairs wait: trees of fewer pairs
// than one worker's share, of a share and a few more in one folder, and of
// many folders listed while the first workers run, each whole and in
// order, alone and as shards, and never waiting for pairs the walk will
// not list (each run is cut short after 30 seconds).
TEST_F(tree_test, workers_started_as_the_walk_lists_pairs_print_every_pair_in_order) {
  struct tree_case {
    const char* name;
    int folders, pairs;  // pairs a folder
  };
  for (const tree_case c :
       {tree_case{"few", 1, 5}, tree_case{"a share and more", 1, 131}, tree_case{"many", 9, 90}}) {
    fs::remove_all(work() / "e");
    fs::remove_all(work() / "a");
    for (int f = 0; f < c.folders; ++f)
      for (int i = 0; i < c.pairs; ++i) {
        const std::string name = "f" + std::to_string(f) + "/" + std::to_string(i) + ".pgm";
        const bytes image = pgm(4, 4, 255, noise(4, 4, f * 1000 + i));
        add("e", name, image);
        add("a", name, (f + i) % 4 == 0 ? pgm(4, 4, 255, noise(4, 4, 7)) : image);
      }
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {"--json"}, {"--github"}, {"--json", "--shard", "2/3"}}) {
      std::vector<std::string> alone = {"timeout", "30", tool("graycmp"), "-r", "-j", "1"};
      alone.insert(alone.end(), mode.begin(), mode.end());
      alone.insert(alone.end(), {"e", "a"});
      std::vector<std::string> chosen = alone;
      chosen.erase(chosen.begin() + 4, chosen.begin() + 6);  // the default jobs
      const run_result one = run(alone, work());
      const run_result r = run(chosen, work());
      EXPECT_EQ(one.status, 1) << c.name << ", " << mode[0];
      EXPECT_EQ(r.status, one.status) << c.name << ", " << mode[0] << ": " << r.err;
      EXPECT_EQ(r.out, one.out) << c.name << ", " << mode.size() << " " << mode[0];
    }
  }
}

// One worker reads its files one after another, each read taking the
// last file's header length and size as its guess: a pair whose header,
// size, sample width or format differs from the one before, or whose file
// is cut short or runs on past its raster, must come out as the pair
// compared alone does.
TEST_F(tree_test, each_pair_reads_as_alone_whatever_the_file_before_it) {
  auto changed = [](bytes samples, std::size_t at) {
    samples[at] = static_cast<char>(samples[at] ^ 0x11);
    return samples;
  };
  const bytes n88 = noise(8, 8, 1), n53 = noise(5, 3, 2), n4030 = noise(40, 30, 3);
  bytes wide = noise(8, 16, 4);  // 8 x 8 samples of two bytes, below 1000
  for (std::size_t i = 0; i < wide.size(); i += 2) wide[i] = static_cast<char>(wide[i] & 1);
  const std::vector<std::uint16_t> png_e = noise_samples(64, 8, 5);
  std::vector<std::uint16_t> png_a = png_e;
  png_a[9] ^= 0x40;
  struct pair_case {
    const char* name;
    bytes expected, actual;
  };
  const std::vector<pair_case> cases = {
      {"01.pgm", pgm(8, 8, 255, n88), pgm(8, 8, 255, n88)},
      {"02.pgm", pgm(8, 8, 255, n88, "a longer header"),
       pgm(8, 8, 255, changed(n88, 63), "a longer header")},
      {"03.pgm", pgm(8, 8, 255, n88, "a longer header"),
       pgm(8, 8, 255, changed(n88, 0), "a longer header")},
      {"04.pgm", pgm(5, 3, 255, n53), pgm(5, 3, 255, changed(n53, 7))},
      {"05.pgm", pgm(8, 8, 1000, wide), pgm(8, 8, 1000, changed(wide, 21))},
      {"06.png", encode_png({8, 8, 8}, png_e), encode_png({8, 8, 8}, png_a)},
      {"07.pgm", pgm(8, 8, 255, n88), pgm(8, 8, 255, changed(n88, 5)) + "after the raster"},
      {"08.pgm", pgm(8, 8, 255, n88), pgm(8, 8, 255, n88).substr(0, 8 * 8 + 10)},
      {"09.pgm", "P5 8\n8 255\n" + n88, pgm(8, 8, 255, changed(n88, 30))},
      {"10.pgm", pgm(40, 30, 255, n4030), pgm(40, 30, 255, changed(n4030, 1199))},
      {"11.pgm", pgm(40, 30, 255, n4030), pgm(40, 30, 255, changed(n4030, 600))},
  };
  for (const pair_case& c : cases) {
    add("e", std::string("seq/") + c.name, c.expected);
    add("a", std::string("seq/") + c.name, c.actual);
  }
  const std::vector<std::string> lines =
      lines_of(run_tool("graycmp", {"-r", "--json", "-j", "1", "--ssim", "e/seq", "a/seq"}).out);
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = cases[i].name;
    const std::string path = "{\"path\":\"" + name + "\",";
    ASSERT_EQ(lines[i].rfind(path, 0), 0u) << lines[i];
    const run_result alone =
        run_tool("graycmp", {"--json", "--ssim", "e/seq/" + name, "a/seq/" + name});
    if (name == "08.pgm") {
      EXPECT_EQ(alone.err, "Truncated image data: a/seq/08.pgm\n");
      EXPECT_NE(lines[i].find("\"error\":\"Truncated image data: a/seq/08.pgm\""),
                std::string::npos)
          << lines[i];
    } else {
      EXPECT_EQ("{" + lines[i].substr(path.size()) + "\n", alone.out) << name;
    }
  }
}

// A worker looks each file up from the folder of its last pair where the
// pair is in the same folder: files of the same name in folders one after
// another (names that begin alike, a folder inside the one before, a file
// at the top between them) must each be read from their own folder.
TEST_F(tree_test, each_pair_is_read_from_its_own_folder_whatever_the_folder_before_it) {
  const std::vector<std::string> folders = {"d", "d/e", "d/e/f", "d2", "", "dd", "e", "e/d"};
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < folders.size(); ++k) {
    for (const char* name : {"x.pgm", "y.pgm"}) {
      const std::string path = "in/" + (folders[k].empty() ? "" : folders[k] + "/") + name;
      const bytes image = pgm(4, 4, 255, noise(4, 4, static_cast<int>(k)));
      add("e", path, image);
      // Each folder's x fails, with a count of its own.
      bytes changed = image;
      for (std::size_t i = 0; i <= k; ++i) changed[changed.size() - 1 - i] ^= 0x40;
      add("a", path, name[0] == 'x' ? changed : image);
      paths.push_back(path.substr(3));
    }
  }
  std::sort(paths.begin(), paths.end());
  for (const char* jobs : {"1", "3"}) {
    const std::vector<std::string> lines =
        lines_of(run_tool("graycmp", {"-r", "--json", "-j", jobs, "e/in", "a/in"}).out);
    ASSERT_EQ(lines.size(), paths.size() + 1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string head = "{\"path\":\"" + paths[i] + "\",";
      ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
      const run_result alone =
          run_tool("graycmp", {"--json", "e/in/" + paths[i], "a/in/" + paths[i]});
      EXPECT_EQ("{" + lines[i].substr(head.size()) + "\n", alone.out) << paths[i] << ", " << jobs;
    }
  }
}

// Every pair line ends with the SSIM and its bound, whatever its verdict:
// a number where the windows fit, null elsewhere. A pair below the bound
// fails by it and its text line says so.
TEST_F(tree_test, every_pair_line_ends_with_the_ssim_and_its_bound) {
  add_ssim_pairs();
  std::vector<std::string> lines = lines_of(cmp({"--json", "--min-ssim=0.5"}).out);
  ASSERT_EQ(lines.size(), 14u);
  lines.pop_back();  // the summary
  for (const std::string& line : lines) {
    const std::size_t at = line.find(",\"ssim\":");
    ASSERT_NE(at, std::string::npos) << line;
    // The window's and the clusters' keys after them (isolated a figure
    // of a pair compared only).
    std::string ends = line.substr(at);
    const std::size_t sifting = ends.find(",\"radius\":");
    ASSERT_NE(sifting, std::string::npos) << line;
    const std::string figure = line.find("\"compared\":null") != std::string::npos ? "null" : "0";
    EXPECT_EQ(ends.substr(sifting),
              ",\"radius\":0,\"min_cluster\":1,\"isolated\":" + figure +
                  ",\"clusters\":null,\"regions\":null,"
                  "\"mean_radius\":0,\"contrast\":0,\"tolerance_scaled\":false}")
        << line;
    ends = ends.substr(0, sifting) + "}";
    EXPECT_EQ(ends.substr(ends.find(",\"min_ssim\"")), ",\"min_ssim\":0.5}") << line;
    if (line.find("\"big/alike.pgm\"") != std::string::npos)
      EXPECT_EQ(ends, ",\"ssim\":1,\"min_ssim\":0.5}");
    else if (line.find("\"big/unlike.pgm\"") != std::string::npos)
      EXPECT_LT(std::stod(ends.substr(8)), 0.5) << line;  // a number, then the bound
    else
      EXPECT_EQ(ends, ",\"ssim\":null,\"min_ssim\":0.5}") << line;
  }
  const std::string text = cmp({"--min-ssim=0.5", "--max-pixels=144"}).out;
  const std::size_t at = text.find("fail big/unlike.pgm: ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(" below the bound 0.5\n", at), std::string::npos) << text;
}

TEST_F(tree_test, shards_together_give_the_whole_run) {
  const std::vector<std::string> whole = lines_of(cmp({"--json"}).out);
  std::vector<std::string> joined;
  std::size_t pairs = 0;
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    std::vector<std::string> part = lines_of(cmp({"--json", std::string("--shard=") + shard}).out);
    ASSERT_GT(part.size(), 1u);
    // Shard K starts at the K-th pair of the whole run.
    EXPECT_EQ(part.front(), whole[static_cast<std::size_t>(shard[0] - '1')]) << shard;
    EXPECT_NE(part.back().find(std::string("\"shard\":\"") + shard + "\""), std::string::npos);
    const std::size_t at = part.back().find("\"pairs\":") + 8;
    pairs += std::stoul(part.back().substr(at));
    part.pop_back();
    joined.insert(joined.end(), part.begin(), part.end());
  }
  std::vector<std::string> expected(whole.begin(), whole.end() - 1);
  std::sort(expected.begin(), expected.end());
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(pairs, expected.size());
}

TEST_F(tree_test, progress_shows_only_on_a_terminal_and_never_with_q) {
  REQUIRE_PROGRAM("script");
  EXPECT_EQ(cmp({}).err, "");  // not a terminal: nothing
  const run_result r = shell("script -qec '" + tool("graycmp") + " -r e a' /dev/null", work());
  EXPECT_NE(r.out.find("11/11 pairs, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" pairs/s, 5 failing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << "cleared at the end";
  // -q prints nothing at all, on a terminal too.
  const run_result quiet =
      shell("script -qec '" + tool("graycmp") + " -r -q e a' /dev/null", work());
  EXPECT_EQ(quiet.out, "");
}

// One line a pair: names are escaped as ls -b escapes them; JSON keeps
// them as they are (its own escapes).
TEST_F(tree_test, text_lines_escape_control_characters_in_names) {
  const std::string odd = "odd\n\tname\\\x01\x7f.pgm";
  add("e", odd, pgm(3, 2, 255, "abcdef"));
  add("a", odd, pgm(3, 2, 255, "abcdeg"));
  add("e", "gone\r.pgm", pgm(3, 2, 255, "abcdef"));
  add("e", "bad\n/in.pgm", "P5\n3 2\n255\na");
  add("a", "bad\n/in.pgm", "P5\n3 2\n255\na");
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  const run_result r = cmp({});
  EXPECT_EQ(r.out,
            "trouble bad\\n/in.pgm: Truncated image data: e/bad\\n/in.pgm\n"
            "missing gone\\r.pgm\n"  // bytewise: CR before "."
            "missing gone.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "extra new.pgm\n"
            "fail odd\\n\\tname\\\\\\001\\177.pgm: 1 of 6 samples differ (ratio "
            "0.16666666666666667), largest difference 1, within 1x1 at 2,1\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "13 pairs: 6 passed, 3 failed, 2 missing, 1 extra, 1 trouble\n");
  const run_result json = cmp({"--json"});
  EXPECT_NE(json.out.find("{\"path\":\"odd\\n\\tname\\\\\\u0001\\u007f.pgm\","), std::string::npos)
      << json.out;
}

TEST_F(tree_test, bad_tree_arguments_are_trouble) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-r", "e"}, "graycmp: two folders expected, EXPECTED_DIR and ACTUAL_DIR\n"},
      {{"-r", "e", "missing"}, "Not a folder: missing\n"},
      {{"-r", "-o", "x.pgm", "e", "a"}, "graycmp: -o is for one pair; a tree takes --diff-dir\n"},
      {{"-j", "2", "e/pass.pgm", "a/pass.pgm"},
       "graycmp: --jobs, --shard, --diff-dir, --only and --only-from go with -r\n"},
      {{"--only=pass.pgm", "e/pass.pgm", "a/pass.pgm"},
       "graycmp: --jobs, --shard, --diff-dir, --only and --only-from go with -r\n"},
      {{"-r", "--only=../e/pass.pgm", "e", "a"},
       "graycmp: invalid --only value '../e/pass.pgm' (a path inside the trees, without '..')\n"},
      {{"-r", "--only=/pass.pgm", "e", "a"},
       "graycmp: invalid --only value '/pass.pgm' (a path inside the trees, without '..')\n"},
      {{"-r", "--only=./", "e", "a"},
       "graycmp: invalid --only value './' (a path inside the trees, without '..')\n"},
      {{"-r", "--only-from=-", "-m", "-", "e", "a"},
       "graycmp: only one input may be standard input\n"},
      {{"-r", "--only-from=absent.txt", "e", "a"},
       "Unable to open file (No such file or directory): absent.txt\n"},
      {{"-r", "--update=some", "e", "a"},
       "graycmp: invalid --update value 'some' (new, failed or all)\n"},
      {{"--update=failed", "-", "a/pass.pgm"},
       "graycmp: --update replaces EXPECTED by ACTUAL: neither may be standard input\n"},
      {{"-r", "--report=", "e", "a"}, "graycmp: invalid --report value ''\n"},
      {{"--merge", "--update=all", "x.jsonl"},
       "graycmp: --merge takes only --json, -q, --junit, --github, --summary and --report\n"},
      {{"--merge", "--only=p.pgm", "x.jsonl"},
       "graycmp: --merge takes only --json, -q, --junit, --github, --summary and --report\n"},
      {{"-r", "--shard=0/3", "e", "a"},
       "graycmp: invalid --shard value '0/3' (K/N, 1 <= K <= N)\n"},
      {{"-r", "--shard=4/3", "e", "a"},
       "graycmp: invalid --shard value '4/3' (K/N, 1 <= K <= N)\n"},
      {{"-r", "--shard=3", "e", "a"}, "graycmp: invalid --shard value '3' (K/N, 1 <= K <= N)\n"},
      {{"-r", "-j", "0", "e", "a"}, "graycmp: invalid --jobs value '0' (1 to 1024)\n"},
      {{"-r", "-j", "1025", "e", "a"}, "graycmp: invalid --jobs value '1025' (1 to 1024)\n"},
      {{"-r", "--shard=a/b", "e", "a"},
       "graycmp: invalid --shard value 'a/b' (K/N, 1 <= K <= N)\n"},
      {{"-r", "--shard=1/x", "e", "a"},
       "graycmp: invalid --shard value '1/x' (K/N, 1 <= K <= N)\n"},
      {{"-r", "--shard=1/3/3", "e", "a"},
       "graycmp: invalid --shard value '1/3/3' (K/N, 1 <= K <= N)\n"},
      {{"-r", "--diff-dir=", "e", "a"}, "graycmp: invalid --diff-dir value ''\n"},
      {{"-r", "-m", "", "e", "a"}, "graycmp: invalid --mask value ''\n"},
  };
  for (const auto& c : cases) {
    const run_result r = run_tool("graycmp", c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    std::string err = c.err;
    if (err.rfind("graycmp: ", 0) == 0) err += "Try 'graycmp --help' for more information.\n";
    EXPECT_EQ(r.err, err);
  }
}

}  // namespace
