// What graycmp reads and what it writes are kept apart: every output
// against every input, by any spelling, link or "..", refused with status
// 2 before anything is read, compared or written.
#include <algorithm>

#include "support.h"

namespace {

// Runs graycmp in a scratch folder full of links, with outputs aimed at its inputs or at one
// another, and checks that each such run is refused. SetUp lays out the baseline tree e, the
// actual tree a and, around them, the lists, masks, folders and links that the cases name. tree()
// turns a case's options into a tree comparison, and snapshot() records the folder so that a
// refused run can be shown to have changed nothing. The cases share one folder, which works only
// while refusals leave it untouched, so the one accepted run, which does write, comes last.
class overlap_test : public tree_scratch {
 protected:
  void SetUp() override {
    tree_scratch::SetUp();
    // This pair has to differ: the accepted run at the end of the test expects status 1 and a
    // difference image for p.pgm.
    add("e", "p.pgm", same);
    add("a", "p.pgm", other);
    add("e", "sub/q.pgm", same);
    add("a", "sub/q.pgm", same);
    // Three by two samples with a maxval of 1, all six of them 1.
    const bytes mask = pgm(3, 2, 1, "\1\1\1\1\1\1");
    put("m.pgm", mask);
    put("list.txt", "p.pgm\n");
    fs::create_directories(work() / "lists");
    put("lists/list.txt", "p.pgm\n");
    fs::create_directories(work() / "masks");
    put("masks/m.pgm", mask);
    fs::create_directories(work() / "rep");
    // A relative link target is resolved from the folder that holds the link, so to-e leads to
    // work()/e.
    fs::create_directory_symlink("e", work() / "to-e");
    fs::create_directory_symlink("rep", work() / "to-rep");
    fs::create_symlink("e/p.pgm", work() / "to-p.xml");
    // a/new.xml is never made, so this link has no file behind it to identify; the refusal has to
    // come from where the link points.
    fs::create_symlink("a/new.xml", work() / "dangling.xml");
    fs::create_symlink("list.txt", work() / "to-list.txt");
    fs::create_symlink("masks/m.pgm", work() / "to-mask.pgm");
    // rep/j.xml does not exist either: an output written through this link would be created inside
    // the folder that --report=rep replaces.
    fs::create_symlink("rep/j.xml", work() / "to-rep-j.xml");
    fs::create_symlink("new.xml", work() / "to-new.xml");
    fs::create_directories(work() / "out");
    // A file really named "-", so that an output or operand spelled "-" meets an existing input;
    // the messages expected for it spell it "./-".
    put("-", "p.pgm\n");
    // Baselines outside the tree that links in it lead to: the walk
    // follows links to files.
    put("outside.pgm", same);
    // Resolved from e, so one ".." reaches work(); the link in e/sub below needs two.
    fs::create_symlink("../outside.pgm", work() / "e" / "lp.pgm");
    // The output link and the link in the tree have different names and meet only at outside.pgm,
    // so both sides must be resolved before they are compared.
    fs::create_symlink("outside.pgm", work() / "to-outside.pgm");
    add("a", "lp.pgm", other);
    fs::create_directories(work() / "ext");
    put("ext/lq.pgm", same);
    fs::create_symlink("../../ext/lq.pgm", work() / "e" / "sub" / "lq.pgm");
    add("a", "sub/lq.pgm", same);
    // A hard link has no target to follow: hard.md and e/sub/q.pgm are two unrelated paths to one
    // file, which only the file's identity can reveal.
    fs::create_hard_link(work() / "e" / "sub" / "q.pgm", work() / "hard.md");
  }

  // Every name under work(), links as links, with the content of each file.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> files;
    // The iterator does not descend into links to folders by default, so to-e and to-rep give one
    // line each and the trees are not listed twice.
    for (const auto& entry : fs::recursive_directory_iterator(work())) {
      std::string line = entry.path().string();
      // Asked before is_regular_file, which follows links: the other way round, a link to a file
      // would be recorded by content and a change of its target path could go unseen.
      if (entry.is_symlink())
        line += " -> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file())
        line += " " + read_file(entry.path());
      files.push_back(line);
    }
    // Directory iteration has no fixed order, so two snapshots can be compared only once sorted.
    std::sort(files.begin(), files.end());
    return files;
  }
};

// graycmp -r -q ARGS e a.
std::vector<std::string> tree(std::vector<std::string> args) {
  // The list is the function's own copy. Each insert asks for a fresh iterator, since the first
  // may reallocate: {"--report=."} becomes -r -q --report=. e a.
  args.insert(args.begin(), {"-r", "-q"});
  args.insert(args.end(), {"e", "a"});
  return args;
}

TEST_F(overlap_test, an_output_among_the_inputs_is_refused_before_anything_is_read) {
  // Each expected message is one of these prefixes followed by the path as the case spelled it,
  // not as resolved. This one covers names that do not exist yet, such as a/q.pgm.
  const std::string in_tree = "Output lies inside an input tree: ";
  const std::string is_input = "Output would overwrite an input: ";
  const std::string folder_tree = "Output folder is, holds or lies inside an input tree: ";
  // Used for the diff-dir only; a report folder that holds an input gets the message below.
  const std::string holds_input = "Output folder holds an input: ";
  // The path after this prefix is the report's, even when another output is what collides:
  // --diff-dir=to-rep/new with --report=rep names rep.
  const std::string report = "Report folder holds a file that the run reads or writes: ";
  // Names the inner tree, whichever operand it is, and the first operand when both are the same
  // folder: "e e/sub" gives e/sub, "e to-e" gives e.
  const std::string nest = "Tree is or lies inside the other tree: ";
  // Names the later of the two claims: the summary against the junit file, and either of them
  // against -o, a new baseline or an output folder.
  const std::string collide = "Output takes the name of another output: ";
  // Judged by name alone: new/sub/Q.PNG is refused although no pair has that name, and out/sub
  // because the images of sub/ need a folder there. The accepted run shows that out/j.xml may
  // stand beside the images.
  const std::string diff_image = "Output may take the place of a difference image: ";
  const std::string absolute = (work() / "e" / "sub" / "j.xml").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // A file output against the trees: a baseline, a new name in a tree.
      {"junit names a baseline", tree({"--junit=e/p.pgm"}), in_tree + "e/p.pgm"},
      {"summary names a baseline", tree({"--summary=e/p.pgm"}), in_tree + "e/p.pgm"},
      {"junit new in the actual tree", tree({"--junit=a/q.pgm"}), in_tree + "a/q.pgm"},
      {"summary new in a tree by ..", tree({"--summary=a/../e/new.md"}), in_tree + "a/../e/new.md"},
      {"junit through a folder link", tree({"--junit=to-e/p.pgm"}), in_tree + "to-e/p.pgm"},
      {"summary through a file link", tree({"--summary=to-p.xml"}), in_tree + "to-p.xml"},
      {"junit through a dangling link", tree({"--junit=dangling.xml"}), in_tree + "dangling.xml"},
      {"junit absolute, deeper", tree({"--junit=" + absolute}), in_tree + absolute},
      // A file output against the files read: the list, the mask.
      {"junit names the list", tree({"--only-from=list.txt", "--junit=list.txt"}),
       is_input + "list.txt"},
      {"summary names the list by a link", tree({"--only-from=list.txt", "--summary=to-list.txt"}),
       is_input + "to-list.txt"},
      {"junit names the linked list by ..",
       tree({"--only-from=to-list.txt", "--junit=e/../list.txt"}), is_input + "e/../list.txt"},
      {"summary names the mask", tree({"-m", "m.pgm", "--summary=./m.pgm"}), is_input + "./m.pgm"},
      {"junit named - is the mask ./-", tree({"-m", "./-", "--junit=-"}), is_input + "./-"},
      {"merge: junit named - is the shard -", {"--merge", "-", "--junit=-"}, is_input + "./-"},
      // A file output against the files that links in a tree lead to.
      {"junit is a linked baseline", tree({"--junit=outside.pgm"}), is_input + "outside.pgm"},
      {"summary is a linked baseline by a link", tree({"--summary=to-outside.pgm"}),
       is_input + "to-outside.pgm"},
      {"summary is a baseline by a hard link", tree({"--summary=hard.md"}), is_input + "hard.md"},
      // An output folder against the trees.
      {"diff-dir is a tree by a link", tree({"--diff-dir=to-e"}), folder_tree + "to-e"},
      {"report holds the trees", tree({"--report=."}), folder_tree + "."},
      {"report new inside a tree by ..", tree({"--report=e/sub/../new"}),
       folder_tree + "e/sub/../new"},
      // An output folder against the files read.
      {"diff-dir holds the list", tree({"--only-from=lists/list.txt", "--diff-dir=lists"}),
       holds_input + "lists"},
      {"diff-dir holds the linked mask", tree({"-m", "to-mask.pgm", "--diff-dir=masks/."}),
       holds_input + "masks/."},
      {"report holds the list", tree({"--only-from=lists/list.txt", "--report=lists"}),
       report + "lists"},
      {"report holds the linked mask", tree({"-m", "to-mask.pgm", "--report=masks"}),
       report + "masks"},
      {"diff-dir holds a linked baseline", tree({"--diff-dir=ext"}), holds_input + "ext"},
      {"report holds a linked baseline", tree({"--report=./ext/"}), report + "./ext/"},
      // The folder the report replaces, against the other outputs: the
      // folder itself, resolved.
      {"diff-dir is the report", tree({"--diff-dir=rep", "--report=rep"}), report + "rep"},
      {"diff-dir is the report by ..", tree({"--diff-dir=rep/x/..", "--report=rep"}),
       report + "rep"},
      {"diff-dir new in the report by a link", tree({"--diff-dir=to-rep/new", "--report=rep"}),
       report + "rep"},
      {"diff-dir and report both new", tree({"--diff-dir=new/./", "--report=new"}), report + "new"},
      {"report at a folder of pairs in the diff-dir", tree({"--diff-dir=out", "--report=out/sub/"}),
       report + "out/sub/"},
      {"junit through a link into the report", tree({"--junit=to-rep-j.xml", "--report=rep"}),
       report + "rep"},
      {"summary in the report by a folder link", tree({"--summary=to-rep/s.md", "--report=to-rep"}),
       report + "to-rep"},
      {"pair: junit through a link into the report",
       {"--report=rep", "--junit=to-rep-j.xml", "e/p.pgm", "a/p.pgm"},
       report + "rep"},
      {"pair: report holds the actual image", {"--report=a", "e/p.pgm", "a/p.pgm"}, report + "a"},
      {"pair: -o in the report by ..",
       {"--report=rep", "-o", "e/../rep/d.pgm", "e/p.pgm", "a/p.pgm"},
       report + "rep"},
      // Two outputs at one name: one would destroy the other.
      {"junit and summary one new file", tree({"--junit=x.xml", "--summary=x.xml"}),
       collide + "x.xml"},
      {"summary by a dangling link to the junit file",
       tree({"--junit=new.xml", "--summary=to-new.xml"}), collide + "to-new.xml"},
      {"junit and summary both named -", tree({"--junit=-", "--summary=-"}), collide + "./-"},
      {"junit and summary one old file by ..",
       tree({"--junit=list.txt", "--summary=e/../list.txt"}), collide + "e/../list.txt"},
      {"pair: -o and junit one file",
       {"-o", "x.pgm", "--junit=x.pgm", "e/p.pgm", "a/p.pgm"},
       collide + "x.pgm"},
      {"pair: -o and summary one file",
       {"-o", "x.pgm", "--summary=./x.pgm", "e/p.pgm", "a/p.pgm"},
       collide + "./x.pgm"},
      {"pair: junit where --update=new makes the baseline",
       {"--update=new", "--junit=new.pgm", "new.pgm", "a/p.pgm"},
       collide + "new.pgm"},
      {"pair: summary where --update=all makes the baseline",
       {"--update=all", "--summary=./new.pgm", "new.pgm", "a/p.pgm"},
       collide + "./new.pgm"},
      {"junit named as the new diff-dir", tree({"--diff-dir=new", "--junit=new"}), collide + "new"},
      {"junit where the diff-dir is to be made", tree({"--diff-dir=new/d/", "--junit=new"}),
       collide + "new"},
      {"summary named as the old diff-dir file",
       tree({"--diff-dir=list.txt", "--summary=list.txt"}), collide + "list.txt"},
      {"junit named as the new report", tree({"--report=new", "--junit=./new"}), collide + "./new"},
      {"junit an image name in the diff-dir", tree({"--diff-dir=out", "--junit=out/p.pgm"}),
       diff_image + "out/p.pgm"},
      {"junit at a folder of pairs in the diff-dir", tree({"--diff-dir=out", "--junit=out/sub"}),
       diff_image + "out/sub"},
      {"summary at a folder of pairs, the diff-dir by ..",
       tree({"--diff-dir=e/../out/", "--summary=./out//sub"}), diff_image + "./out//sub"},
      {"summary an image name deeper in a new diff-dir",
       tree({"--diff-dir=new", "--summary=new/sub/Q.PNG"}), diff_image + "new/sub/Q.PNG"},
      // Trees that nest, either inside the other.
      {"expected inside actual", {"-r", "-q", "e/sub", "e"}, nest + "e/sub"},
      {"actual inside expected", {"-r", "-q", "--update=new", "e", "e/sub"}, nest + "e/sub"},
      {"the same tree by a link", {"-r", "-q", "e", "to-e"}, nest + "e"},
      {"the same tree by ..", {"-r", "-q", "a/../e", "e/."}, nest + "a/../e"},
  };
  // Taken once and not renewed, so a stray write also fails the cases after it; the first case
  // reported is the culprit.
  const std::vector<std::string> before = snapshot();
  for (const auto& c : cases) {
    const run_result r = run_tool("graycmp", c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The whole of standard error is compared, so a second message or a warning fails the case
    // too.
    EXPECT_EQ(r.err, c.err + "\n") << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  // Beside the trees and the files read, or in a folder with the
  // difference images, outputs are written.
  fs::create_directories(work() / "out");
  // e.md begins with the name of the tree e but lies beside it, so a check that compared paths as
  // plain text would wrongly refuse this run.
  const run_result r =
      run_tool("graycmp", tree({"--only-from=list.txt", "-m", "m.pgm", "--diff-dir=out",
                                "--junit=out/j.xml", "--summary=e.md", "--report=rep"}));
  // Status 1 stands for the differing p.pgm, where a refusal would give 2.
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* name : {"out/p.pgm", "out/j.xml", "e.md", "rep/index.html"})
    EXPECT_TRUE(fs::exists(work() / name)) << name;
}

}  // namespace
