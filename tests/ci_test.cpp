// graycmp's results in the forms CI systems read, on a tree whose names
// hold everything that breaks a format (XML's & < > " ]]>, control bytes,
// bytes that are not UTF-8, GitHub's separators, Markdown's markup): the
// JUnit file against a schema, the workflow commands, the step summary and
// its limit, --shard=auto from each CI's variables, and --merge of shards
// against one run over the whole tree, with everything it refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support.h"

namespace {

const std::string schema = std::string(GRAY_TEST_SOURCE_DIR) + "/junit.xsd";

// Every name that one of the formats must escape fails, so that it shows
// in every report; two pairs pass, one is missing, one extra, one cut.
const std::vector<std::string> hostile_names = {
    "amp&lt<gt>\"q]]>.pgm",      "ctrl\x01\x1b\x7f.pgm", "latin\xe9.pgm",
    "nonchar\xef\xbf\xbe.pgm",   "tab\tnl\ncr\r.pgm",    "50%,a:b.pgm",
    "md|*_`<b>[x](y)$@:+1:.pgm",
};

class ci_test : public tree_scratch {
 protected:
  void SetUp() override {
    tree_scratch::SetUp();
    for (const char* name : {"plain.pgm", "nested/deeper/pass.pgm"}) {
      add("e", name, same);
      add("a", name, same);
    }
    for (const std::string& name : hostile_names) {
      add("e", name, same);
      add("a", name, other);
    }
    add_every_kind();
  }
  // Each test case of a JUnit file, one JSON array a line: name, class,
  // then the failure's or error's tag, type, message and text, and the
  // captured output; and the counts of the suites.
  run_result junit_cases(const std::string& file) const {
    return shell(
        "python3 -c 'import json, sys, xml.etree.ElementTree as T\n"
        "root = T.parse(sys.argv[1]).getroot()\n"
        "suite = root.find(\"testsuite\")\n"
        "for e in (root, suite):\n"
        "    print(e.tag, *(e.get(k) for k in (\"name\", \"tests\", \"failures\", \"errors\", "
        "\"skipped\")))\n"
        "for c in suite:\n"
        "    row = [c.get(\"name\"), c.get(\"classname\")]\n"
        "    for p in c:\n"
        "        row += [p.tag, p.get(\"type\"), p.get(\"message\"), p.text]\n"
        "    print(json.dumps(row))' " +
            file,
        work());
  }
  // A run over the fixture and 2200 missing pairs, its summary appended
  // to summary.md, which holds earlier.
  void check_large_tree(const bytes& earlier) const;
  // graycmp ARGS, whose ACTUAL image is the FIFO fifo: once graycmp reads
  // it, and so has opened its outputs, meanwhile() runs as another process
  // would, and then the FIFO gives other.
  run_result run_meanwhile(const std::vector<std::string>& args, const fs::path& fifo,
                           const std::function<void()>& meanwhile) const {
    std::thread other_process([&] {
      int fd = -1;
      for (int tries = 0; fd < 0 && tries < 6000; ++tries) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      meanwhile();
      ::fcntl(fd, F_SETFL, 0);
      EXPECT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
      ::close(fd);
    });
    const run_result r = run_tool("graycmp", args);
    other_process.join();
    return r;
  }
};

const char* const fail_figures =
    "1 of 6 samples differ (ratio 0.16666666666666667), largest difference 1, within 1x1 at 2,1";

TEST_F(ci_test, the_junit_file_validates_and_shows_every_name) {
  REQUIRE_PROGRAM("xmllint");
  REQUIRE_PROGRAM("python3");
  const run_result r = cmp({"--junit=report.xml", "--diff-dir=diffs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, cmp({"--diff-dir=diffs"}).out) << "the text lines still go to standard output";
  const run_result valid = shell("xmllint --noout --schema " + schema + " report.xml", work());
  EXPECT_EQ(valid.status, 0) << valid.err;
  const run_result cases = junit_cases("report.xml");
  ASSERT_EQ(cases.status, 0) << cases.err;
  const std::string f = fail_figures;
  auto fail = [&](const std::string& name, const std::string& cls, const std::string& diff,
                  bool attached = true) {
    return "[" + name + ", \"" + cls + "\", \"failure\", \"fail\", \"" + f + "\", \"" + f +
           "\", \"system-out\", null, null, \"" +
           (attached ? "[[ATTACHMENT|diffs/" + diff + "]]" : "difference image: diffs/" + diff) +
           "\"]\n";
  };
  // Names come back as they were where XML can hold them, and with the
  // bytes it cannot hold written as \xNN; a difference image whose path
  // the attachment markup cannot hold as it is (its "]]", a byte written
  // \xNN, a line end) is named in words.
  EXPECT_EQ(
      cases.out,
      "testsuites graycmp 14 11 1 0\n"
      "testsuite graycmp 14 11 1 0\n" +
          fail(R"("50%,a:b.pgm")", "graycmp", "50%,a:b.pgm") +
          fail(R"("amp&lt<gt>\"q]]>.pgm")", "graycmp", R"(amp&lt<gt>\"q]]>.pgm)", false) +
          fail(R"("ctrl\\x01\\x1b\\x7f.pgm")", "graycmp", R"(ctrl\\x01\\x1b\\x7f.pgm)", false) +
          R"(["cut.pgm", "graycmp", "error", "trouble", "Truncated image data: e/cut.pgm", )"
          R"("Truncated image data: e/cut.pgm"])"
          "\n"
          R"(["gone.pgm", "graycmp", "failure", "missing", "no actual image: a/gone.pgm", )"
          R"("no actual image: a/gone.pgm"])"
          "\n" +
          fail(R"("latin\\xe9.pgm")", "graycmp", R"(latin\\xe9.pgm)", false) +
          fail(R"("md|*_`<b>[x](y)$@:+1:.pgm")", "graycmp", "md|*_`<b>[x](y)$@:+1:.pgm") +
          R"(["nested/deeper/pass.pgm", "graycmp.nested.deeper"])"
          "\n" +
          fail(R"("nested/fail.pgm")", "graycmp.nested", "nested/fail.pgm") +
          R"(["new.pgm", "graycmp", "failure", "extra", "no expected image: e/new.pgm", )"
          R"("no expected image: e/new.pgm"])"
          "\n" +
          fail(R"("nonchar\\xef\\xbf\\xbe.pgm")", "graycmp", R"(nonchar\\xef\\xbf\\xbe.pgm)",
               false) +
          R"(["plain.pgm", "graycmp"])"
          "\n"
          R"(["size.pgm", "graycmp", "failure", "fail", "sizes differ: 3x2 and 2x3", )"
          R"("sizes differ: 3x2 and 2x3"])"
          "\n" +
          fail(R"("tab\tnl\ncr\r.pgm")", "graycmp", R"(tab\tnl\ncr\r.pgm)", false));
  // Times are seconds, the timestamp Ant's.
  const std::string xml = get("report.xml");
  EXPECT_TRUE(std::regex_search(xml, std::regex("<testsuite name=\"graycmp\" tests=\"14\" "
                                                "failures=\"11\" errors=\"1\" skipped=\"0\" "
                                                "time=\"[0-9]+\\.[0-9]{6}\" timestamp=\"[0-9]{4}-"
                                                "[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\">")))
      << xml.substr(0, 400);
}

TEST_F(ci_test, the_junit_file_of_one_pair_names_it_after_the_expected_image) {
  REQUIRE_PROGRAM("xmllint");
  REQUIRE_PROGRAM("python3");
  EXPECT_EQ(run_tool("graycmp",
                     {"--junit=fail.xml", "-o", "d.pgm", "e/nested/fail.pgm", "a/nested/fail.pgm"})
                .status,
            1);
  EXPECT_EQ(
      run_tool("graycmp", {"--junit=pass.xml", "--json", "e/plain.pgm", "a/plain.pgm"}).status, 0);
  for (const char* file : {"fail.xml", "pass.xml"}) {
    const run_result valid =
        shell("xmllint --noout --schema " + schema + " " + std::string(file), work());
    EXPECT_EQ(valid.status, 0) << valid.err;
  }
  EXPECT_EQ(junit_cases("fail.xml").out,
            "testsuites graycmp 1 1 0 0\ntestsuite graycmp 1 1 0 0\n"
            R"(["e/nested/fail.pgm", "graycmp.e.nested", "failure", "fail", ")" +
                std::string(fail_figures) + R"(", ")" + fail_figures +
                R"(", "system-out", null, null, "[[ATTACHMENT|d.pgm]]"])"
                "\n");
  EXPECT_EQ(junit_cases("pass.xml").out,
            "testsuites graycmp 1 0 0 0\ntestsuite graycmp 1 0 0 0\n"
            R"(["e/plain.pgm", "graycmp.e"])"
            "\n");
}

// A report that cannot be written stops the run before anything is
// compared; an old JUnit file stays as it was.
TEST_F(ci_test, a_report_that_cannot_be_made_stops_the_run_first) {
  put("old.xml", "old");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--junit=no/such/folder.xml"}, "Unable to open file: no/such/folder.xml\n"},
      {{"--summary=no/such/folder.md"}, "Unable to open file: no/such/folder.md\n"},
      {{"--junit=old.xml", "--summary=no/such/folder.md"},
       "Unable to open file: no/such/folder.md\n"},
      // The report's folder is refused before any other report's file is
      // opened: the summary is not made.
      {{"--summary=s.md", "--report=no/such/R"}, "Unable to make folder: no/such/.R\n"},
      {{"--junit=no/such/j.xml", "--report=no/such/R"}, "Unable to make folder: no/such/.R\n"},
  };
  for (const bool tree : {true, false})
    for (const auto& c : cases) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"e/plain.pgm", "a/plain.pgm"});
      const run_result r = tree ? cmp(c.args) : run_tool("graycmp", args);
      EXPECT_EQ(r.status, 2) << c.err << tree;
      EXPECT_EQ(r.err, c.err) << tree;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(work() / "s.md")) << tree;
    }
  EXPECT_EQ(get("old.xml"), "old");
}

// The lines are an output too: a run, a pair or a merge whose lines cannot
// be written (a full disk under standard output, or under standard error
// where -o - sends them) ends with status 2 and puts no report in place,
// as a run whose reader has gone does; the old ones stay whole and nothing
// is left beside them.
TEST_F(ci_test, lines_that_cannot_be_written_leave_the_old_reports_whole) {
  // More lines than stdio buffers, fewer than a merge holds back.
  for (int i = 0; i < 20; ++i) {
    add("e", "many/" + std::to_string(i) + ".pgm", same);
    add("a", "many/" + std::to_string(i) + ".pgm", other);
  }
  put("s1", cmp({"--json"}).out);
  const std::string graycmp = tool("graycmp");
  const std::string reports = " --junit=j.xml --summary=s.md ";
  const std::string pair = " 'e/50%,a:b.pgm' 'a/50%,a:b.pgm'";
  const struct {
    std::string command;
    const char* err;
  } cases[] = {
      {reports + pair + " >/dev/full", "Unable to write file: -\n"},
      {reports + "--json" + pair + " >/dev/full", "Unable to write file: -\n"},
      {reports + "-o -" + pair + " >/dev/null 2>/dev/full", ""},
      {reports + "-o - --json" + pair + " >/dev/null 2>/dev/full", ""},
      {reports + "-r e a >/dev/full", "Unable to write file: standard output\n"},
      {reports + "-r --json e a >/dev/full", "Unable to write file: standard output\n"},
      {reports + "--merge s1 >/dev/full", "Unable to write file: standard output\n"},
      {reports + "--merge --json s1 >/dev/full", "Unable to write file: standard output\n"},
  };
  for (const auto& c : cases) {
    put("j.xml", "old");
    put("s.md", "old\n");
    const std::vector<std::string> before = names_in(work());
    const run_result r = shell(graycmp + c.command, work());
    EXPECT_EQ(r.status, 2) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(get("j.xml"), "old") << c.command;
    EXPECT_EQ(get("s.md"), "old\n") << c.command;
    EXPECT_EQ(names_in(work()), before) << c.command;
  }
}

// A report never takes the place of what the run reads: an image, a mask,
// a shard of a merge.
TEST_F(ci_test, a_report_that_is_an_input_is_refused) {
  put("mask.pgm", pgm(3, 2, 1, "\1\1\1\1\1\1"));
  put("s1", cmp({"--json", "--shard=1/2"}).out);
  put("s2", cmp({"--json", "--shard=2/2"}).out);
  const std::vector<std::string> inputs = {"e/plain.pgm", "a/plain.pgm", "mask.pgm", "s1", "s2"};
  std::vector<bytes> before;
  for (const std::string& name : inputs) before.push_back(get(name));
  const struct {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{"--junit=e/plain.pgm", "e/plain.pgm", "a/plain.pgm"}, "e/plain.pgm"},
      {{"--summary=./a/plain.pgm", "e/plain.pgm", "a/plain.pgm"}, "./a/plain.pgm"},
      {{"--junit=mask.pgm", "-m", "mask.pgm", "e/plain.pgm", "a/plain.pgm"}, "mask.pgm"},
      {{"-r", "--summary=mask.pgm", "-m", "mask.pgm", "e", "a"}, "mask.pgm"},
      {{"--merge", "--junit=s2", "s1", "s2"}, "s2"},
      {{"--merge", "--summary=s1", "s1", "s2"}, "s1"},
  };
  for (const auto& c : cases) {
    const run_result r = run_tool("graycmp", c.args);
    EXPECT_EQ(r.status, 2) << c.output;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Output would overwrite an input: ") + c.output + "\n");
    for (std::size_t i = 0; i < inputs.size(); ++i)
      EXPECT_EQ(get(inputs[i]), before[i]) << inputs[i];
  }
}

// Names that show as something else: a backslash written before "xff"
// against the byte 0xFF, ESC and the C1 CSI that a terminal or GitHub's
// log reads as colours, U+202E that turns the rest of a name around, and
// the "]]" that ends an attachment's markup.
class unseen_test : public ci_test {
 protected:
  void SetUp() override {
    ci_test::SetUp();
    for (const std::string& name : names) {
      add("e", name, same);
      add("a", name, other);
    }
  }
  const std::vector<std::string> names = {
      "lit\\xff.pgm",
      "lit\xff.pgm",
      "esc\x1b[31mred.pgm",
      "csi\xc2\x9b"
      "31m.pgm",
      "rlo\xe2\x80\xaegpj.pgm",
      "br]]ack.pgm",
      "end].pgm",
  };
};

// Whether text holds a byte that a terminal or a log takes for a command,
// or a character that moves what is around it.
bool holds_unseen(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b || c == 0x9b || text.compare(i, 3, "\xe2\x80\xae") == 0 ||
        text.compare(i, 2, "\xc2\x9b") == 0)
      return true;
  }
  return false;
}

// GitHub's decoding of a workflow command's value.
std::string github_decoded(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string code = value.substr(i, 3);
    const char* decoded = code == "%25"   ? "%"
                          : code == "%0D" ? "\r"
                          : code == "%0A" ? "\n"
                          : code == "%3A" ? ":"
                          : code == "%2C" ? ","
                                          : nullptr;
    if (decoded != nullptr) {
      out += decoded;
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

TEST_F(unseen_test, text_lines_and_annotations_escape_what_would_not_show) {
  // The text lines: ESC, CSI and U+202E byte by byte, as control bytes;
  // the backslash doubled, the byte 0xFF as it is.
  const run_result r = cmp({"--github"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(holds_unseen(r.out)) << r.out;
  for (const char* line :
       {"fail lit\\\\xff.pgm: ", "fail lit\xff.pgm: ", "fail esc\\033[31mred.pgm: ",
        "fail csi\\302\\23331m.pgm: ", "fail rlo\\342\\200\\256gpj.pgm: ", "fail br]]ack.pgm: "})
    EXPECT_NE(r.out.find(std::string("\n") + line + fail_figures + "\n"), std::string::npos)
        << line;
  // One pair's text line, as graycmp prints it outside tree mode.
  const run_result pair = run_tool("graycmp", {"e/esc\x1b[31mred.pgm", "a/rlo\xe2\x80\xaegpj.pgm"});
  EXPECT_EQ(pair.out, "e/esc\\033[31mred.pgm a/rlo\\342\\200\\256gpj.pgm: " +
                          std::string(fail_figures) + "\n");
  // Each annotation is one workflow command whose properties hold no
  // separator, and whose title and message GitHub decodes to the text
  // line's path and details. Within the first ten; the fixture's own
  // hostile names come first.
  std::vector<std::string> text_lines, titled;
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind("fail ", 0) == 0) text_lines.push_back(line);
    if (line.rfind("::error ", 0) != 0) continue;
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("::error file=([^,:]*),title=([^,:]*)::(.*)"))) {
      ADD_FAILURE() << line;
      continue;
    }
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    titled.push_back(github_decoded(m[2]) + ": " + github_decoded(m[3]));
  }
  EXPECT_FALSE(titled.empty());
  for (const std::string& annotation : titled) {
    if (annotation.rfind("fail ", 0) == 0) {
      EXPECT_NE(std::find(text_lines.begin(), text_lines.end(), annotation), text_lines.end())
          << annotation;
    }
  }
  const run_result later =
      cmp({"--github", "--only=esc\x1b[31mred.pgm", "--only=rlo\xe2\x80\xaegpj.pgm"});
  EXPECT_NE(later.out.find("::error file=e/esc\\033[31mred.pgm,title=fail esc\\033[31mred.pgm::"),
            std::string::npos)
      << later.out;
  EXPECT_NE(later.out.find("::error file=e/rlo\\342\\200\\256gpj.pgm,title=fail "
                           "rlo\\342\\200\\256gpj.pgm::"),
            std::string::npos)
      << later.out;
  EXPECT_FALSE(holds_unseen(later.out));
}

// In the JUnit file every test is named apart, and every attachment
// names a difference image that is there, read as GitLab reads the
// markup (up to the first "]]") and as Jenkins does (up to the last).
TEST_F(unseen_test, junit_names_stay_apart_and_attachments_name_files_that_are_there) {
  REQUIRE_PROGRAM("xmllint");
  REQUIRE_PROGRAM("python3");
  EXPECT_EQ(cmp({"--junit=report.xml", "--diff-dir=diffs", "-q"}).status, 2);
  const run_result valid = shell("xmllint --noout --schema " + schema + " report.xml", work());
  EXPECT_EQ(valid.status, 0) << valid.err;
  const run_result cases = shell(
      "python3 -c 'import json, os, re, sys, xml.etree.ElementTree as T\n"
      "names, attached, named = [], [], []\n"
      "for c in T.parse(sys.argv[1]).getroot().iter(\"testcase\"):\n"
      "    names.append(c.get(\"name\"))\n"
      "    out = c.find(\"system-out\")\n"
      "    if out is None: continue\n"
      "    first = re.findall(r\"\\[\\[ATTACHMENT\\|(.+?)\\]\\]\", out.text)\n"
      "    last = re.findall(r\"\\[\\[ATTACHMENT\\|(.+)\\]\\]\", out.text)\n"
      "    assert first == last, (first, last)\n"
      "    for p in first: assert os.path.isfile(os.fsencode(p)), p\n"
      "    attached += first\n"
      "    if not first: named.append(out.text)\n"
      "assert len(set(names)) == len(names), names\n"
      "print(json.dumps(sorted(n for n in names if n.startswith((\"lit\", \"rlo\", \"esc\", "
      "\"csi\")))))\n"
      "print(json.dumps(sorted(n for n in named if any(k in n for k in (\"br]]\", \"csi\", "
      "\"esc\", \"rlo\", \"end]\")))))\n"
      "print(len(attached))' report.xml",
      work());
  ASSERT_EQ(cases.status, 0) << cases.err;
  EXPECT_EQ(
      cases.out,
      R"(["csi\\xc2\\x9b31m.pgm", "esc\\x1b[31mred.pgm", "lit\\\\xff.pgm", "lit\\xff.pgm", )"
      R"("rlo\\xe2\\x80\\xaegpj.pgm"])"
      "\n"
      R"(["difference image: diffs/br]]ack.pgm", "difference image: diffs/csi\\xc2\\x9b31m.pgm", )"
      R"("difference image: diffs/esc\\x1b[31mred.pgm", )"
      R"("difference image: diffs/rlo\\xe2\\x80\\xaegpj.pgm"])"
      "\n"
      "5\n");  // 50%,a:b, md|..., nested/fail, lit\xff written, and end]
  // And in the step summary: apart, and nothing raw.
  EXPECT_EQ(cmp({"--summary=summary.md", "-q"}).status, 2);
  const bytes summary = get("summary.md");
  EXPECT_FALSE(holds_unseen(summary));
  for (const char* row : {"| lit\\\\\\\\xff.pgm | fail | ", "| lit\\xff.pgm | fail | ",
                          "| rlo\\xe2\\x80\\xaegpj.pgm | fail | ",
                          "| esc\\x1b\\[31mred.pgm | fail | ", "| br\\]\\]ack.pgm | fail | "})
    EXPECT_NE(summary.find(row), std::string::npos) << row << "\n" << summary;
}

TEST_F(ci_test, github_annotations_are_escaped_and_at_most_ten) {
  const run_result r = cmp({"--github"});
  EXPECT_EQ(r.status, 2);
  std::vector<std::string> commands;
  for (const std::string& line : lines_of(r.out))
    if (line.rfind("::", 0) == 0) commands.push_back(line);
  ASSERT_EQ(commands.size(), 11u) << r.out;
  EXPECT_EQ(commands[0], "::error file=e/50%25%2Ca%3Ab.pgm,title=fail 50%25%2Ca%3Ab.pgm::" +
                             std::string(fail_figures));
  EXPECT_EQ(commands[3],
            "::error file=e/cut.pgm,title=trouble cut.pgm::Truncated image data: e/cut.pgm");
  EXPECT_EQ(commands[4],
            "::error file=e/gone.pgm,title=missing gone.pgm::no actual image: a/gone.pgm");
  EXPECT_EQ(commands[10],
            "::notice title=graycmp::2 more pairs do not pass (GitHub shows the first 10 errors "
            "of a step)");
  // Each command follows its pair's text line.
  EXPECT_NE(r.out.find("fail 50%,a:b.pgm: " + std::string(fail_figures) + "\n::error file=e/50"),
            std::string::npos);
  // A line end in a name or message is never a new line: in the title and
  // the message, \r and \n as in the text lines; in the file, %0D%0A,
  // which GitHub decodes to find it.
  write_file(work() / "e" / "0\r\n.pgm", pgm(3, 2, 255, "abcdef"));
  const run_result first = cmp({"--github", "-q"});
  EXPECT_EQ(lines_of(first.out)[0],
            "::error file=e/0%0D%0A.pgm,title=missing 0\\r\\n.pgm::no actual image: a/0\\r\\n.pgm");
  // With --json the commands go to standard error, which the runner also
  // reads, and the JSON Lines stay JSON Lines.
  const run_result json = cmp({"--github", "--json"});
  EXPECT_EQ(json.out, cmp({"--json"}).out);
  EXPECT_EQ(lines_of(json.err).size(), 11u) << json.err;
  EXPECT_NE(json.err.find("\n::notice title=graycmp::3 more pairs"), std::string::npos);
  for (const std::string& line : lines_of(json.out)) EXPECT_EQ(line[0], '{') << line;
}

TEST_F(ci_test, the_summary_is_appended_in_markdown_that_shows_every_name) {
  put("summary.md", "an earlier step's summary\n");
  EXPECT_EQ(cmp({"--summary=summary.md", "--diff-dir=diffs", "-q"}).status, 2);
  const bytes first = get("summary.md");
  EXPECT_EQ(first.substr(0, 27), "an earlier step's summary\n#");
  EXPECT_NE(
      first.find(
          "### graycmp\n\n"
          "| pairs | passed | failed | missing | extra | trouble |\n"
          "| ---: | ---: | ---: | ---: | ---: | ---: |\n"
          "| 14 | 2 | 9 | 1 | 1 | 1 |\n\n"
          "| pair | verdict | what |\n| --- | --- | --- |\n"
          "| 50%,a\\:b.pgm | fail | 1 of 6 samples differ (ratio 0.16666666666666667), "
          "largest difference 1, within 1x1 at 2,1 [difference](diffs/50%25%2Ca%3Ab.pgm) |\n"),
      std::string::npos)
      << first;
  // Markup is escaped, and what a cell cannot hold is written as \xNN.
  for (const char* row : {
           "| md\\|\\*\\_\\`\\<b\\>\\[x\\](y)\\$\\@\\:+1\\:.pgm | fail | ",
           "| tab\\x09nl\\x0acr\\x0d.pgm | fail | ",
           "| ctrl\\x01\\x1b\\x7f.pgm | fail | ",
           "| latin\\xe9.pgm | fail | ",
           "| amp\\&lt\\<gt\\>\"q\\]\\]\\>.pgm | fail | ",
           "| gone.pgm | missing | no actual image\\: a/gone.pgm |\n",
       })
    EXPECT_NE(first.find(row), std::string::npos) << row;
  EXPECT_EQ(first.find("left out"), std::string::npos);
  // A second run appends again; nothing is cut.
  EXPECT_EQ(cmp({"--summary=summary.md", "--diff-dir=diffs", "-q"}).status, 2);
  EXPECT_EQ(get("summary.md"), first + first.substr(26));
}

// A FIFO that nothing reads is refused at once, before anything is
// compared, rather than waited on; one that a process reads gets the
// summary.
TEST_F(ci_test, a_summary_fifo_is_written_only_while_something_reads_it) {
  REQUIRE_PROGRAM("timeout");
  const fs::path fifo = work() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // timeout only ends a run that would wait for ever.
  const run_result alone =
      run({"timeout", "120", tool("graycmp"), "-r", "--summary=fifo", "e", "a"}, work());
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "No process reads the FIFO: fifo\n");
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const run_result r = cmp({"--summary=fifo", "-q"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  bytes got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(got.substr(0, 13), "### graycmp\n\n") << got;
  EXPECT_NE(got.find("| gone.pgm | missing | "), std::string::npos) << got;
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// --diff-format=png writes every difference image as a PNG, which GitHub's
// summary and GitLab's JUnit attachments show, under the pair's path with
// .png added; --diff-format=pgm the same as PGM; and the reports link the
// files written.
TEST_F(ci_test, difference_images_in_the_format_asked_for_are_what_the_reports_link) {
  const struct {
    const char* format;
    const char* suffix;  // added to the pair's path
    const char* magic;   // the file's first bytes
  } cases[] = {{"png", ".png", "\x89PNG\r\n"}, {"pgm", ".pgm", "P5\n"}, {"same", "", "P5\n"}};
  for (const auto& c : cases) {
    fs::remove_all(work() / "d");
    fs::remove(work() / "s.md");
    const run_result r = cmp({"--diff-dir=d", std::string("--diff-format=") + c.format,
                              "--junit=j.xml", "--summary=s.md", "-q"});
    EXPECT_EQ(r.status, 2) << c.format << r.err;
    const std::string diff = std::string("nested/fail.pgm") + c.suffix;
    EXPECT_EQ(get("d/" + diff).substr(0, std::strlen(c.magic)), c.magic) << c.format;
    // Only the failing pairs of equal sizes, each under its own name.
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(work() / "d"))
      if (e.is_regular_file()) written.push_back(fs::relative(e.path(), work() / "d").string());
    EXPECT_EQ(written.size(), hostile_names.size() + 1) << c.format;
    for (const std::string& name : written) {
      EXPECT_EQ(
          name.size() >= std::strlen(c.suffix) + 4 &&
              name.compare(name.size() - std::strlen(c.suffix), std::string::npos, c.suffix) == 0,
          true)
          << name;
    }
    EXPECT_NE(get("s.md").find("[difference](d/nested/fail.pgm" + std::string(c.suffix) + ")"),
              std::string::npos)
        << c.format;
    EXPECT_NE(get("j.xml").find("[[ATTACHMENT|d/nested/fail.pgm" + std::string(c.suffix) + "]]"),
              std::string::npos)
        << c.format;
    EXPECT_NE(cmp({"--json", "--diff-dir=d", std::string("--diff-format=") + c.format})
                  .out.find(std::string("\"diff_format\":\"") + c.format + "\""),
              std::string::npos);
  }
}

// The format's suffix is added to the pair's path, never put in place of
// its own: the pairs x.pgm, x.png and x.pgm.png keep three difference
// images apart.
TEST_F(ci_test, a_format_suffix_added_keeps_each_pairs_difference_image_apart) {
  const char* const paths[] = {"x.pgm", "x.png", "x.pgm.png"};
  std::string differing = "\1";
  for (const char* path : paths) {
    add("e2", path, pgm(3, 2, 255, bytes(6, '\0')));
    add("a2", path, pgm(3, 2, 255, differing + bytes(6 - differing.size(), '\0')));
    differing += "\1";  // each pair its own difference
  }
  for (const char* format : {"png", "pgm"}) {
    fs::remove_all(work() / "d");
    const run_result r = run_tool("graycmp", {"-r", "-q", "--diff-dir=d",
                                              std::string("--diff-format=") + format, "e2", "a2"});
    EXPECT_EQ(r.status, 1) << format << r.err;
    std::vector<bytes> images;
    for (const char* path : paths) images.push_back(get("d/" + std::string(path) + "." + format));
    for (std::size_t i = 0; i < images.size(); ++i)
      for (std::size_t j = i + 1; j < images.size(); ++j)
        EXPECT_NE(images[i], images[j]) << format << ": " << paths[i] << " and " << paths[j];
  }
}

// The summary stays within GitHub's limit, counting what the file holds
// already; the JUnit file, whose test cases wait on disk for the counts
// above them, comes out whole.
TEST_F(ci_test, a_large_tree_has_a_small_summary_and_a_whole_junit_file) {
  // 2200 missing pairs with long names: some 1.1 MiB of rows, 1.3 MiB of XML.
  const std::string stem(230, 'n');
  for (int i = 0; i < 2200; ++i)
    write_file(work() / "e" / (stem + std::to_string(10000 + i) + ".pgm"), "");
  for (const std::size_t held : {std::size_t{0}, std::size_t{600000}}) {
    SCOPED_TRACE(held);
    const bytes earlier(held, 'x');
    put("summary.md", earlier);
    check_large_tree(earlier);
  }
  // A file with no room left for even the counts is refused at once.
  put("full.md", bytes((std::size_t{1} << 20) - 100, 'x'));
  const run_result full = cmp({"--summary=full.md"});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, "Summary file holds 1 MiB already: full.md\n");
  EXPECT_EQ(get("full.md").size(), (std::size_t{1} << 20) - 100);
  // One that another process fills while the run reads its images: the
  // row left out when it no longer fits, and nothing appended at all when
  // not even the counts do.
  const fs::path fifo = work() / "slow.pgm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::size_t left : {std::size_t{1024 + 50}, std::size_t{20}}) {
    SCOPED_TRACE(left);
    put("grown.md", "");
    const bytes others((std::size_t{1} << 20) - left, 'x');
    const run_result r = run_meanwhile({"--summary=grown.md", "e/plain.pgm", "slow.pgm"}, fifo,
                                       [&] { write_file(work() / "grown.md", others); });
    EXPECT_EQ(r.out, std::string("e/plain.pgm slow.pgm: ") + fail_figures + "\n");
    const bytes summary = get("grown.md");
    ASSERT_EQ(summary.substr(0, others.size()), others);
    if (left > 1024) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_LE(summary.size(), std::size_t{1} << 20);
      EXPECT_EQ(summary.find("| e/plain.pgm |"), std::string::npos);
      EXPECT_NE(summary.find("\n1 more pairs that do not pass are left out"), std::string::npos)
          << summary.substr(others.size());
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "Summary file holds 1 MiB already: grown.md\n");
      EXPECT_EQ(summary.size(), others.size()) << summary.substr(others.size());
    }
  }
}

// A folder that another process makes at the JUnit file's name during
// the run is no old file to replace: it stays at its name, whole, and the
// run says that the JUnit file could not be written.
TEST_F(ci_test, a_folder_made_at_the_junit_name_meanwhile_stays_whole) {
  const fs::path fifo = work() / "slow.pgm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const run_result r = run_meanwhile({"--junit=j.xml", "e/plain.pgm", "slow.pgm"}, fifo, [&] {
    fs::create_directory(work() / "j.xml");
    write_file(work() / "j.xml" / "keep", "keep me");
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unable to write file: j.xml\n");
  EXPECT_EQ(get("j.xml/keep"), "keep me");
  for (const auto& entry : fs::directory_iterator(work()))
    EXPECT_NE(entry.path().filename().string().rfind(".j.xml.", 0), 0u) << entry.path();
}

void ci_test::check_large_tree(const bytes& earlier) const {
  EXPECT_EQ(cmp({"--summary=summary.md", "--junit=report.xml", "-q", "-j", "2"}).status, 2);
  const bytes xml = get("report.xml");
  EXPECT_GT(xml.size(), std::size_t{1} << 20);
  std::size_t cases = 0;
  for (std::size_t at = 0; (at = xml.find("<testcase name=\"", at)) != std::string::npos; ++at)
    ++cases;
  EXPECT_EQ(cases, 2214u);
  EXPECT_EQ(xml.substr(xml.size() - 29), "  </testsuite>\n</testsuites>\n");
  if (have_program("xmllint")) {
    const run_result valid = shell("xmllint --noout --schema " + schema + " report.xml", work());
    EXPECT_EQ(valid.status, 0) << valid.err;
  }
  const bytes whole = get("summary.md");
  EXPECT_LE(whole.size(), std::size_t{1} << 20);
  EXPECT_GT(whole.size(), (std::size_t{1} << 20) - 2048);
  ASSERT_EQ(whole.substr(0, earlier.size()), earlier);
  const bytes summary = whole.substr(earlier.size());
  std::size_t rows = 0;
  for (const std::string& line : lines_of(summary))
    for (const char* verdict : {" | fail | ", " | missing | ", " | extra | ", " | trouble | "})
      rows += line.rfind("| pairs |", 0) != 0 && line.find(verdict) != std::string::npos;
  EXPECT_GT(rows, ((std::size_t{1} << 20) - earlier.size()) / 1024);
  const std::size_t listed = 2200 + 12 - rows;  // 12 pairs of the fixture do not pass either
  const std::string tail = "\n" + std::to_string(listed) +
                           " more pairs that do not pass are left out: a step summary holds at "
                           "most 1 MiB.\n";
  ASSERT_GE(summary.size(), tail.size());
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);
}

// Runs graycmp with only the given CI variables set, whatever the
// environment of the tests holds.
run_result with_variables(const std::vector<std::string>& assignments,
                          const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{"env"};
  for (const char* name :
       {"CI_NODE_INDEX", "CI_NODE_TOTAL", "CIRCLE_NODE_INDEX", "CIRCLE_NODE_TOTAL",
        "BUILDKITE_PARALLEL_JOB", "BUILDKITE_PARALLEL_JOB_COUNT", "JOB_COMPLETION_INDEX"})
    argv.insert(argv.end(), {"-u", name});
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(tool("graycmp"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

TEST_F(ci_test, shard_auto_takes_each_ci_systems_variables) {
  const struct {
    std::vector<std::string> variables;
    const char* option;
    const char* shard;  // in the summary, or nullptr for an error
    const char* err;
  } cases[] = {
      {{"CI_NODE_INDEX=2", "CI_NODE_TOTAL=3"}, "--shard=auto", "2/3", ""},
      {{"CIRCLE_NODE_INDEX=0", "CIRCLE_NODE_TOTAL=3"}, "--shard=auto", "1/3", ""},
      {{"BUILDKITE_PARALLEL_JOB=2", "BUILDKITE_PARALLEL_JOB_COUNT=3"}, "--shard=auto", "3/3", ""},
      {{"JOB_COMPLETION_INDEX=3"}, "--shard=auto/4", "4/4", ""},
      {{"JOB_COMPLETION_INDEX=0", "CI_NODE_INDEX=2", "CI_NODE_TOTAL=3"},
       "--shard=auto/2",
       "1/2",
       ""},
      {{"CI_NODE_INDEX=", "CIRCLE_NODE_INDEX=1", "CIRCLE_NODE_TOTAL=2"}, "--shard=auto", "2/2", ""},
      // GitLab's job without parallel: sets the total alone, to 1.
      {{"CI_NODE_TOTAL=1"}, "--shard=auto", "1/1", ""},
      {{"CI_NODE_INDEX=", "CIRCLE_NODE_TOTAL=1"}, "--shard=auto", "1/1", ""},
      {{"CI_NODE_TOTAL=2"},
       "--shard=auto",
       nullptr,
       "graycmp: --shard=auto found CI_NODE_TOTAL but not CI_NODE_INDEX in the environment\n"},
      {{"CI_NODE_TOTAL=01x"},
       "--shard=auto",
       nullptr,
       "graycmp: --shard=auto found CI_NODE_TOTAL but not CI_NODE_INDEX in the environment\n"},
      {{},
       "--shard=auto",
       nullptr,
       "graycmp: --shard=auto found none of CI_NODE_INDEX and CI_NODE_TOTAL (GitLab), "
       "CIRCLE_NODE_INDEX and CIRCLE_NODE_TOTAL (CircleCI), BUILDKITE_PARALLEL_JOB and "
       "BUILDKITE_PARALLEL_JOB_COUNT (Buildkite) in the environment\n"},
      {{"CI_NODE_INDEX=4", "CI_NODE_TOTAL=3"},
       "--shard=auto",
       nullptr,
       "graycmp: invalid CI_NODE_INDEX value '4' (1 to 3)\n"},
      {{"CI_NODE_INDEX=0", "CI_NODE_TOTAL=3"},
       "--shard=auto",
       nullptr,
       "graycmp: invalid CI_NODE_INDEX value '0' (1 to 3)\n"},
      {{"CIRCLE_NODE_INDEX=1", "CIRCLE_NODE_TOTAL=x"},
       "--shard=auto",
       nullptr,
       "graycmp: invalid CIRCLE_NODE_TOTAL value 'x' (1 to 1048576)\n"},
      {{"CIRCLE_NODE_INDEX=0", "CIRCLE_NODE_TOTAL=0"},  // no job at all: the total is wrong
       "--shard=auto",
       nullptr,
       "graycmp: invalid CIRCLE_NODE_TOTAL value '0' (1 to 1048576)\n"},
      {{"BUILDKITE_PARALLEL_JOB=1"},
       "--shard=auto",
       nullptr,
       "graycmp: --shard=auto found BUILDKITE_PARALLEL_JOB but not BUILDKITE_PARALLEL_JOB_COUNT "
       "in the environment\n"},
      {{"CI_NODE_INDEX=1", "CI_NODE_TOTAL=3"},
       "--shard=auto/4",
       nullptr,
       "graycmp: --shard=auto/4 found no JOB_COMPLETION_INDEX (a Kubernetes Indexed Job's) in "
       "the environment\n"},
      {{"JOB_COMPLETION_INDEX=4"},
       "--shard=auto/4",
       nullptr,
       "graycmp: invalid JOB_COMPLETION_INDEX value '4' (0 to 3)\n"},
      {{"JOB_COMPLETION_INDEX=0"},
       "--shard=auto/0",
       nullptr,
       "graycmp: invalid --shard value 'auto/0' (auto/N, 1 <= N)\n"},
      {{"JOB_COMPLETION_INDEX=0"},
       "--shard=auto/",
       nullptr,
       "graycmp: invalid --shard value 'auto/' (auto/N, 1 <= N)\n"},
  };
  for (const auto& c : cases) {
    const run_result r = with_variables(c.variables, {"-r", "--json", c.option, "e", "a"}, work());
    if (c.shard == nullptr) {
      EXPECT_EQ(r.status, 2) << c.err;
      EXPECT_EQ(r.err, c.err + std::string("Try 'graycmp --help' for more information.\n"));
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.err, "") << c.shard;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(std::string("\"shard\":\"") + c.shard + "\""), std::string::npos)
        << lines.back();
    // The same pairs as the shard given outright.
    const std::string explicit_shard = std::string("--shard=") + c.shard;
    EXPECT_EQ(r.out, cmp({"--json", explicit_shard}).out) << c.shard;
  }
}

// ---------------------------------------------------------------------------
// --merge

// A JUnit file with its times and timestamp made equal, which no two runs share.
std::string timeless(const std::string& xml) {
  return std::regex_replace(std::regex_replace(xml, std::regex(" time=\"[0-9.]+\""), " time=\"T\""),
                            std::regex(" timestamp=\"[^\"]+\""), " timestamp=\"S\"");
}

// One case a set of settings, so that each runs on its own (under a
// checker such as valgrind each takes a while).
struct merge_settings {
  std::string name;
  std::vector<std::string> settings;
};
PRINTS_AS_ITS_NAME(merge_settings)

class merge_equals_run_test : public ci_test,
                              public ::testing::WithParamInterface<merge_settings> {};

INSTANTIATE_TEST_SUITE_P(
    settings, merge_equals_run_test,
    ::testing::Values(merge_settings{"ratio_mask_style",
                                     {"-t", "0", "--max-ratio=10%", "--diff-dir=diffs",
                                      "--ignore=0,0,1,1", "--style=mask"}},
                      merge_settings{"gaussian_ssim",
                                     {"--ssim-gaussian", "--min-ssim=0.5", "--diff-dir=diffs",
                                      "--ignore=0,0,1,1"}},
                      merge_settings{"ssim_pixels", {"--ssim", "--max-pixels=1"}},
                      merge_settings{"png_differences", {"--diff-dir=diffs", "--diff-format=png"}}),
    param_name());

TEST_P(merge_equals_run_test, a_merge_of_shards_prints_exactly_what_one_run_prints) {
  add_ssim_pairs();  // for the runs that take the SSIM
  // Two-byte samples: a maxval, and a difference, beyond one byte's.
  add("e", "wide/samples.pgm", pgm(2, 1, 65535, bytes("\x12\x34\0\0", 4)));
  add("a", "wide/samples.pgm", pgm(2, 1, 65535, bytes(4, '\0')));
  add("e", "wide/maxval.pgm", pgm(2, 1, 255, "ab"));
  add("a", "wide/maxval.pgm", pgm(2, 1, 1023, bytes("\0a\0b", 4)));
  {
    const std::vector<std::string>& settings = GetParam().settings;
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), settings.begin(), settings.end());
      return cmp(args);
    };
    fs::remove(work() / "whole.md");  // a summary is appended to
    const run_result text = with({"--junit=whole.xml", "--summary=whole.md", "--github"});
    const run_result json = with({"--json"});
    for (const int n : {1, 3, 20}) {  // 20: more shards than pairs, some of them empty
      std::vector<std::string> files;
      for (int k = n; k >= 1; --k) {  // in any order
        const std::string file = "shard-" + std::to_string(k) + ".jsonl";
        const std::string shard = "--shard=" + std::to_string(k) + "/" + std::to_string(n);
        put(file, with({"--json", shard}).out);
        files.push_back(file);
      }
      std::vector<std::string> args = {"--merge", "--junit=merged.xml", "--summary=merged.md",
                                       "--github"};
      args.insert(args.end(), files.begin(), files.end());
      fs::remove(work() / "merged.md");
      const run_result merged = run_tool("graycmp", args);
      EXPECT_EQ(merged.status, text.status) << n;
      EXPECT_EQ(merged.err, "");
      EXPECT_EQ(merged.out, text.out) << settings[0] << ", " << n << " shards";
      EXPECT_EQ(timeless(get("merged.xml")), timeless(get("whole.xml"))) << n << " shards";
      EXPECT_EQ(get("merged.md"), get("whole.md")) << n << " shards";
      args = {"--merge", "--json"};
      args.insert(args.end(), files.begin(), files.end());
      const run_result merged_json = run_tool("graycmp", args);
      EXPECT_EQ(merged_json.status, json.status);
      EXPECT_EQ(merged_json.out, json.out) << n << " shards";
      args = {"--merge", "-q"};
      args.insert(args.end(), files.begin(), files.end());
      const run_result quiet = run_tool("graycmp", args);
      EXPECT_EQ(quiet.status, json.status);
      EXPECT_EQ(quiet.out, "");
    }
    // A whole run's lines merge into themselves, also from a pipe.
    put("whole.jsonl", json.out);
    const run_result piped =
        run({"/bin/bash", "-c", tool("graycmp") + " --merge <(cat whole.jsonl)"}, work());
    EXPECT_EQ(piped.status, text.status) << piped.err;
    EXPECT_EQ(piped.out, with({}).out);
  }
}

// Enough pairs that each shard comes in many batches, more than a shard
// has in hand at once, read by fewer threads than there are shards or by
// none: the merge prints the same. One case a number of shards, so that
// under a checker such as valgrind they run side by side.
class merge_threads_test : public ci_test, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(shards, merge_threads_test, ::testing::Values(1, 2, 40),
                         ::testing::PrintToStringParamName());

TEST_P(merge_threads_test, a_merge_prints_the_same_whatever_threads_read_the_shards) {
  for (int i = 0; i < 1200; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".pgm";
    add("e", name, same);
    add("a", name, i % 3 == 0 ? other : same);
  }
  fs::remove(work() / "whole.md");
  const run_result text = cmp({"--junit=whole.xml", "--summary=whole.md", "--github"});
  const run_result json = cmp({"--json"});
  const int n = GetParam();
  std::vector<std::string> args = {"--merge", "--json"};
  for (int k = 1; k <= n; ++k) {
    const std::string file = "shard-" + std::to_string(k) + ".jsonl";
    put(file, cmp({"--json", "--shard=" + std::to_string(k) + "/" + std::to_string(n)}).out);
    args.push_back(file);
  }
  const run_result merged_json = run_tool("graycmp", args);
  EXPECT_EQ(merged_json.status, json.status);
  EXPECT_EQ(merged_json.out, json.out) << n << " shards";
  args[1] = "--junit=merged.xml";
  args.insert(args.begin() + 2, {"--summary=merged.md", "--github"});
  // Taken by the workers there can be: one CPU, or no address space for
  // a thread's stack, where a run can limit it.
  std::vector<std::string> limits = {"exec \"$@\""};
  if (have_program("taskset")) limits.push_back("exec taskset -c 0 \"$@\"");
  if (memory_can_be_limited())
    limits.push_back("ulimit -s 1048576 && ulimit -v 1572864 && exec \"$@\"");
  for (const std::string& limit : limits) {
    fs::remove(work() / "merged.md");
    std::vector<std::string> argv = {"/bin/sh", "-c", limit, "sh", tool("graycmp")};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result merged = run(argv, work());
    EXPECT_EQ(merged.status, text.status) << limit << n;
    EXPECT_EQ(merged.err, "") << limit << n;
    EXPECT_EQ(merged.out, text.out) << limit << n << " shards";
    EXPECT_EQ(timeless(get("merged.xml")), timeless(get("whole.xml"))) << limit << n;
    EXPECT_EQ(get("merged.md"), get("whole.md")) << limit << n;
  }
}

// Changes the file's text: the first match of from becomes to.
void edit(const fs::path& file, const std::string& from, const std::string& to) {
  bytes text = read_file(file);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_file(file, text);
}

TEST_F(ci_test, a_merge_refuses_what_is_not_one_runs_shards) {
  for (int k = 1; k <= 3; ++k)
    put("s" + std::to_string(k), cmp({"--json", "--shard=" + std::to_string(k) + "/3"}).out);
  put("other-split", cmp({"--json", "--shard=2/4"}).out);
  put("other-settings", cmp({"--json", "-t", "1", "--shard=2/3"}).out);
  put("other-radius", cmp({"--json", "--radius=1", "--shard=2/3"}).out);
  put("other-cluster", cmp({"--json", "--min-cluster=2", "--shard=2/3"}).out);
  put("other-contrast", cmp({"--json", "--contrast=8%", "--shard=2/3"}).out);
  put("other-robust", cmp({"--json", "--robust", "--shard=2/3"}).out);
  put("text", cmp({"--shard=2/3"}).out);
  // Shard 2/3 holds pairs 1, 4, 7, 10 and 13 of the 14, each a line.
  const std::vector<std::string> lines = lines_of(get("s2"));
  ASSERT_EQ(lines.size(), 6u);
  auto joined = [&](const std::vector<std::size_t>& which) {
    std::string text;
    for (const std::size_t i : which) text += lines[i] + "\n";
    return text;
  };
  put("copy", get("s2"));
  put("cut", joined({0, 1}));
  put("no-newline", joined({0, 1, 2, 3, 4}) + lines[5]);
  put("one-less", joined({0, 1, 2, 3, 5}));
  put("one-more", joined({0, 1, 2, 3, 4, 4, 5}));
  put("twice", joined({0, 1, 2, 3, 4, 5, 5}));
  put("bad-line", lines[0] + "\n{\"path\":\"x\",\"verdict\":\"fail\"}\n" + joined({2, 3, 4, 5}));
  put("bad-json", lines[0] + "\n{\"path\":\"x\",\"verdict\":\"pass\"\n" + joined({2, 3, 4, 5}));
  // A pair line of another radius or cluster size than its summary's.
  put("radius-line", get("s2"));
  edit(work() / "radius-line", "\"radius\":0,\"min_cluster\":1,\"isolated\"",
       "\"radius\":2,\"min_cluster\":1,\"isolated\"");
  put("cluster-line", get("s2"));
  edit(work() / "cluster-line", "\"radius\":0,\"min_cluster\":1,\"isolated\"",
       "\"radius\":0,\"min_cluster\":3,\"isolated\"");
  // ... or that counts clusters, or lists them, where its run did not.
  put("clusters-line", get("s2"));
  edit(work() / "clusters-line", "\"clusters\":null,\"regions\":null",
       "\"clusters\":0,\"regions\":null");
  put("regions-line", get("s2"));
  edit(work() / "regions-line", "\"clusters\":null,\"regions\":null",
       "\"clusters\":0,\"regions\":[]");
  // ... or of another mean radius, contrast or scale of the tolerance.
  const std::string refining = "\"mean_radius\":0,\"contrast\":0,\"tolerance_scaled\":false}";
  put("means-line", get("s2"));
  edit(work() / "means-line", refining,
       "\"mean_radius\":1,\"contrast\":0,\"tolerance_scaled\":false}");
  put("contrast-line", get("s2"));
  edit(work() / "contrast-line", refining,
       "\"mean_radius\":0,\"contrast\":8,\"tolerance_scaled\":false}");
  put("scaled-line", get("s2"));
  edit(work() / "scaled-line", refining,
       "\"mean_radius\":0,\"contrast\":0,\"tolerance_scaled\":true}");
  put("miscounted", get("s2"));
  edit(work() / "miscounted", "\"passed\":1,\"failed\":3", "\"passed\":2,\"failed\":2");
  const std::vector<std::string> whole = lines_of(cmp({"--json"}).out);
  std::string swapped = whole[1] + "\n" + whole[0] + "\n";
  for (std::size_t i = 2; i < whole.size(); ++i) swapped += whole[i] + "\n";
  put("swapped", swapped);
  put("empty", "");
  put("old.xml", "old");
  // A shard's number outside its split.
  put("past-split", get("s3"));
  edit(work() / "past-split", "\"shard\":\"3/3\"", "\"shard\":\"4/3\"");
  put("shard-0", get("s1"));
  edit(work() / "shard-0", "\"shard\":\"1/3\"", "\"shard\":\"0/3\"");
  const std::string not_json = "Not the JSON Lines of graycmp -r --json ";
  const struct {
    std::vector<std::string> files;
    std::string err;
  } cases[] = {
      {{"s1", "s3"}, "Missing shard: 2/3\n"},
      {{"s1", "s2"}, "Missing shard: 3/3\n"},  // the last
      {{"s1", "s2", "s3", "s2"}, "Shard 2/3 given twice: s2\n"},
      {{"s1", "s2", "s3", "copy"}, "Shard 2/3 given twice, also as s2: copy\n"},
      {{"s1", "other-split", "s3"}, "Shard 2/4 of another split than s1's (1/3): other-split\n"},
      {{"s1", "other-settings", "s3"}, "Shard with other settings than s1's: other-settings\n"},
      {{"s1", "other-radius", "s3"}, "Shard with other settings than s1's: other-radius\n"},
      {{"s1", "other-cluster", "s3"}, "Shard with other settings than s1's: other-cluster\n"},
      {{"s1", "other-contrast", "s3"}, "Shard with other settings than s1's: other-contrast\n"},
      {{"s1", "other-robust", "s3"}, "Shard with other settings than s1's: other-robust\n"},
      {{"s1", "text", "s3"}, not_json + "(no summary on its last line): text\n"},
      {{"s1", "empty", "s3"}, not_json + "(no summary on its last line): empty\n"},
      {{"s1", "cut", "s3"}, not_json + "(no summary on its last line): cut\n"},
      {{"s1", "no-newline", "s3"}, not_json + "(no summary on its last line): no-newline\n"},
      {{"s1", "s2", "past-split"}, not_json + "(no summary on its last line): past-split\n"},
      {{"shard-0", "s2", "s3"}, not_json + "(no summary on its last line): shard-0\n"},
      {{"swapped"}, not_json + "(pairs out of order at \"50%,a:b.pgm\"): swapped\n"},
      {{"s1", "one-less", "s3"}, not_json + "(pairs that its summary does not count): one-less\n"},
      {{"s1", "miscounted", "s3"},
       not_json + "(pairs that its summary does not count): miscounted\n"},
      {{"s1", "one-more", "s3"},
       not_json + "(more pairs than its shard of the others' has): one-more\n"},
      {{"s1", "twice", "s3"}, not_json + "(lines after its summary): twice\n"},
      {{"s1", "bad-line", "s3"}, not_json + "(line 2): bad-line\n"},
      {{"s1", "radius-line", "s3"},
       not_json + "(line 1: settings other than its summary's): radius-line\n"},
      {{"s1", "cluster-line", "s3"},
       not_json + "(line 1: settings other than its summary's): cluster-line\n"},
      {{"s1", "clusters-line", "s3"},
       not_json + "(line 1: settings other than its summary's): clusters-line\n"},
      {{"s1", "regions-line", "s3"},
       not_json + "(line 1: settings other than its summary's): regions-line\n"},
      {{"s1", "means-line", "s3"},
       not_json + "(line 1: settings other than its summary's): means-line\n"},
      {{"s1", "contrast-line", "s3"},
       not_json + "(line 1: settings other than its summary's): contrast-line\n"},
      {{"s1", "scaled-line", "s3"},
       not_json + "(line 1: settings other than its summary's): scaled-line\n"},
      {{"s1", "bad-json", "s3"}, not_json + "(line 2): bad-json\n"},
      {{"s1", "s2", "s3", "nothing-here"},
       "Unable to open file (No such file or directory): nothing-here\n"},
      {{"s1", "s2", "s3", "."}, "Unable to read file: .\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--merge", "--junit=old.xml"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const run_result r = run_tool("graycmp", args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(get("old.xml"), "old") << c.err;
  }
  // What goes with --merge, and what does not.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--merge"},
                                             {"--merge", "-t", "1", "s1"},
                                             {"--merge", "-r", "s1"},
                                             {"--merge", "--shard=1/3", "s1"}}) {
    const run_result r = run_tool("graycmp", args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--merge"), std::string::npos) << r.err;
  }
}

// The pairs of one run are each in one shard: a shard's copy relabelled as
// another, or the shards of two trees that differ by a file, hold a path
// twice, and a merge of them would stand for no run at all.
TEST_F(ci_test, a_merge_refuses_a_path_in_two_shards) {
  put("s1", cmp({"--json", "--shard=1/2"}).out);
  put("s2", cmp({"--json", "--shard=2/2"}).out);
  put("relabelled", get("s1"));
  edit(work() / "relabelled", "\"shard\":\"1/2\"", "\"shard\":\"2/2\"");
  const std::vector<std::string> whole = lines_of(cmp({"--json"}).out);
  put("twice", whole[0] + "\n" + whole[0] + "\n" + whole.back() + "\n");
  edit(work() / "twice", "\"pairs\":14,\"passed\":2,\"failed\":9",
       "\"pairs\":2,\"passed\":0,\"failed\":2");
  edit(work() / "twice", "\"missing\":1,\"extra\":1,\"trouble\":1",
       "\"missing\":0,\"extra\":0,\"trouble\":0");
  // One more pair, first but one: the second shard of that tree takes what
  // had been the first shard's.
  add("e", "a0.pgm", same);
  add("a", "a0.pgm", same);
  put("other-tree", cmp({"--json", "--shard=2/2"}).out);
  const struct {
    std::vector<std::string> files;
    std::string err;
  } cases[] = {
      {{"s1", "relabelled"}, "Path \"50%,a:b.pgm\" in two shards, also in s1: relabelled\n"},
      {{"relabelled", "s1"}, "Path \"50%,a:b.pgm\" in two shards, also in s1: relabelled\n"},
      {{"s1", "other-tree"},
       "Path \"ctrl\\u0001\\u001b\\u007f.pgm\" in two shards, also in s1: other-tree\n"},
      {{"twice"}, "Path \"50%,a:b.pgm\" twice: twice\n"},
  };
  for (const auto& c : cases)
    for (const char* form : {"-q", "--json", "--junit=merged.xml"}) {
      std::vector<std::string> args = {"--merge", form};
      args.insert(args.end(), c.files.begin(), c.files.end());
      const run_result r = run_tool("graycmp", args);
      EXPECT_EQ(r.status, 2) << c.err;
      EXPECT_EQ(r.err, c.err) << form;
    }
  EXPECT_FALSE(fs::exists(work() / "merged.xml"));
}

// Each pair line's verdict is judged again from its figures by the gates
// of its summary's settings, which the line repeats: a line changed to
// pass, or one that says it was judged by other settings, is refused. One
// case a set of settings, whose two shards are run once for all its lines.
const std::string fails = "50%,a:b.pgm", passes = "nested/deeper/pass.pgm";  // 1 of 6 apart
const struct {
  std::vector<std::string> settings;
  std::string path;  // whose line is changed
  std::string from, to;
  bool verdict;  // or the settings
} changed_lines[] = {
    {{}, fails, "\"verdict\":\"fail\"", "\"verdict\":\"pass\"", true},
    {{}, fails, "\"verdict\":\"fail\"", "\"verdict\":\"missing\"", true},
    {{}, fails, "\"verdict\":\"fail\"", "\"verdict\":\"extra\"", true},
    {{}, fails, "\"reason\":\"pixels\"", "\"reason\":\"ssim\"", true},
    {{}, passes, "\"verdict\":\"pass\"", "\"verdict\":\"fail\"", true},
    {{},
     "size.pgm",
     "\"actual_width\":2,\"actual_height\":3",
     "\"actual_width\":3,\"actual_height\":2",
     true},
    {{}, "size.pgm", "\"reason\":\"size\"", "\"reason\":\"maxval\"", true},
    {{}, "gone.pgm", "\"reason\":null,\"width\":null", "\"reason\":null,\"width\":3", true},
    {{"--max-ratio=10%"}, fails, "\"verdict\":\"fail\"", "\"verdict\":\"pass\"", true},
    {{"--max-ratio=20%"}, fails, "\"verdict\":\"pass\"", "\"verdict\":\"fail\"", true},
    {{"--max-pixels=1"}, fails, "\"verdict\":\"pass\"", "\"verdict\":\"fail\"", true},
    {{"--ssim", "--min-ssim=0.5"}, fails, "\"verdict\":\"fail\"", "\"verdict\":\"pass\"", true},
    {{"--max-pixels=1"}, fails, "\"max_pixels\":1", "\"max_pixels\":2", false},
    {{"--max-pixels=1"}, fails, "\"max_pixels\":1", "\"max_pixels\":null", false},
    {{"--max-ratio=10%"}, fails, "\"max_ratio\":0.1", "\"max_ratio\":0.2", false},
    {{"--max-ratio=10%"}, "gone.pgm", "\"max_ratio\":0.1", "\"max_ratio\":null", false},
    {{}, fails, "\"tolerance\":0", "\"tolerance\":1", false},
    {{}, "gone.pgm", "\"tolerance\":0", "\"tolerance\":1", false},
    {{}, passes, "\"min_ssim\":null", "\"min_ssim\":0.5", false},
    {{"--ssim", "--min-ssim=0.5"}, passes, "\"min_ssim\":0.5", "\"min_ssim\":0.25", false},
    {{}, passes, "\"ssim\":null", "\"ssim\":0.5", false},
};
const merge_settings changed_line_settings[] = {
    {"none", {}},
    {"ratio_10", {"--max-ratio=10%"}},
    {"ratio_20", {"--max-ratio=20%"}},
    {"pixels_1", {"--max-pixels=1"}},
    {"min_ssim", {"--ssim", "--min-ssim=0.5"}},
};

class merge_refusal_test : public ci_test, public ::testing::WithParamInterface<merge_settings> {};

INSTANTIATE_TEST_SUITE_P(settings, merge_refusal_test, ::testing::ValuesIn(changed_line_settings),
                         param_name());

TEST_P(merge_refusal_test, a_merge_refuses_a_verdict_that_the_figures_do_not_give) {
  const std::vector<std::string>& settings = GetParam().settings;
  for (const auto& c : changed_lines) {  // each case is some set's
    EXPECT_TRUE(std::any_of(std::begin(changed_line_settings), std::end(changed_line_settings),
                            [&](const merge_settings& m) { return m.settings == c.settings; }))
        << c.to;
  }
  std::vector<std::vector<std::string>> shards;
  for (const char* shard : {"--shard=1/2", "--shard=2/2"}) {
    std::vector<std::string> args = settings;
    args.insert(args.end(), {"--json", shard});
    shards.push_back(lines_of(cmp(args).out));
  }
  for (const auto& c : changed_lines) {
    if (c.settings != settings) continue;
    std::string changed;
    std::size_t line_number = 0;
    for (const char* shard : {"s1", "s2"}) {
      std::vector<std::string> lines = shards[static_cast<std::size_t>(shard[1] - '1')];
      std::string text;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("{\"path\":\"" + c.path + "\",", 0) == 0) {
          const std::size_t at = lines[i].find(c.from);
          ASSERT_NE(at, std::string::npos) << c.from << " in " << lines[i];
          lines[i].replace(at, c.from.size(), c.to);
          changed = shard;
          line_number = i + 1;
        }
        text += lines[i] + "\n";
      }
      put(shard, text);
    }
    ASSERT_NE(line_number, 0u) << c.path;
    const std::string err = "Not the JSON Lines of graycmp -r --json (line " +
                            std::to_string(line_number) + ": " +
                            (c.verdict ? "a verdict that its figures do not give"
                                       : "settings other than its summary's") +
                            "): " + changed + "\n";
    for (const char* form : {"-q", "--json", "--junit=merged.xml"}) {
      const run_result r = run_tool("graycmp", {"--merge", form, "s1", "s2"});
      EXPECT_EQ(r.status, 2) << c.to;
      EXPECT_EQ(r.err, err) << c.to << " " << form;
    }
    EXPECT_FALSE(fs::exists(work() / "merged.xml"));
  }
}

// A line has a bound, and so has what is held of a stream: past either a
// merge stops at once, and an endless stream fills no disk.
TEST_F(ci_test, a_merge_refuses_a_line_or_a_stream_past_its_bound) {
  put("s1", cmp({"--json", "--shard=1/2"}).out);
  put("s2", cmp({"--json", "--shard=2/2"}).out);
  fs::create_directory(work() / "tmp");
  const std::string not_json = "Not the JSON Lines of graycmp -r --json ";
  // Blanks are JSON's: only the bound refuses these lines.
  std::vector<std::string> lines = lines_of(get("s1"));
  const std::string padding(std::size_t{64} << 20, ' ');
  std::string long_pair;
  for (std::size_t i = 0; i < lines.size(); ++i)
    long_pair += (i == 1 ? padding + lines[i] : lines[i]) + "\n";
  put("long-pair", long_pair);
  put("long-summary", get("s1").insert(get("s1").size() - 1, padding));
  put("just-so", padding.substr(lines[0].size()) + get("s1"));  // a first line of 64 MiB
  const struct {
    std::string command;
    int status;
    std::string err;
  } cases[] = {
      // The file size limit keeps a merge without the bound from filling the disk.
      {"ulimit -f 204800; graycmp --merge /dev/zero s2", 2,
       not_json + "(a line longer than 64 MiB): /dev/zero\n"},
      {"ulimit -f 10240; yes \"$(head -1 s1)\" | graycmp --merge /dev/stdin s2", 2,
       "Stream longer than 10 MiB, the most a merge holds of one: /dev/stdin\n"},
      {"graycmp --merge long-pair s2", 2, not_json + "(a line longer than 64 MiB): long-pair\n"},
      {"graycmp --merge s2 <(cat long-pair)", 2,
       not_json + "(a line longer than 64 MiB): /dev/fd/63\n"},
      {"graycmp --merge long-summary s2", 2,
       not_json + "(a line longer than 64 MiB): long-summary\n"},
      {"graycmp -q --merge just-so s2", 2, ""},  // cut.pgm is in trouble
      {"graycmp -q --merge <(cat just-so) s2", 2, ""},
  };
  for (const auto& c : cases) {
    const run_result r = run({"/bin/bash", "-c",
                              "PATH=" + tool("graycmp").substr(0, tool("graycmp").rfind('/')) +
                                  ":$PATH TMPDIR=tmp; export TMPDIR; " + c.command},
                             work());
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_TRUE(fs::is_empty(work() / "tmp")) << c.command;
  }
}

// The members of a JSON object's text at its top level, as written: the
// commas and braces that separate them are found outside strings only.
std::vector<std::string> members_of(const std::string& object) {
  std::vector<std::string> members;
  std::size_t from = 1;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 1; i + 1 < object.size(); ++i) {
    const char c = object[i];
    if (in_string) {
      if (c == '\\') ++i;
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      members.push_back(object.substr(from, i - from));
      from = i + 1;
    }
  }
  members.push_back(object.substr(from, object.size() - 1 - from));
  return members;
}

// The text with every byte outside strings that pred picks followed by
// more, and every byte inside them (not of an escape) that in_strings
// gives a replacement for replaced.
std::string rewritten(const std::string& text, const std::function<std::string(char)>& outside,
                      const std::function<std::string(char)>& inside) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string && c == '\\') {
      out.append(text, i, text[i + 1] == 'u' ? 6 : 2);
      i += text[i + 1] == 'u' ? 5 : 1;
    } else if (in_string && c != '"') {
      out += inside(c);
    } else {
      if (c == '"') in_string = !in_string;
      out += c == '"' ? std::string(1, c) : outside(c);
    }
  }
  return out;
}

std::string joined_members(const std::vector<std::string>& members, const std::string& comma) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i == 0 ? "" : comma) + members[i];
  return out + "}";
}

// The merge reads graycmp's own layout of a pair line fast, and any other
// layout of the same JSON as well: every pair line of one shard, or every
// other one, rewritten, gives what the lines as written give.
TEST_F(ci_test, a_merge_reads_a_pair_line_in_any_layout_of_its_json) {
  add_ssim_pairs();
  const std::vector<std::string> settings = {"--ssim", "--min-ssim=0.5", "--diff-dir=diffs",
                                             "--regions"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), settings.begin(), settings.end());
    return cmp(args);
  };
  fs::remove(work() / "whole.md");
  const run_result whole = with({"--junit=whole.xml", "--summary=whole.md"});
  for (int k = 1; k <= 3; ++k)
    put("s" + std::to_string(k), with({"--json", "--shard=" + std::to_string(k) + "/3"}).out);
  auto spaced = [](const std::string& line) {
    return "\t " +
           rewritten(
               line,
               [](char c) {
                 // Blanks after each comma, colon and opening, before each
                 // comma and closing: in the lists of regions too.
                 const std::string before = c == ',' || c == '}' || c == ']' ? " " : "";
                 const std::string after =
                     c == ',' || c == ':' || c == '{' || c == '[' ? "\t " : "";
                 return before + std::string(1, c) + after;
               },
               [](char c) { return std::string(1, c); }) +
           " \r";
  };
  auto reordered = [](const std::string& line) {  // the path first, the rest backwards
    std::vector<std::string> m = members_of(line);
    std::reverse(m.begin() + 1, m.end());
    return joined_members(m, ",");
  };
  auto escaped = [](const std::string& line) {  // the names only: the words are read as written
    std::vector<std::string> m = members_of(line);
    for (std::string& member : m) {
      const std::size_t colon = member.find("\":") + 2;
      const std::string key = member.substr(0, colon);
      if (key == "\"path\":" || key == "\"expected\":" || key == "\"actual\":" ||
          key == "\"error\":")
        member = key + rewritten(
                           member.substr(colon), [](char c) { return std::string(1, c); },
                           [](char c) {
                             return c == 'a'   ? std::string("\\u0061")
                                    : c == '/' ? std::string("\\/")
                                               : std::string(1, c);
                           });
    }
    return joined_members(m, ",");
  };
  auto numbers = [](const std::string& line) {
    std::string out =
        std::regex_replace(line, std::regex("\"min_ssim\":0\\.5"), "\"min_ssim\":50E-2");
    out = std::regex_replace(out, std::regex("\"ratio\":([0-9.]+)"), "\"ratio\":$1e+0");
    return std::regex_replace(out, std::regex("\"rmse\":0([,}])"), "\"rmse\":-0.0E-0$1");
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> change;
  } layouts[] = {{"spaced", spaced},
                 {"reordered", reordered},
                 {"escaped", escaped},
                 {"numbers", numbers},
                 {"all at once",
                  [&](const std::string& l) { return spaced(reordered(escaped(numbers(l)))); }}};
  for (const auto& layout : layouts) {
    for (const int every : {1, 2}) {  // every line, or every other one against the layout before
      std::string text;
      std::size_t changed = 0, i = 0;
      for (const std::string& line : lines_of(get("s2"))) {
        const bool pair = line.rfind("{\"schema\":1,\"summary\"", 0) != 0;
        const std::string other = pair && i++ % every == 0 ? layout.change(line) : line;
        changed += other != line;
        text += other + "\n";
      }
      ASSERT_GT(changed, 1u) << layout.name;
      put("changed", text);
      fs::remove(work() / "merged.md");
      const run_result merged = run_tool("graycmp", {"--merge", "--junit=merged.xml",
                                                     "--summary=merged.md", "s1", "changed", "s3"});
      EXPECT_EQ(merged.err, "") << layout.name << ", every " << every;
      EXPECT_EQ(merged.status, whole.status) << layout.name;
      EXPECT_EQ(merged.out, whole.out) << layout.name << ", every " << every;
      EXPECT_EQ(timeless(get("merged.xml")), timeless(get("whole.xml"))) << layout.name;
      EXPECT_EQ(get("merged.md"), get("whole.md")) << layout.name;
    }
  }
}

// A line that is not JSON is refused wherever it breaks, also where it
// looks most like the line before it, whose layout the merge expects.
TEST_F(ci_test, a_merge_refuses_a_pair_line_that_is_not_json) {
  for (int k = 1; k <= 3; ++k)
    put("s" + std::to_string(k), cmp({"--json", "--shard=" + std::to_string(k) + "/3"}).out);
  const std::vector<std::string> lines = lines_of(get("s2"));
  ASSERT_GE(lines.size(), 4u);
  const std::string good = lines[1];  // a pair line, after one read before it
  const struct {
    std::string from, to;
  } breaks[] = {
      {"\"schema\":1", "\"schema\"1"},     // no colon
      {"\"schema\":1", "\"schema\";1"},    // another byte for it
      {"\"schema\":1", "\"schema\"::1"},   // two
      {"\"rmse\":null", "\"rmse\";null"},  // in a key shorter than a word
      {"\"schema\":1",
       "\"sch\x01"
       "ema\":1"},                        // a control byte in a key
      {"\"schema\":1", "\"schema:1"},     // a key left open
      {"\"schema\":1", "\"schema\":01"},  // numbers JSON does not have
      {"\"schema\":1", "\"schema\":1."},
      {"\"schema\":1", "\"schema\":.5"},
      {"\"schema\":1", "\"schema\":-"},
      {"\"schema\":1", "\"schema\":+1"},
      {"\"schema\":1", "\"schema\":1e"},
      {"\"schema\":1", "\"schema\":1,"},      // an empty member
      {"\"bounds\":null", "\"bounds\":nul"},  // words cut or grown
      {"\"bounds\":null", "\"bounds\":nulll"},
      {"\"bounds\":null", "\"bounds\":nulx"},
      {"\"bounds\":null", "\"bounds\":{\"x\":1,}"},  // containers not closed right
      {"\"bounds\":null", "\"bounds\":[1,2}"},
      {"\"bounds\":null", "\"bounds\":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]"},  // too deep
      {".pgm\",\"schema\"", ".pgm\\q\",\"schema\""},  // escapes that are not
      {".pgm\",\"schema\"", ".pgm\\u12\",\"schema\""},
      {".pgm\",\"schema\"", ".pgm\\ud800\",\"schema\""},                 // a lone surrogate
      {".pgm\",\"schema\"", ".pgm\t\",\"schema\""},                      // a control byte in a name
      {"\"verdict\":\"", "\"verdict\":\"x"},                             // no such verdict
      {"\"verdict\":", "\"verdicts\":"},                                 // none at all
      {"\"tolerance_scaled\":false}", "\"tolerance_scaled\":false},"},   // a comma too many
      {"\"tolerance_scaled\":false}", "\"tolerance_scaled\":false} x"},  // text after it
      {"\"tolerance_scaled\":false}", "\"tolerance_scaled\":false"},     // not closed
  };
  for (const auto& b : breaks) {
    const std::size_t at = good.find(b.from);
    ASSERT_NE(at, std::string::npos) << b.from;
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
      text += (i == 1 ? std::string(good).replace(at, b.from.size(), b.to) : lines[i]) + "\n";
    put("broken", text);
    const run_result r = run_tool("graycmp", {"--merge", "s1", "broken", "s3"});
    EXPECT_EQ(r.status, 2) << b.to;
    EXPECT_EQ(r.err, "Not the JSON Lines of graycmp -r --json (line 2): broken\n") << b.to;
  }
}

// A merge reads of each pair line all that any of its outputs tells, and
// refuses a line without it: the files of a failure for the text lines
// (even with -q, which prints none of them), of every pair for JUnit and
// for a report, whose images are read again from them. With --json alone
// the line is given back as it stands, and only its place is read.
TEST_F(ci_test, a_merge_reads_each_line_for_all_that_its_outputs_tell) {
  const run_result run = cmp({"--json", "--shard=1/1"});
  const std::vector<std::string> lines = lines_of(run.out);
  std::size_t pass = lines.size(), failure = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (pass == lines.size() && lines[i].find("\"verdict\":\"pass\"") != std::string::npos)
      pass = i;
    if (failure == lines.size() && lines[i].find("\"verdict\":\"fail\"") != std::string::npos)
      failure = i;
  }
  ASSERT_LT(pass, lines.size());
  ASSERT_LT(failure, lines.size());
  const struct {
    std::vector<std::string> options;
    bool pass_refused, failure_refused;  // without its "expected"
  } cases[] = {
      {{}, false, true},
      {{"-q"}, false, true},
      {{"--json"}, false, false},
      {{"--json", "-q"}, false, false},
      {{"--json", "--junit=run.xml"}, true, true},
      {{"--json", "-q", "--report=review"}, true, true},
      {{"-q", "--report=review"}, true, true},
  };
  for (const std::size_t broken : {pass, failure}) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      if (i == broken) {
        const std::size_t from = line.find("\"expected\":");
        ASSERT_NE(from, std::string::npos);
        line.erase(from, line.find(",\"actual\":", from) + 1 - from);
      }
      text += line + "\n";
    }
    put("broken", text);
    for (const auto& c : cases) {
      std::vector<std::string> args = c.options;
      args.insert(args.begin(), "--merge");
      args.push_back("broken");
      const run_result r = run_tool("graycmp", args);
      std::string what = broken == pass ? "a pass," : "a failure,";
      for (const std::string& option : c.options) what += " " + option;
      if (broken == pass ? c.pass_refused : c.failure_refused) {
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.err, "Not the JSON Lines of graycmp -r --json (line " +
                             std::to_string(broken + 1) + "): broken\n")
            << what;
      } else {
        EXPECT_EQ(r.status, run.status) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
      }
      fs::remove_all(work() / "review");
      fs::remove(work() / "run.xml");
    }
  }
}

}  // namespace
