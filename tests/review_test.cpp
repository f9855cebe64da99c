// Reviewing and accepting a run, as processes: --update of baselines in a
// tree and for one pair (whole or not at all, with the old permission
// bits, never a missing or troubled pair's), the JSON and text that say
// so, the exit status; --only and --only-from; and the report folder,
// which appears whole or not at all and replaces only an old report.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "image.h"
#include "png_support.h"
#include "support.h"

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A pair that passes, and one of every other kind.
class review_scratch : public tree_scratch {
 protected:
  void SetUp() override {
    tree_scratch::SetUp();
    add("e", "pass.pgm", same);
    add("a", "pass.pgm", same);
    add_every_kind();
  }
};

class update_test : public review_scratch {};

TEST_F(update_test, failed_replaces_each_failing_baseline_and_nothing_else) {
  fs::permissions(work() / "e" / "nested" / "fail.pgm", fs::perms(0640));
  const bytes size_actual = get("a/size.pgm");
  const run_result r = cmp({"--update=failed"});
  EXPECT_EQ(r.status, 2);  // the pair in trouble stays so
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "trouble cut.pgm: Truncated image data: e/cut.pgm\n"
            "missing gone.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "updated nested/fail.pgm\n"
            "extra new.pgm\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "updated size.pgm\n"
            "6 pairs: 1 passed, 2 failed, 1 missing, 1 extra, 1 trouble, 2 updated\n");
  EXPECT_TRUE(same_bytes(get("e/nested/fail.pgm"), other));
  EXPECT_EQ(mode_of(work() / "e" / "nested" / "fail.pgm"), 0640u);
  EXPECT_TRUE(same_bytes(get("e/size.pgm"), size_actual));
  EXPECT_TRUE(same_bytes(get("e/cut.pgm"), "P5\n3 2\n255\nab")) << "trouble is never touched";
  EXPECT_TRUE(same_bytes(get("e/gone.pgm"), same)) << "a missing pair is never deleted";
  EXPECT_FALSE(fs::exists(work() / "e" / "new.pgm")) << "failed is not new";
  EXPECT_EQ(names_in(work() / "e"),
            (std::vector<std::string>{"cut.pgm", "gone.pgm", "nested", "pass.pgm", "size.pgm"}));
  // Updated pairs count as passed: without the trouble, the missing and
  // extra pairs still fail the run; without them it passes.
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  fs::remove(work() / "a" / "new.pgm");
  add("a", "nested/fail.pgm", pgm(3, 2, 255, "abcdez"));
  EXPECT_EQ(cmp({"--update=failed", "-q"}).status, 1);
  fs::remove(work() / "e" / "gone.pgm");
  add("a", "nested/fail.pgm", same);
  EXPECT_EQ(cmp({"-q"}).status, 1);
  EXPECT_EQ(cmp({"--update=failed", "-q"}).status, 0);
  EXPECT_EQ(cmp({}).out, "3 pairs: 3 passed, 0 failed, 0 missing, 0 extra, 0 trouble\n");
}

TEST_F(update_test, new_copies_extra_images_into_the_expected_tree_making_folders) {
  add("a", "deep/er/new.pgm", other);
  add("a", "deep/junk.pgm", "not an image");
  const run_result r = cmp({"--update=new"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "trouble cut.pgm: Truncated image data: e/cut.pgm\n"
            "extra deep/er/new.pgm\n"
            "updated deep/er/new.pgm\n"
            "trouble deep/junk.pgm: Not a PGM (P5) or PNG file: a/deep/junk.pgm\n"
            "missing gone.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "extra new.pgm\n"
            "updated new.pgm\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "8 pairs: 1 passed, 2 failed, 1 missing, 2 extra, 2 trouble, 2 updated\n");
  EXPECT_TRUE(same_bytes(get("e/deep/er/new.pgm"), other));
  EXPECT_TRUE(same_bytes(get("e/new.pgm"), same));
  EXPECT_FALSE(fs::exists(work() / "e" / "deep" / "junk.pgm")) << "what is no image is no baseline";
  EXPECT_TRUE(same_bytes(get("e/nested/fail.pgm"), same)) << "new is not failed";
  EXPECT_EQ(
      mode_of(work() / "e" / "new.pgm"), 0666u & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

TEST_F(update_test, json_says_of_each_pair_whether_it_was_updated_after_every_other_key) {
  REQUIRE_PROGRAM("python3");
  const run_result plain = cmp({"--json"});
  const run_result r = cmp({"--json", "--update=all"});
  EXPECT_EQ(r.status, 2);
  put("plain.jsonl", plain.out);
  put("updated.jsonl", r.out);
  // Each line is the line of a run without --update, and one key more.
  const run_result parsed = shell(
      "python3 -c 'import json\n"
      "for p, u in zip(open(\"plain.jsonl\"), open(\"updated.jsonl\")):\n"
      "    p, u = json.loads(p), json.loads(u)\n"
      "    s = u.get(\"summary\", u)\n"
      "    assert list(s)[:-1] == list(p.get(\"summary\", p)), (p, u)\n"
      "    print(u.get(\"path\"), list(s)[-1], s[\"updated\"])'",
      work());
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out,
            "cut.pgm updated False\n"
            "gone.pgm updated False\n"
            "nested/fail.pgm updated True\n"
            "new.pgm updated True\n"
            "pass.pgm updated False\n"
            "size.pgm updated True\n"
            "None updated 3\n");
  EXPECT_EQ(cmp({"--json", "--update=all"}).status, 2) << "only the trouble is left";
}

// One pair: ACTUAL replaces EXPECTED when it fails, or becomes it when
// there is none yet; never standard input.
TEST_F(update_test, one_pair_is_replaced_or_made) {
  put("golden.pgm", same);
  fs::permissions(work() / "golden.pgm", fs::perms(0600));
  put("shot.pgm", other);
  const run_result failed = run_tool("graycmp", {"--update=failed", "golden.pgm", "shot.pgm"});
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out,
            "golden.pgm shot.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\nupdated golden.pgm\n");
  EXPECT_TRUE(same_bytes(get("golden.pgm"), other));
  EXPECT_EQ(mode_of(work() / "golden.pgm"), 0600u);
  const run_result again =
      run_tool("graycmp", {"--update=failed", "--json", "golden.pgm", "shot.pgm"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("\"verdict\":\"pass\""), std::string::npos);
  EXPECT_EQ(again.out.substr(again.out.size() - 18), ",\"updated\":false}\n");

  EXPECT_EQ(run_tool("graycmp", {"--update=failed", "first.pgm", "shot.pgm"}).err,
            "Unable to open file (No such file or directory): first.pgm\n");
  const run_result made = run_tool("graycmp", {"--update=new", "--json", "first.pgm", "shot.pgm"});
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(
      made.out.rfind(
          "{\"schema\":1,\"expected\":\"first.pgm\",\"actual\":\"shot.pgm\",\"verdict\":\"extra\",",
          0),
      0u)
      << made.out;
  EXPECT_EQ(made.out.substr(made.out.size() - 17), ",\"updated\":true}\n");
  EXPECT_TRUE(same_bytes(get("first.pgm"), other));
  put("junk.pgm", "no image");
  EXPECT_EQ(run_tool("graycmp", {"--update=all", "second.pgm", "junk.pgm"}).status, 2);
  EXPECT_FALSE(fs::exists(work() / "second.pgm"));
}

// A baseline that may not be replaced is the pair's trouble, and stays as
// it was; the other pairs are updated all the same.
TEST_F(update_test, a_baseline_that_cannot_be_replaced_is_trouble_and_stays_whole) {
  if (::geteuid() == 0) REQUIRE_PROGRAM("setpriv");
  add("e", "locked/fail.pgm", same);
  add("a", "locked/fail.pgm", other);
  fs::permissions(work() / "e", fs::perms(0777));
  fs::permissions(work() / "e" / "nested", fs::perms(0777));
  fs::permissions(work() / "e" / "nested" / "fail.pgm", fs::perms(0666));
  fs::permissions(work() / "e" / "locked", fs::perms(0555));
  const run_result r = run_tool_unprivileged(
      "graycmp",
      {"-r", "--update=all", "--only=locked", "--only=nested", "--only=new.pgm", "e", "a"});
  fs::permissions(work() / "e" / "locked", fs::perms(0755));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "trouble locked/fail.pgm: Unable to open file: e/locked/fail.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "updated nested/fail.pgm\n"
            "extra new.pgm\n"
            "updated new.pgm\n"
            "3 pairs: 0 passed, 1 failed, 0 missing, 1 extra, 1 trouble, 2 updated\n");
  EXPECT_TRUE(same_bytes(get("e/locked/fail.pgm"), same));
  EXPECT_EQ(names_in(work() / "e" / "locked"), std::vector<std::string>{"fail.pgm"});
}

// Shards that update their pairs merge into what one run that updates
// prints, text or JSON, with its status.
TEST_F(update_test, shards_that_update_merge_into_the_whole_run) {
  fs::remove(work() / "e" / "cut.pgm");
  fs::remove(work() / "a" / "cut.pgm");
  fs::remove(work() / "e" / "gone.pgm");
  fs::create_directories(work() / "whole");
  fs::copy(work() / "e", work() / "whole" / "e", fs::copy_options::recursive);
  fs::copy(work() / "a", work() / "whole" / "a", fs::copy_options::recursive);
  const run_result whole =
      run({tool("graycmp"), "-r", "--json", "--update=all", "e", "a"}, work() / "whole");
  for (const char* k : {"1", "2"})
    put(std::string("shard") + k,
        cmp({"--json", "--update=all", std::string("--shard=") + k + "/2"}).out);
  const run_result merged = run_tool("graycmp", {"--merge", "--json", "shard1", "shard2"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, whole.out);
  const run_result text = run_tool("graycmp", {"--merge", "shard1", "shard2"});
  EXPECT_EQ(text.out,
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "updated nested/fail.pgm\n"
            "extra new.pgm\n"
            "updated new.pgm\n"
            "fail size.pgm: sizes differ: 3x2 and 2x3\n"
            "updated size.pgm\n"
            "4 pairs: 1 passed, 2 failed, 0 missing, 1 extra, 0 trouble, 3 updated\n");
  // A shard that updated and one that did not are not of one run.
  put("shard2", cmp({"--json", "--shard=2/2"}).out);
  EXPECT_EQ(run_tool("graycmp", {"--merge", "shard1", "shard2"}).err,
            "Shard with other settings than shard1's: shard2\n");
}

class only_test : public tree_scratch {
 protected:
  void SetUp() override {
    tree_scratch::SetUp();
    for (const char* name : {"pass.pgm", "menus/main.pgm", "menus/sub/deep.pgm", "menus.pgm"}) {
      add("e", name, same);
      add("a", name, same);
    }
    add_every_kind();
  }
};

TEST_F(only_test, paths_and_folders_choose_the_pairs_and_one_in_neither_tree_is_trouble) {
  const run_result r =
      cmp({"--only=menus", "--only=./gone.pgm", "--only=nowhere.pgm", "--only=nested//fail.pgm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "missing gone.pgm\n"
            "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
            "difference 1, within 1x1 at 2,1\n"
            "trouble nowhere.pgm: Not in either tree\n"
            "5 pairs: 2 passed, 1 failed, 1 missing, 0 extra, 1 trouble\n");
  EXPECT_EQ(cmp({"--only=menus/main.pgm", "--only=menus/sub"}).out,
            "2 pairs: 2 passed, 0 failed, 0 missing, 0 extra, 0 trouble\n");
  // With an update, the listed pairs alone are updated.
  EXPECT_EQ(cmp({"--only=new.pgm", "--only=size.pgm", "--update=all", "-q"}).status, 0);
  EXPECT_TRUE(same_bytes(get("e/nested/fail.pgm"), same));
  EXPECT_TRUE(fs::exists(work() / "e" / "new.pgm"));
  EXPECT_EQ(cmp({"--only=size.pgm", "-q"}).status, 0);
}

// The failures of one run, as its JSON Lines or a list of paths, choose
// the pairs of the next: the review loop's "look again at these".
TEST_F(only_test, only_from_takes_a_runs_json_lines_or_a_list_from_a_file_or_a_pipe) {
  REQUIRE_PROGRAM("grep");
  put("run.jsonl", cmp({"--json"}).out);
  const run_result failing = shell("grep '\"verdict\":\"fail\"' run.jsonl > failing.jsonl", work());
  ASSERT_EQ(failing.status, 0);
  const char* const two_failures =
      "fail nested/fail.pgm: 1 of 6 samples differ (ratio 0.16666666666666667), largest "
      "difference 1, within 1x1 at 2,1\n"
      "fail size.pgm: sizes differ: 3x2 and 2x3\n"
      "2 pairs: 0 passed, 2 failed, 0 missing, 0 extra, 0 trouble\n";
  EXPECT_EQ(cmp({"--only-from=failing.jsonl"}).out, two_failures);
  put("list.txt", "size.pgm\n\n./nested/fail.pgm\n");
  EXPECT_EQ(cmp({"--only-from=list.txt"}).out, two_failures);
  const run_result piped = shell(tool("graycmp") + " -r --only-from=- e a < failing.jsonl", work());
  EXPECT_EQ(piped.out, two_failures);
  // Every line of a whole run, its summary left out.
  EXPECT_EQ(lines_of(cmp({"--only-from=run.jsonl"}).out).back(),
            "9 pairs: 4 passed, 2 failed, 1 missing, 1 extra, 1 trouble");
  put("bad.txt", "size.pgm\n../e/size.pgm\n");
  const run_result bad = cmp({"--only-from=bad.txt"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Not a relative path (line 2): bad.txt\n");
}

// The hidden folders beside the report folder review, as graycmp names
// them.
const std::regex hidden_folder_name(R"(\.review\.graycmp-report\.[A-Za-z0-9]{6})");

class report_test : public review_scratch {
 protected:
  void TearDown() override {
    settle();
    review_scratch::TearDown();
  }
  // The hidden folders beside work()/review.
  std::vector<std::string> hidden() const {
    std::vector<std::string> found;
    if (!fs::exists(work())) return found;
    for (const std::string& name : names_in(work()))
      if (std::regex_match(name, hidden_folder_name)) found.push_back(name);
    return found;
  }
  // Waits until the old reports that runs have replaced are removed (each
  // in a process of its own, after its run has ended), so that nothing but
  // kept is left beside the reports; at most a minute.
  void settle(const std::vector<std::string>& kept = {}) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (hidden() != kept && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The page's pairs: each article's class and path, in order.
  std::vector<std::string> articles(const std::string& dir) const {
    std::vector<std::string> found;
    const bytes page = get(dir + "/index.html");
    const std::string mark = "<article class=\"pair ";
    for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
      const std::size_t kind_end = page.find('"', at + mark.size());
      const std::size_t path = page.find("data-path=\"", at) + 11;
      found.push_back(page.substr(at + mark.size(), kind_end - at - mark.size()) + " " +
                      page.substr(path, page.find('"', path) - path));
    }
    return found;
  }
};

TEST_F(report_test, the_report_lists_what_does_not_pass_and_replaces_an_old_one_whole) {
  const mode_t umask_before = ::umask(077);
  const run_result r = cmp({"--report=review"});
  ::umask(umask_before);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(work() / "review"), 0700u) << "a new folder's mode, as the umask makes it";
  EXPECT_EQ(r.out, cmp({}).out) << "the lines are those of a run without a report";
  EXPECT_EQ(articles("review"),
            (std::vector<std::string>{"fail nested/fail.pgm", "fail size.pgm", "missing gone.pgm",
                                      "extra new.pgm", "trouble cut.pgm"}));
  EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "review"}));
  const bytes page = get("review/index.html");
  for (const char* text : {"<td id=\"count-passed\">1</td>", "<td id=\"count-failed\">2</td>",
                           "graycmp -r --update=failed --only=size.pgm -- e a",
                           "graycmp -r --update=new --only=new.pgm -- e a", "rm -- e/gone.pgm",
                           "Truncated image data: e/cut.pgm", "no actual image: a/gone.pgm",
                           "no expected image: e/new.pgm"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_EQ(page.find("pass.pgm"), std::string::npos) << "passing pairs are counted, not listed";
  for (const char* scheme : {"http:", "https:", "//fonts", "@import"})
    EXPECT_EQ(page.find(scheme), std::string::npos) << "nothing is fetched from anywhere";

  // The next run's report takes the old one's place whole: nothing of it
  // is left, also not its images (there are fewer pairs to show).
  fs::permissions(work() / "review", fs::perms(0750));
  add("a", "size.pgm", same);
  fs::remove(work() / "e" / "cut.pgm");
  EXPECT_EQ(cmp({"--report=review", "--update=all", "-q"}).status, 1);
  settle();
  EXPECT_EQ(articles("review"),
            (std::vector<std::string>{"fail nested/fail.pgm", "missing gone.pgm", "extra cut.pgm",
                                      "extra new.pgm"}));
  // What is there is what the new report lists, and nothing else.
  std::vector<std::string> there = {"graycmp-report.txt"};
  for (const auto& entry : fs::recursive_directory_iterator(work() / "review"))
    there.push_back(entry.path().lexically_relative(work() / "review").string() +
                    (entry.is_directory() ? "/" : ""));
  std::vector<std::string> listed = lines_of(get("review/graycmp-report.txt"));
  ASSERT_FALSE(listed.empty());
  listed[0] = "graycmp-report.txt";  // for its first line, the heading
  std::sort(there.begin(), there.end());
  there.erase(std::unique(there.begin(), there.end()), there.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(there, listed);
  EXPECT_EQ(mode_of(work() / "review"), 0750u);
  EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "review"}));
  EXPECT_NE(get("review/index.html").find("<span class=\"updated\">updated</span>"),
            std::string::npos);
}

// The page's commands repeat every option that makes a verdict, in both
// modes, the window's and the clusters' too.
TEST_F(report_test, the_commands_repeat_the_options_of_the_verdicts) {
  const std::vector<std::string> settings = {"-t", "1", "--radius=1", "--min-cluster=2",
                                             "--report=review"};
  std::vector<std::string> pair = settings;
  pair.insert(pair.end(), {"e/nested/fail.pgm", "a/nested/fail.pgm"});
  for (const bool tree : {true, false}) {
    const run_result r = tree ? cmp(settings) : run_tool("graycmp", pair);
    EXPECT_EQ(r.err, "") << tree;
    const bytes page = get("review/index.html");
    EXPECT_NE(page.find(" -t 1 --radius=1 --min-cluster=2 "), std::string::npos) << tree;
  }
}

// A report lists what it wrote; the next report removes that and nothing
// else, and refuses a folder that holds anything it does not list, before
// anything is compared.
TEST_F(report_test, a_report_that_holds_anything_it_did_not_write_is_never_replaced) {
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  const fs::path r = work() / "review";
  const bytes list = get("review/graycmp-report.txt");
  const fs::path images = r / "images" / names_in(r / "images")[0];
  const struct {
    const char* name;
    std::function<void()> add, undo;
  } cases[] = {
      {"a note beside the page", [&] { write_file(r / "NOTES.txt", "mine"); },
       [&] { fs::remove(r / "NOTES.txt"); }},
      {"a file deep in a folder of one's own",
       [&] {
         fs::create_directories(r / "mine" / "deep");
         write_file(r / "mine" / "deep" / "keep.txt", "mine");
       },
       [&] { fs::remove_all(r / "mine"); }},
      {"a file among the images", [&] { write_file(images / "999-expected.png", "x"); },
       [&] { fs::remove(images / "999-expected.png"); }},
      {"a folder where a listed file was",
       [&] {
         fs::remove(r / "index.html");
         fs::create_directories(r / "index.html" / "inside");
       },
       [&] {
         fs::remove_all(r / "index.html");
         write_file(r / "index.html", "old page");
       }},
      {"a link where a listed folder was",
       [&] {
         fs::rename(images, work() / "moved");
         fs::create_directory_symlink("../../e", images);
       },
       [&] {
         fs::remove(images);
         fs::rename(work() / "moved", images);
       }},
      {"a list that names what another report could not have made",
       [&] {
         write_file(r / "graycmp-report.txt", list + "NOTES.txt\n");
         write_file(r / "NOTES.txt", "mine");
       },
       [&] {
         write_file(r / "graycmp-report.txt", list);
         fs::remove(r / "NOTES.txt");
       }},
  };
  for (const auto& c : cases) {
    c.add();
    const std::vector<std::string> before = names_in(work());
    const run_result refused = cmp({"--report=review"});
    EXPECT_EQ(refused.status, 2) << c.name;
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(refused.err, "Report folder holds files that graycmp did not write: review\n")
        << c.name;
    EXPECT_EQ(names_in(work()), before) << c.name;
    c.undo();
  }
  // Its own files alone, the folder is replaced.
  EXPECT_EQ(cmp({"--report=review", "-q"}).status, 2);
  EXPECT_EQ(names_in(r), (std::vector<std::string>{"graycmp-report.txt", "images", "index.html"}));
  // A report of an older graycmp lists nothing: it is not replaced.
  fs::remove(r / "graycmp-report.txt");
  EXPECT_EQ(cmp({"--report=review"}).err,
            "Folder is neither empty nor a report of graycmp: review\n");
}

TEST_F(report_test, what_is_not_a_report_is_never_replaced_and_stops_the_run_first) {
  add("m", "mask.pgm", pgm(3, 2, 255, "\1\1\1\1\1\1"));
  add("notes", "todo.txt", "keep me");
  write_file(work() / "file", "keep me");
  fs::create_directories(work() / "empty");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--report=notes"}, "Folder is neither empty nor a report of graycmp: notes\n"},
      {{"--report=file"}, "Not a folder: file\n"},
      {{"--report=notes/."}, "Not a folder that can be replaced whole: notes/.\n"},
      {{"--report=e"}, "Output folder is, holds or lies inside an input tree: e\n"},
      {{"--report=a/review"}, "Output folder is, holds or lies inside an input tree: a/review\n"},
      {{"--report=m", "-m", "m/mask.pgm"},
       "Report folder holds a file that the run reads or writes: m\n"},
      {{"--report=empty", "--junit=empty/junit.xml"},
       "Report folder holds a file that the run reads or writes: empty\n"},
  };
  const std::vector<std::string> before = names_in(work());
  for (const auto& c : cases) {
    const run_result r = cmp(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names_in(work()), before) << c.err;
  }
  EXPECT_EQ(get("notes/todo.txt"), "keep me");
  // An empty folder takes a report, and is no old report to keep.
  const run_result into_empty = cmp({"--report=empty", "-q"});
  EXPECT_EQ(into_empty.status, 2);
  EXPECT_EQ(into_empty.err, "");
  EXPECT_TRUE(fs::exists(work() / "empty" / "index.html"));
  EXPECT_EQ(names_in(work()), before) << "nothing is left beside it";
  // A folder whose name is as long as a name may be: its hidden twin
  // takes what fits of it, made and then replaced.
  const std::string longest(255, 'L');
  for (int run = 0; run < 2; ++run) {
    const run_result r = cmp({"--report=" + longest, "-q"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(work() / longest / "index.html"));
  }
  // One pair has its report too.
  const run_result one = run_tool("graycmp", {"--report=one", "e/size.pgm", "a/size.pgm"});
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(get("one/index.html").find("graycmp --update=failed -- e/size.pgm a/size.pgm"),
            std::string::npos);
  // A file read as a stream cannot be read again: no command that would
  // read it is offered, and the page says why.
  const struct {
    const char* command;
    const char* stream;
  } streams[] = {
      {" --report=streamed e/size.pgm - < a/size.pgm", "-"},
      {" --report=streamed e/size.pgm /dev/stdin < a/size.pgm", "/dev/stdin"},
      {" --report=streamed e/size.pgm <(cat a/size.pgm)", "/dev/fd/"},
      {" --report=streamed -m <(cat m/mask.pgm) e/size.pgm a/size.pgm", "/dev/fd/"},
      {" -r --report=streamed --only-from=<(echo size.pgm) e a", "/dev/fd/"},
  };
  for (const auto& c : streams) {
    REQUIRE_PROGRAM("bash");
    const run_result r = shell("bash -c '" + tool("graycmp") + c.command + "'", work());
    EXPECT_EQ(r.status, 1) << c.command << r.err;
    const bytes page = get("streamed/index.html");
    EXPECT_EQ(page.find("class=\"command\""), std::string::npos) << c.command;
    EXPECT_NE(
        page.find(std::string("No command accepts a pair or runs the check again: ") + c.stream),
        std::string::npos)
        << c.command;
  }
}

// The report is a CI artifact: downloaded and opened elsewhere, with
// neither tree beside it, every link and image of its page is a PNG file
// in it, named relative to the page.
TEST_F(report_test, every_link_and_image_is_a_png_in_the_report_named_relative_to_it) {
  EXPECT_EQ(cmp({"--report=review"}).status, 2);
  const fs::path moved = root() / "downloaded";
  fs::rename(work() / "review", moved);
  fs::remove_all(work());
  const bytes page = read_file(moved / "index.html");
  std::vector<std::string> targets;
  for (const char* attribute : {" href=\"", " src=\""}) {
    const std::string mark = attribute;
    for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
      const std::size_t from = at + mark.size();
      targets.push_back(page.substr(from, page.find('"', from) - from));
    }
  }
  // A failure's three images, its slider's two and a link for each of the
  // three; a failure of size two and two links; the missing and extra
  // pairs' one image and its link.
  EXPECT_EQ(targets.size(), (3u + 2 + 3) + (2 + 2) + 2 + 2) << page;
  for (const std::string& target : targets) {
    EXPECT_EQ(target.find(':'), std::string::npos) << target;
    ASSERT_FALSE(target.empty());
    EXPECT_NE(target[0], '/') << target;
    EXPECT_EQ(target.find(".."), std::string::npos) << target;
    ASSERT_TRUE(fs::is_regular_file(moved / target)) << target;
    EXPECT_EQ(read_file(moved / target).substr(0, 8), "\x89PNG\r\n\x1a\n") << target;
  }
}

// The page's images are 8-bit PNG whatever the pair's samples: two-byte
// samples and small maxvals are scaled to 0 to 255 for display, and the
// files compared stay as they are.
TEST_F(report_test, images_are_8_bit_png_scaled_from_any_maxval) {
  const std::vector<std::uint16_t> wide = {0, 32768, 65535, 1000, 2000, 3000};
  std::vector<std::uint16_t> changed = wide;
  changed[5] = 65535;
  add("e", "wide.pgm", pgm(3, 2, 65535, big_endian(wide)));
  add("a", "wide.pgm", pgm(3, 2, 65535, big_endian(changed)));
  add("e", "low.pgm", pgm(3, 2, 15, std::string("\0\1\5\10\16\17", 6)));
  add("a", "low.pgm", pgm(3, 2, 15, std::string("\0\1\5\10\16\16", 6)));
  const struct {
    const char* name;
    const char* image;
    std::vector<unsigned> samples;
  } cases[] = {
      {"wide.pgm", "expected", {0, 128, 255, 4, 8, 12}},
      {"wide.pgm", "actual", {0, 128, 255, 4, 8, 255}},
      // Overlay: the actual image at a quarter, the difference at maxval.
      {"wide.pgm", "difference", {0, 32, 64, 1, 2, 255}},
      {"low.pgm", "expected", {0, 17, 85, 136, 238, 255}},
      {"low.pgm", "difference", {0, 0, 17, 34, 51, 255}},
  };
  for (const auto& c : cases) {
    const bytes before = get(std::string("e/") + c.name);
    EXPECT_EQ(cmp({"--report=r", std::string("--only=") + c.name, "-q"}).status, 1);
    EXPECT_EQ(get(std::string("e/") + c.name), before);
    gray_image shown;
    const std::string png = work() / "r" / "images" / "0" / (std::string("0-") + c.image + ".png");
    ASSERT_EQ(try_read_image(png, shown).what(), "") << png;
    EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
    EXPECT_EQ(shown.header.maxval, 255) << png;
    std::vector<unsigned> samples;
    for (std::size_t i = 0; i < shown.samples(); ++i) samples.push_back(shown.sample(i));
    EXPECT_EQ(samples, c.samples) << c.name << " " << c.image;
  }
}

// A run stopped by a signal while the report is being made leaves nothing:
// neither the report nor its hidden folder.
TEST_F(report_test, a_run_stopped_before_its_report_is_whole_leaves_nothing) {
  ASSERT_EQ(::mkfifo((work() / "fifo").c_str(), 0600), 0);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const int pid = start({tool("graycmp"), "--report=review", "fifo", "a/pass.pgm"}, work());
    // The hidden folder is made before any input is read, and the FIFO
    // holds the run until the signal comes.
    for (int i = 0; i < 500 && names_in(work()).size() < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(names_in(work()).size(), 4u) << "a hidden folder beside review";
    ::kill(pid, signal);
    const run_result r = reap(pid);
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "fifo"})) << signal;
  }
}

// What comes into the old report's folder while the new report is made is
// found just before the folder would be replaced: the run is trouble, the
// old report stays whole with it, and nothing is left beside it.
TEST_F(report_test, a_file_put_in_the_old_report_meanwhile_keeps_it_from_being_replaced) {
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  const bytes old_page = get("review/index.html");
  const std::vector<std::string> old_listing = names_in(work() / "review");
  ASSERT_EQ(::mkfifo((work() / "fifo").c_str(), 0600), 0);
  const int pid = start({tool("graycmp"), "--report=review", "fifo", "a/pass.pgm"}, work());
  // The hidden folder is made before any input is read, and the FIFO
  // holds the run until the image comes.
  for (int i = 0; i < 500 && names_in(work()).size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(names_in(work()).size(), 5u) << "a hidden folder beside review";
  write_file(work() / "review" / "NOTES.txt", "mine");
  write_file(work() / "fifo", get("e/pass.pgm"));
  const run_result r = reap(pid);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Report folder holds files that graycmp did not write: review\n");
  EXPECT_EQ(get("review/NOTES.txt"), "mine");
  EXPECT_TRUE(same_bytes(get("review/index.html"), old_page));
  std::vector<std::string> listing = old_listing;
  listing.insert(listing.begin(), "NOTES.txt");
  EXPECT_EQ(names_in(work() / "review"), listing);
  EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "fifo", "review"}));
}

// What an earlier run's cleanup left (killed, as the end of a container
// kills every process in it) is removed by the run itself, before it ends:
// a cleanup that never lasts leaves one old report at most, not one more a
// run.
TEST_F(report_test, what_an_earlier_cleanup_left_is_gone_when_the_run_ends) {
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  settle();
  const bytes list = get("review/graycmp-report.txt");
  std::string listed = list.substr(0, list.find('\n') + 1) + "images/\nimages/3/\n";
  const fs::path left = work() / ".review.graycmp-report.Left02";
  fs::create_directories(left / "images" / "3");
  for (int i = 0; i < 3000; ++i) {
    // Sixteen folders of images, each pair's in the folder of its number.
    const std::string name = "images/3/" + std::to_string(3 + 16 * i) + "-actual.png";
    write_file(left / name, "old");
    listed += name + "\n";
  }
  write_file(left / "index.html", "old page");
  write_file(left / "graycmp-report.txt", listed + "index.html\n");
  ::sync();
  for (const char* run : {"a report over the old one", "and again"}) {
    ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2) << run;
    EXPECT_FALSE(fs::exists(left)) << run;
    settle();
    EXPECT_EQ(hidden(), std::vector<std::string>{}) << run;
  }
}

// The old report is removed after the run, by a process of its own, with
// what killed runs and cleanups left beside DIR: of each hidden folder, what
// its list names (without one, what a report makes), the list last. A
// folder that a run holds is left to it; one that holds anything else is
// kept, and named, and the run's status is its comparison's.
TEST_F(report_test, what_runs_left_beside_the_report_is_removed_and_nothing_else) {
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  settle();
  const bytes list = get("review/graycmp-report.txt");
  const std::string head = list.substr(0, list.find('\n') + 1);
  const std::string left = ".review.graycmp-report.Left01";
  const fs::path l = work() / left;
  auto report_in = [&](const fs::path& folder, const std::string& names) {
    add(folder.lexically_relative(work()).string(), "images/3/3-actual.png", "old");
    add(folder.lexically_relative(work()).string(), "index.html", "old page");
    if (!names.empty()) write_file(folder / "graycmp-report.txt", head + names);
  };
  const std::string all = "images/\nimages/3/\nimages/3/3-actual.png\nindex.html\n";
  const struct {
    const char* name;
    std::function<void()> make;
    bool removed;
  } cases[] = {
      {"an old report whose removal was cut short", [&] { report_in(l, all); }, true},
      {"its images gone, the list left",
       [&] {
         fs::create_directories(l / "images" / "3");
         write_file(l / "graycmp-report.txt", head + all);
       },
       true},
      {"a new report's folder, its run killed before its list", [&] { report_in(l, ""); }, true},
      {"an empty folder", [&] { fs::create_directories(l); }, true},
      {"a file of one's own in it",
       [&] {
         report_in(l, all);
         write_file(l / "NOTES.txt", "mine");
       },
       false},
      {"a file of one's own in one without a list",
       [&] {
         report_in(l, "");
         write_file(l / "images" / "3" / "notes.txt", "mine");
       },
       false},
      {"a link in place of a listed file",
       [&] {
         report_in(l, all);
         fs::remove(l / "index.html");
         fs::create_symlink("../e/pass.pgm", l / "index.html");
       },
       false},
      {"a link in place of a listed folder",
       [&] {
         report_in(l, all);
         fs::remove_all(l / "images" / "3");
         fs::create_directory_symlink("../../e", l / "images" / "3");
       },
       false},
      {"a forged list", [&] { report_in(l, all + "../e/pass.pgm\n"); }, false},
  };
  const run_result plain = cmp({"--report=review"});
  settle();
  for (const auto& c : cases) {
    c.make();
    std::map<std::string, bytes> before;
    for (const auto& entry : fs::recursive_directory_iterator(work()))
      if (!entry.is_directory() && !entry.is_symlink())
        before[entry.path().lexically_relative(work()).string()] = read_file(entry.path());
    const run_result r = cmp({"--report=review"});
    EXPECT_EQ(r.status, plain.status) << c.name;
    EXPECT_EQ(r.out, plain.out) << c.name;
    if (c.removed) {
      EXPECT_EQ(r.err, "") << c.name;
      settle();
      EXPECT_EQ(hidden(), std::vector<std::string>{}) << c.name;
    } else {
      EXPECT_EQ(r.err,
                "Old report's folder kept, it holds files graycmp did not write: ./" + left + "\n")
          << c.name;
      settle({left});
      EXPECT_EQ(hidden(), std::vector<std::string>{left}) << c.name;
      for (const auto& [name, content] : before)
        if (name.rfind("review/", 0) != 0) {
          EXPECT_TRUE(fs::exists(work() / name) && read_file(work() / name) == content)
              << c.name << ": " << name;
        }
      fs::remove_all(l);
    }
    EXPECT_EQ(get("e/pass.pgm"), same) << c.name;
  }
  // Beside another folder, or named otherwise, it is none of this report's.
  for (const std::string name :
       {".other.graycmp-report.Left01", ".review.graycmp-report.Left0", ".review.graycmp.Left01"})
    report_in(work() / name, all);
  const std::vector<std::string> others = names_in(work());
  EXPECT_EQ(cmp({"--report=review"}).err, "");
  settle();
  EXPECT_EQ(names_in(work()), others);
}

// A hidden folder that another run holds (a cleanup still going, a run
// making its report there) is left alone, the report put in place all the
// same; once it is let go, the next run removes it. Two runs at once both
// put their report in place, one after the other, and leave one of them
// whole and nothing beside it.
TEST_F(report_test, runs_at_once_and_cleanups_still_going_keep_to_their_own_folders) {
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  settle();
  const bytes list = get("review/graycmp-report.txt");
  const fs::path held = work() / ".review.graycmp-report.Held01";
  add(held.filename().string(), "images/3/3-actual.png", "old");
  write_file(held / "graycmp-report.txt",
             list.substr(0, list.find('\n') + 1) + "images/\nimages/3/\nimages/3/3-actual.png\n");
  {
    const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const run_result r = cmp({"--report=review", "-q"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    settle({held.filename().string()});
    EXPECT_EQ(hidden(), std::vector<std::string>{held.filename().string()});
    EXPECT_EQ(get(held.filename().string() + "/images/3/3-actual.png"), "old");
    ::close(fd);
  }
  EXPECT_EQ(cmp({"--report=review", "-q"}).status, 2);
  settle();
  EXPECT_EQ(hidden(), std::vector<std::string>{});

  const std::vector<std::string> argv = {tool("graycmp"), "-r", "-q", "--report=review", "e", "a"};
  for (int round = 0; round < 16; ++round) {
    const int first = start(argv, work()), second = start(argv, work());
    const run_result one = reap(first), two = reap(second);
    EXPECT_EQ(one.status, 2) << one.err;
    EXPECT_EQ(two.status, 2) << two.err;
    EXPECT_EQ(one.err + two.err, "");
    settle();
    EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "review"})) << round;
    std::vector<std::string> there = {"graycmp-report.txt"};
    for (const auto& entry : fs::recursive_directory_iterator(work() / "review"))
      there.push_back(entry.path().lexically_relative(work() / "review").string() +
                      (entry.is_directory() ? "/" : ""));
    std::vector<std::string> listed = lines_of(get("review/graycmp-report.txt"));
    listed[0] = "graycmp-report.txt";
    std::sort(there.begin(), there.end());
    there.erase(std::unique(there.begin(), there.end()), there.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(there, listed) << round;
  }
}

// Files of the old report that go while a run looks at it (as a cleanup
// empties a report that another run has just swapped aside) are no one's:
// the run puts its report in place and says nothing, however the going and
// the looking fall.
TEST_F(report_test, an_old_reports_files_going_while_it_is_looked_at_are_not_foreign) {
  for (int i = 0; i < 300; ++i) {
    add("e", "many/" + std::to_string(i) + ".pgm", same);
    add("a", "many/" + std::to_string(i) + ".pgm", other);
  }
  const std::vector<std::string> argv = {tool("graycmp"), "-r", "-q", "--report=review", "e", "a"};
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
    const int pid = start(argv, work());
    std::error_code gone;  // the run's own cleanup may remove them first
    fs::remove_all(work() / "review" / "images", gone);
    const run_result r = reap(pid);
    EXPECT_EQ(r.status, 2) << round;
    EXPECT_EQ(r.err, "") << round;
  }
}

// A run that is the first process of a PID namespace (a container's
// command) takes every other process in it along as it ends, a cleanup
// too: it removes the old report itself, and leaves nothing beside DIR.
TEST_F(report_test, the_first_process_of_a_pid_namespace_removes_the_old_report_itself) {
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  const std::vector<std::string> argv = {
      "unshare", "-fp", tool("graycmp"), "-r", "-q", "--report=review", "e", "a"};
  for (int round = 0; round < 3; ++round) {
    const run_result r = reap(start(argv, work()));
    if (round == 0 && r.status != 2 && r.err.find("unshare") != std::string::npos)
      GTEST_SKIP() << "no PID namespace to be had: " << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(hidden(), std::vector<std::string>{}) << round;
  }
  EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "review"}));
}

// A run whose reader has gone (graycmp -r --report=DIR ... | head -1)
// ends as SIGPIPE ends it, or, where its caller ignores SIGPIPE, fails to
// write with status 2: either way the old report stays whole and no hidden
// folder is left beside it, with one worker or many, a tree or a pair.
TEST_F(report_test, a_run_whose_reader_has_gone_leaves_the_old_report_and_nothing_else) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = "many/p" + std::to_string(100 + i) + ".pgm";
    add("e", name, same);
    add("a", name, other);
  }
  ASSERT_EQ(cmp({"--report=review", "-q"}).status, 2);
  bytes old_page = get("review/index.html");
  const std::vector<std::string> old_listing = names_in(work() / "review");
  const std::vector<std::string> before = names_in(work());
  const std::string graycmp = tool("graycmp");
  const std::vector<std::string> runs[] = {
      {graycmp, "-r", "--report=review", "e", "a"},
      {graycmp, "-r", "-j", "1", "--report=review", "e", "a"},
      {graycmp, "-r", "--json", "--report=review", "e", "a"},
      {graycmp, "--report=review", "e/size.pgm", "a/size.pgm"},
  };
  for (const auto& argv : runs) {
    for (const bool ignored : {false, true}) {
      const std::string what = argv[1] + " " + argv[2] + (ignored ? ", SIGPIPE ignored" : "");
      const run_result r = run_unread(argv, work(), ignored);
      if (ignored) {
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.err.rfind("Unable to write file: ", 0), 0u) << what << ": " << r.err;
      } else {
        EXPECT_EQ(r.status, 128 + SIGPIPE) << what;
        EXPECT_EQ(r.err, "") << what;
      }
      EXPECT_EQ(names_in(work()), before) << what;
      EXPECT_EQ(names_in(work() / "review"), old_listing) << what;
      EXPECT_TRUE(same_bytes(get("review/index.html"), old_page)) << what;
    }
  }
  // As a person types it: head reads a line and goes, graycmp writes on.
  REQUIRE_PROGRAM("bash");
  const run_result piped = shell(
      "bash -c '" + graycmp + " -r --report=review e a | head -1; echo ${PIPESTATUS[0]}'", work());
  EXPECT_EQ(lines_of(piped.out).size(), 2u) << piped.out;
  settle();
  EXPECT_EQ(names_in(work()), before);
  // Its 40 short lines fit in the pipe, so graycmp may have written them
  // all before head went, and then rightly put a new report in place; which
  // it was is the scheduler's. Either way the report is one whole.
  EXPECT_EQ(names_in(work() / "review"), old_listing);
  old_page = get("review/index.html");
  // Started with SIGPIPE held back, as some supervisors start their
  // children: the tree ends as SIGPIPE ends it all the same, and silent.
  REQUIRE_PROGRAM("python3");
  const run_result held = run_unread({"python3", "-c",
                                      "import os, signal, sys\n"
                                      "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                                      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})\n"
                                      "os.execv(sys.argv[1], sys.argv[1:])",
                                      graycmp, "-r", "--report=review", "e", "a"},
                                     work(), false);
  EXPECT_EQ(held.status, 128 + SIGPIPE) << held.err;
  EXPECT_EQ(held.err, "");
  EXPECT_EQ(names_in(work()), before);
  // A full disk is no reader gone: the tree says so once, and neither the
  // report nor the JUnit file is put in place.
  for (const char* options : {"", " --json", " --junit=run.xml", " -j 1 --github"}) {
    const run_result full =
        shell(graycmp + " -r --report=review" + options + " e a >/dev/full", work());
    EXPECT_EQ(full.status, 2) << options;
    EXPECT_EQ(full.err, "Unable to write file: standard output\n") << options;
    EXPECT_EQ(names_in(work()), before) << options;
    EXPECT_EQ(names_in(work() / "review"), old_listing) << options;
    EXPECT_TRUE(same_bytes(get("review/index.html"), old_page)) << options;
  }
}

// ---------------------------------------------------------------------------
// --merge --report

// The shards of a run whose names try every way out of HTML, out of a
// shell word and out of a text line, and one of every kind of pair.
class merge_report_test : public report_test {
 protected:
  void SetUp() override {
    report_test::SetUp();
    for (const std::string& name : hostile) {
      add("e", name, same);
      add("a", name, other);
      add("e", "gone'\\ \n/" + name, same);
      add("a", "new\xe9 '/" + name, other);
    }
    // Two-byte samples, and a pair large enough for an SSIM.
    add("e", "wide.pgm", pgm(2, 1, 65535, bytes("\x12\x34\0\0", 4)));
    add("a", "wide.pgm", pgm(2, 1, 65535, bytes(4, '\0')));
    add_ssim_pairs();
  }
  // graycmp -r --json --shard=K/N for K = 1 ... n with these settings, in
  // the files s1 ... sn, their names in the order given to a merge.
  std::vector<std::string> shards(int n, const std::vector<std::string>& settings) const {
    std::vector<std::string> files;
    for (int k = n; k >= 1; --k) {
      std::vector<std::string> args = settings;
      args.insert(args.end(), {"--json", "--shard=" + std::to_string(k) + "/" + std::to_string(n)});
      write_file(work() / ("s" + std::to_string(k)), cmp(args).out);
      files.push_back("s" + std::to_string(k));
    }
    return files;
  }
  run_result merge(std::vector<std::string> args, const std::vector<std::string>& files) const {
    args.insert(args.begin(), "--merge");
    args.insert(args.end(), files.begin(), files.end());
    return run_tool("graycmp", args);
  }
  // Every file of the two trees with its bytes.
  std::map<std::string, bytes> tree_files() const {
    std::map<std::string, bytes> files;
    for (const char* side : {"e", "a"})
      for (const auto& entry : fs::recursive_directory_iterator(work() / side))
        files[entry.path().string()] = entry.is_directory() ? "folder" : read_file(entry.path());
    return files;
  }
  // Every file of a report folder with its bytes; its page with the time
  // it was made left out, and its list sorted.
  std::map<std::string, bytes> report_files(const std::string& dir) const {
    std::map<std::string, bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(work() / dir)) {
      const std::string name = entry.path().lexically_relative(work() / dir).string();
      files[name] = entry.is_directory() ? "folder" : read_file(entry.path());
    }
    files["index.html"] =
        std::regex_replace(files["index.html"], std::regex("<p>Compared [^<]* in <code>"), "<p>");
    std::vector<std::string> listed = lines_of(files["graycmp-report.txt"]);
    std::sort(listed.begin(), listed.end());
    files["graycmp-report.txt"].clear();
    for (const std::string& line : listed) files["graycmp-report.txt"] += line + "\n";
    return files;
  }

  const std::vector<std::string> hostile = {
      "x' ;touch INJECTED; '.pgm",
      "$(touch INJECTED).pgm",
      "amp&lt<gt>\"q]]>.pgm",
      "tab\tnl\ncr\r.pgm",
      "latin\xe9'.pgm",
      "\xe2\x80\xaelive.gpm.pgm",
      "-rf *.pgm",
      "esc\x1b[31m red.pgm",
  };
};

// The report of a merge is the report of one run over the whole trees:
// the same pairs in the same order, the same figures, images and notes,
// the same commands with the run's options, the same list of its files;
// only the time it was made differs.
// One case a set of settings, so that each runs on its own (under a
// checker such as valgrind each takes a while).
struct report_settings {
  std::string name;
  std::vector<std::string> settings;
};
PRINTS_AS_ITS_NAME(report_settings)

// And one a number of shards (40, more shards than pairs, is most of the
// runs).
class merge_report_run_test
    : public merge_report_test,
      public ::testing::WithParamInterface<std::tuple<report_settings, int>> {};

INSTANTIATE_TEST_SUITE_P(
    settings, merge_report_run_test,
    ::testing::Combine(
        ::testing::Values(report_settings{"defaults", {}},
                          report_settings{"ratio_ignore_style",
                                          {"-t", "1", "--max-ratio=10%", "--ignore=0,0,1,1",
                                           "--ignore=-5,1,2,9", "--style=mask"}},
                          report_settings{"gaussian_ssim_pixels",
                                          {"--ssim-gaussian", "--min-ssim=0.5", "--max-pixels=1",
                                           "--diff-dir=diffs"}},
                          report_settings{"mask_ssim", {"-m", "mask.pgm", "--ssim"}}),
        ::testing::Values(1, 3, 40)),
    [](const ::testing::TestParamInfo<std::tuple<report_settings, int>>& info) {
      return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param));
    });

TEST_P(merge_report_run_test, a_merge_of_shards_makes_the_report_of_one_whole_run) {
  put("mask.pgm", pgm(3, 2, 1, bytes("\1\1\1\1\0\1", 6)));
  const std::map<std::string, bytes> trees = tree_files();
  {
    const std::vector<std::string>& settings = std::get<0>(GetParam()).settings;
    std::vector<std::string> whole_args = settings;
    whole_args.push_back("--report=review");
    const run_result whole = cmp(whole_args);
    ASSERT_NE(whole.status, 0);
    ASSERT_EQ(whole.err, "");
    const std::map<std::string, bytes> expected = report_files("review");
    ASSERT_GT(expected.size(), 20u);
    fs::rename(work() / "review", work() / "whole");
    {
      const int n = std::get<1>(GetParam());
      const std::string what = (settings.empty() ? "" : settings[0]) + ", " + std::to_string(n);
      const std::vector<std::string> files = shards(n, settings);
      for (const char* form : {"--json", "-q", "--junit=merged.xml"}) {
        const run_result merged = merge({form, "--report=review"}, files);
        EXPECT_EQ(merged.status, whole.status) << what;
        EXPECT_EQ(merged.err, "") << what;
        EXPECT_EQ(merged.out, merge({form}, files).out) << what << " " << form;
        EXPECT_EQ(report_files("review"), expected) << what << " " << form;
      }
      const run_result text = merge({"--report=review"}, files);
      EXPECT_EQ(text.out, whole.out) << what;
      // The page's commands are those of the whole run, with its options.
      const bytes page = get("review/index.html");
      for (const char* command :
           {"graycmp -r --update=failed", "graycmp -r --update=all", "--report=review -- e a"})
        EXPECT_NE(page.find(command), std::string::npos) << command;
      EXPECT_EQ(page.find("--shard"), std::string::npos) << what;
    }
    fs::remove_all(work() / "whole");
    fs::remove_all(work() / "diffs");
  }
  EXPECT_EQ(tree_files(), trees) << "nothing written in the trees";
}

// A shard's pair whose files are gone or are no longer the images its
// figures were taken of is shown without images, saying why; the merge
// prints and exits as it would without its report.
TEST_F(merge_report_test, images_that_are_gone_or_changed_since_are_not_shown) {
  const std::vector<std::string> files = shards(2, {});
  const run_result before = merge({}, files);
  add("a", "nested/fail.pgm", pgm(3, 2, 255, "abcdeh"));  // another difference
  add("a", "size.pgm", "not an image");
  fs::remove(work() / "e" / "gone.pgm");
  add("e", "new.pgm", same);  // an expected image now, but the extra pair's actual is there
  const run_result r = merge({"--report=review"}, files);
  EXPECT_EQ(r.status, before.status);
  EXPECT_EQ(r.out, before.out);
  EXPECT_EQ(r.err, "");
  const bytes page = get("review/index.html");
  auto article = [&](const std::string& path) {
    const std::size_t at = page.find("data-path=\"" + path + "\"");
    return at == std::string::npos ? "" : page.substr(at, page.find("</article>", at) - at);
  };
  const struct {
    std::string path, note;
    int images;
  } cases[] = {
      {"nested/fail.pgm", "Not shown: the files are no longer the images compared", 0},
      {"size.pgm", "Not shown: Not a PGM (P5) or PNG file: a/size.pgm", 0},
      {"gone.pgm", "Not shown: Unable to open file (No such file or directory): e/gone.pgm", 0},
      {"new.pgm", "", 1},
  };
  for (const auto& c : cases) {
    const std::string shown = article(c.path);
    ASSERT_NE(shown, "") << c.path;
    if (c.note.empty())
      EXPECT_EQ(shown.find("class=\"note\""), std::string::npos) << shown;
    else
      EXPECT_NE(shown.find(c.note), std::string::npos) << shown;
    std::size_t images = 0;
    for (std::size_t at = shown.find("<img "); at != std::string::npos;
         at = shown.find("<img ", at + 1))
      ++images;
    EXPECT_EQ(images, static_cast<std::size_t>(c.images)) << c.path;
  }
}

// Shards that replaced their baselines: the report says so of each pair,
// and shows the actual image, the expected one compared being gone.
TEST_F(merge_report_test, a_merge_of_shards_that_updated_marks_what_they_replaced) {
  const std::vector<std::string> files = shards(3, {"--update=failed"});
  const run_result r = merge({"--report=review"}, files);
  EXPECT_EQ(r.status, 2) << r.err;  // cut.pgm
  const bytes page = get("review/index.html");
  const std::string last = lines_of(r.out).back();
  const std::string replaced = last.substr(last.rfind(", ") + 2);
  ASSERT_EQ(replaced.substr(replaced.find(' ')), " updated") << last;
  EXPECT_NE(replaced, "0 updated");
  EXPECT_NE(
      page.find("<td id=\"count-updated\">" + replaced.substr(0, replaced.find(' ')) + "</td>"),
      std::string::npos);
  const std::size_t at = page.find("data-path=\"nested/fail.pgm\"");
  ASSERT_NE(at, std::string::npos);
  const std::string shown = page.substr(at, page.find("</article>", at) - at);
  EXPECT_NE(shown.find("<span class=\"updated\">updated</span>"), std::string::npos);
  EXPECT_NE(shown.find("Not shown: the expected image compared, which the run replaced"),
            std::string::npos);
  EXPECT_NE(shown.find("alt=\"actual\""), std::string::npos);
  EXPECT_EQ(shown.find("alt=\"expected\""), std::string::npos);
}

// A merge whose reader has gone (graycmp --merge --report=DIR ... | head -1)
// ends as a run does: the old report stays whole, nothing beside it.
TEST_F(merge_report_test, a_merge_whose_reader_has_gone_leaves_the_old_report) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = "many/p" + std::to_string(100 + i) + ".pgm";
    add("e", name, same);
    add("a", name, other);
  }
  const std::vector<std::string> files = shards(3, {});
  ASSERT_EQ(merge({"--report=review", "-q"}, files).status, 2);
  const bytes old_page = get("review/index.html");
  const std::vector<std::string> before = names_in(work());
  fs::remove_all(work() / "e" / "many");  // the next report differs
  for (const bool ignored : {false, true}) {
    std::vector<std::string> argv = files;
    argv.insert(argv.begin(), {tool("graycmp"), "--merge", "--report=review"});
    const run_result r = run_unread(argv, work(), ignored);
    EXPECT_EQ(r.status, ignored ? 2 : 128 + SIGPIPE) << r.err;
    EXPECT_EQ(r.err, ignored ? "Unable to write file: standard output\n" : "") << ignored;
    EXPECT_EQ(names_in(work()), before) << ignored;
    EXPECT_TRUE(same_bytes(get("review/index.html"), old_page)) << ignored;
  }
  // Started with SIGPIPE held back, as some supervisors start their
  // children: the merge ends as SIGPIPE ends it all the same, and silent.
  REQUIRE_PROGRAM("python3");
  std::vector<std::string> held = files;
  held.insert(held.begin(), {"python3", "-c",
                             "import os, signal, sys\n"
                             "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                             "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})\n"
                             "os.execv(sys.argv[1], sys.argv[1:])",
                             tool("graycmp"), "--merge", "--report=review"});
  const run_result r = run_unread(held, work(), false);
  EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(work()), before);
  EXPECT_TRUE(same_bytes(get("review/index.html"), old_page));
  // A full disk is no reader gone: the merge says so, the report unmade.
  REQUIRE_PROGRAM("bash");
  for (const char* options : {"", " --json", " --junit=run.xml"}) {
    std::string command = tool("graycmp") + " --merge --report=review" + options;
    for (const std::string& f : files) command += " " + f;
    const run_result full = shell(command + " >/dev/full", work());
    EXPECT_EQ(full.status, 2) << options;
    EXPECT_EQ(full.err, "Unable to write file: standard output\n") << options;
    EXPECT_EQ(names_in(work()), before) << options;
    EXPECT_TRUE(same_bytes(get("review/index.html"), old_page)) << options;
  }
}

// What a merge's report cannot read or must not write stops it before
// anything is printed or made: the trees or the mask of its shards' run
// gone, a report folder in a tree or holding a shard or the mask, an
// output in a tree, a line that names files outside its trees.
TEST_F(merge_report_test, a_merge_report_refuses_what_it_cannot_read_or_must_not_write) {
  add("m", "mask.pgm", pgm(3, 2, 1, "\1\1\1\1\1\1"));
  add("notes", "todo.txt", "keep me");
  const std::vector<std::string> files = shards(2, {});
  for (int k = 1; k <= 2; ++k)
    put("masked" + std::to_string(k),
        cmp({"-m", "m/mask.pgm", "--json", "--shard=" + std::to_string(k) + "/2"}).out);
  fs::create_directories(work() / "held");
  put("held/s1", get("s1"));
  // A failure's line that names another file than its tree's.
  const std::string from = "\"expected\":\"e/nested/fail.pgm\"";
  const bool in_first = get("s1").find(from) != std::string::npos;
  bytes text = get(in_first ? "s1" : "s2");
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  text.replace(at, from.size(), "\"expected\":\"m/mask.pgm\"");
  put("outside", text);
  const std::vector<std::string> outside = in_first ? std::vector<std::string>{"outside", "s2"}
                                                    : std::vector<std::string>{"s1", "outside"};
  const struct {
    std::function<void()> before, after;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {[&] { fs::rename(work() / "e", work() / "e.gone"); },
       [&] { fs::rename(work() / "e.gone", work() / "e"); },
       {"--report=review", "s1", "s2"},
       "Not a folder, a tree of the shards that the report reads: e\n"},
      {[&] { fs::rename(work() / "a", work() / "a.gone"); },
       [&] { fs::rename(work() / "a.gone", work() / "a"); },
       {"--report=review", "s1", "s2"},
       "Not a folder, a tree of the shards that the report reads: a\n"},
      {[&] { fs::rename(work() / "m", work() / "m.gone"); },
       [&] { fs::rename(work() / "m.gone", work() / "m"); },
       {"--report=review", "masked1", "masked2"},
       "Unable to open file (No such file or directory): m/mask.pgm\n"},
      {nullptr,
       nullptr,
       {"--report=e/review", "s1", "s2"},
       "Output folder is, holds or lies inside an input tree: e/review\n"},
      {nullptr,
       nullptr,
       {"--report=.", "s1", "s2"},
       "Report folder holds a file that the run reads or writes: .\n"},
      {nullptr,
       nullptr,
       {"--report=review", "--junit=a/junit.xml", "s1", "s2"},
       "Output lies inside an input tree: a/junit.xml\n"},
      {nullptr,
       nullptr,
       {"--report=held", "held/s1", "s2"},
       "Report folder holds a file that the run reads or writes: held\n"},
      {nullptr,
       nullptr,
       {"--report=m", "masked1", "masked2"},
       "Report folder holds a file that the run reads or writes: m\n"},
      {nullptr,
       nullptr,
       {"--report=notes", "s1", "s2"},
       "Folder is neither empty nor a report of graycmp: notes\n"},
      {nullptr,
       nullptr,
       {"--report=review", outside[0], outside[1]},
       "Not the JSON Lines of graycmp -r --json (line " + std::to_string(line + 1) +
           ": files other than its trees'): outside\n"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    const std::vector<std::string> listed = names_in(work());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--merge", "-q"});
    const run_result r = run_tool("graycmp", args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names_in(work()), listed) << c.err;
    if (c.after) c.after();
  }
  EXPECT_EQ(get("notes/todo.txt"), "keep me");
  // Without its report the merge reads no tree: it runs where they are gone.
  fs::rename(work() / "e", work() / "e.gone");
  EXPECT_EQ(merge({"-q"}, files).status, 2);
  EXPECT_EQ(merge({"-q"}, outside).status, 2);
}

// Run alone (see replace_test): it kills runs part way.
class report_timing_test : public report_test {};

// The process that removes an old report after its run: found among the
// processes by its name and a folder it holds open in the scratch folder.
int cleanup_process(const fs::path& scratch) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "graycmp-cleanup") continue;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", gone))
      if (fs::read_symlink(fd.path(), gone).string().rfind(scratch.string(), 0) == 0)
        return std::stoi(pid);
  }
  return -1;
}

// The old report is removed by a process that outlives the run and is out
// of its caller's sight: a session of its own, standard streams on
// /dev/null (a caller reading the run's output to its end does not wait
// for it), nothing open but the folders it removes. Killed part way, it
// leaves the rest under the hidden name, which the next run removes.
TEST_F(report_timing_test, the_old_report_is_removed_by_a_process_that_the_run_does_not_wait_for) {
  if (std::getenv("GRAY_TOOL_WRAPPER") != nullptr)
    GTEST_SKIP() << "a checker such as valgrind keeps descriptors of its own open in every "
                    "process it runs, standard error among them";
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "many/p" + std::to_string(1000 + i) + ".pgm";
    add("e", name, pgm(4, 4, 255, noise(4, 4, i)));
    add("a", name, pgm(4, 4, 255, noise(4, 4, i + 1)));
  }
  const std::vector<std::string> argv = {tool("graycmp"), "-r", "-q", "--report=review", "e", "a"};
  ASSERT_EQ(reap(start(argv, work())).status, 2);
  int caught = 0;
  for (int attempt = 0; attempt < 8 && caught == 0; ++attempt) {
    ::sync();  // removing what is on disk takes longer
    const run_result r = reap(start(argv, work()));
    ASSERT_EQ(r.status, 2) << r.err;
    int pid = -1;
    for (int i = 0; i < 2000 && pid < 0 && !hidden().empty(); ++i) pid = cleanup_process(work());
    if (pid < 0) {
      settle();
      continue;
    }
    // Looked at, then killed; should it have ended meanwhile, it is looked
    // for again.
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code gone;
    std::map<std::string, std::string> open;
    for (const auto& fd : fs::directory_iterator(proc / "fd", gone)) {
      // A descriptor the cleanup closes while it is listed reads back as
      // nothing: it is no longer open, so it is not counted.
      std::error_code closed;
      const fs::path target = fs::read_symlink(fd.path(), closed);
      if (!closed) open[fd.path().filename().string()] = target.string();
    }
    const pid_t session = ::getsid(pid);
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 1000 && fs::exists(proc / "fd" / "0", gone); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (hidden().empty() || open.count("0") == 0) continue;
    ++caught;
    for (const auto& [fd, target] : open) {
      if (fd == "0" || fd == "1" || fd == "2")
        EXPECT_EQ(target, "/dev/null") << fd;
      else
        EXPECT_EQ(target.rfind((work() / ".review.graycmp-report.").string(), 0), 0u) << target;
    }
    EXPECT_NE(session, ::getsid(0)) << "a session of its own";
    EXPECT_NE(session, pid) << "no session leader, that can take no terminal";
    // The new report is in place whole; the old one's rest is still known
    // for a report's, and the next run removes it.
    const bytes page = get("review/index.html");
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    const std::vector<std::string> left = hidden();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::exists(work() / left[0] / "graycmp-report.txt")) << "the list goes last";
    ASSERT_EQ(reap(start(argv, work())).status, 2);
    settle();
    EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "review"}));
  }
  EXPECT_EQ(caught, 1) << "a cleanup still at work after its run has ended";
}

// A run killed at any moment leaves the old report whole or the new one
// whole, and no hidden folder beside them.
TEST_F(report_timing_test, a_run_killed_at_any_moment_leaves_the_old_report_or_the_new) {
  constexpr int pairs = 300, small = 96;
  for (int i = 0; i < pairs; ++i) {
    const std::string name = "p" + std::to_string(1000 + i) + ".pgm";
    add("e", name, pgm(small, small, 255, noise(small, small, i)));
    add("a", name, pgm(small, small, 255, noise(small, small, i + 1)));
  }
  const std::vector<std::string> argv = {tool("graycmp"),   "-q", "-r", "-j", "8",
                                         "--report=review", "e",  "a"};
  const bytes old_page = "<meta name=\"generator\" content=\"graycmp\"> an old report";
  auto reset = [&] {
    fs::remove_all(work() / "review");
    add("review", "index.html", old_page);
    add("review", "images/7/7-actual.png", "old");
    add("review", "graycmp-report.txt",
        "# The files of a graycmp report, which the next report in this folder replaces.\n"
        "images/\nimages/7/\nimages/7/7-actual.png\nindex.html\n");
  };
  reset();
  const auto begin = std::chrono::steady_clock::now();
  const run_result first = reap(start(argv, work()));
  ASSERT_EQ(first.status, 2) << first.err;
  const auto run_time = std::chrono::steady_clock::now() - begin;
  const std::vector<std::string> fresh = names_in(work() / "review" / "images");
  const std::size_t fresh_size = get("review/index.html").size();
  // SIGTERM leaves nothing beside the report; SIGKILL may leave hidden
  // folders beside it, which the next run removes.
  for (const int signal : {SIGTERM, SIGKILL}) {
    int old_seen = 0, new_seen = 0;
    for (int step = 0; step < 12; ++step) {
      reset();
      const int pid = start(argv, work());
      // The last signal comes long after the run should be over, however
      // loaded the machine: the new report is then seen at least once.
      std::this_thread::sleep_for(step == 11 ? run_time * 20 : run_time * step / 10);
      ::kill(pid, signal);
      wait_for(pid);
      std::vector<std::string> left = hidden();
      if (signal == SIGTERM) {
        settle();
        left.clear();
      }
      std::vector<std::string> expected = left;
      expected.insert(expected.end(), {"a", "e", "review"});
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(work()), expected) << signal << " " << step;
      const bytes page = get("review/index.html");
      if (page == old_page) {
        ++old_seen;
        EXPECT_EQ(names_in(work() / "review" / "images"), std::vector<std::string>{"7"});
        EXPECT_EQ(get("review/images/7/7-actual.png"), "old");
      } else {
        ++new_seen;
        EXPECT_EQ(page.size(), fresh_size) << signal << " " << step;
        EXPECT_EQ(page.substr(page.size() - 8), "</html>\n") << signal << " " << step;
        EXPECT_EQ(names_in(work() / "review" / "images"), fresh) << signal << " " << step;
      }
      if (signal == SIGKILL && !left.empty()) {
        // The next run removes what was left, and only that.
        EXPECT_EQ(reap(start(argv, work())).status, 2) << step;
        settle();
        EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a", "e", "review"})) << step;
      }
    }
    EXPECT_GT(old_seen, 0) << signal;
    EXPECT_GT(new_seen, 0) << signal;
  }
}

}  // namespace
