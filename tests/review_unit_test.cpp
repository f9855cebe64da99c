// The parts of reviewing a run, in process: how the HTML report escapes
// names for its text, its links and its commands (each command run back
// through bash), and how --only and --only-from choose pairs.
#include <fcntl.h>
#include <unistd.h>

#include "escape.h"
#include "html.h"
#include "select.h"
#include "support.h"
#include "walk.h"

namespace {

// Two layers show in the expected strings. A backslash is doubled, tab, newline and carriage
// return get their short escapes, and other control bytes, invisible or text-turning characters
// and bytes that are not UTF-8 become three octal digits each. Markup characters then stand as
// entities. A name that already reads "&amp;" is escaped again, so the page shows it as it is.
TEST(html_test, names_show_as_the_text_they_are) {
  const struct {
    // Strings rather than char pointers, since one name holds a NUL byte and needs its explicit
    // length of 9 to survive.
    std::string name, html;
  } cases[] = {
      {"plain/name.pgm", "plain/name.pgm"},
      {"<img src=x onerror=alert(1)>.pgm", "&lt;img src=x onerror=alert(1)&gt;.pgm"},
      {"\"><svg onload=x>", "&quot;&gt;&lt;svg onload=x&gt;"},
      {"it's & <b>", "it&#39;s &amp; &lt;b&gt;"},
      {"&amp;", "&amp;amp;"},
      {"back\\slash", "back\\\\slash"},
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
      {std::string("nul\0esc\x1b\x7f", 9), "nul\\000esc\\033\\177"},
      {"latin\xe9.pgm", "latin\\351.pgm"},                                   // not UTF-8
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"cut\xe2\x82", "cut\\342\\202"},
      {"\xed\xa0\x80", "\\355\\240\\200"},                  // a surrogate is not UTF-8 either
      {"\xe2\x80\xaelive.gpm", "\\342\\200\\256live.gpm"},  // U+202E turns it around
      {"zero\xe2\x80\x8bwidth", "zero\\342\\200\\213width"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_text(c.name), c.html) << c.name;
}

TEST(html_test, links_percent_encode_every_byte_but_unreserved_ones) {
  // The slash stays as it is too, because it separates the parts of the path.
  EXPECT_EQ(url_path("/tmp/a b/<x>#?%&'\".pgm"), "/tmp/a%20b/%3Cx%3E%23%3F%25%26%27%22.pgm");
  // Encoding goes byte by byte, so the two-byte letter gives %C3%A9 and the stray \xe0, which is
  // no UTF-8, still gives a usable %E0.
  EXPECT_EQ(url_path("d\xc3\xa9j\xe0/\n"), "d%C3%A9j%E0/%0A");
  EXPECT_EQ(url_path("A-z_0.9~"), "A-z_0.9~");
}

class shell_word_test : public scratch_test {};

// Each word, pasted after a command in a script of each shell that the
// manual names (bash, and zsh and ksh where they are installed), reaches
// it as the one argument it stands for, and nothing in it runs.
TEST_F(shell_word_test, a_word_gives_back_exactly_the_name) {
  REQUIRE_PROGRAM("bash");
  // No name holds a NUL, as a command argument cannot carry one. The U+202E literal is split in
  // two because the "e" that follows would otherwise be read as another hex digit of \xae.
  const std::string names[] = {"plain.pgm",
                               "with space.pgm",
                               "it's.pgm",
                               "$(touch pwned).pgm",
                               "`touch pwned`",
                               "a\"b\\c",
                               "new\nline",
                               "tab\t",
                               "latin\xe9",
                               "\x01\x7f'",
                               "--only=x y",
                               "",
                               "-",
                               "*",
                               "!x",
                               "\xe2\x80\xae"
                               "evil.pgm",  // U+202E
                               "zero\xe2\x80\x8bwidth",
                               "c1\xc2\x85",
                               "=ls",  // zsh: /usr/bin/ls
                               "=no-such-command.pgm",
                               "a=~"};
  for (const char* shell_name : {"bash", "zsh", "ksh"}) {
    // Only bash is required; a shell that is not installed is passed over.
    if (!have_program(shell_name)) continue;
    for (const std::string& name : names) {
      const std::string word = shell_word(name);
      // printf reuses its format for further arguments, so a word that fell apart would print
      // "[with][space.pgm]" and not match. The word goes into a script file so that no outer
      // command line gets to interpret it first.
      put("paste.sh", "printf '[%s]' " + word + "\n");
      const run_result r = shell(std::string(shell_name) + " paste.sh", work());
      EXPECT_EQ(r.status, 0) << shell_name << ": " << word << r.err;
      EXPECT_TRUE(same_bytes(r.out, "[" + name + "]")) << shell_name << ": " << word;
    }
  }
  // Two of the names would create this file if a shell ran the command inside them.
  EXPECT_FALSE(fs::exists(work() / "pwned"));
  EXPECT_EQ(shell_word("plain/name-1.pgm"), "plain/name-1.pgm");
  // A single quote cannot stand inside single quotes, so the word closes them, adds an escaped
  // quote and opens them again.
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  // Three octal digits end the escape by themselves, whatever character comes next.
  EXPECT_EQ(shell_word("a\nb"), "$'a\\012b'");
  // What shows as nothing, or turns the text around, is given as its bytes.
  EXPECT_EQ(shell_word("\xe2\x80\xae"
                       "a'b"),
            "$'\\342\\200\\256a\\'b'");
  // Printable UTF-8 needs no byte escapes; the space alone calls for the quotes.
  EXPECT_EQ(shell_word("\xc3\xa9t\xc3\xa9 x"), "'\xc3\xa9t\xc3\xa9 x'");
}

TEST(html_test, each_kind_has_its_own_command) {
  html_setup tree;
  tree.expected = "golden images";
  // A root that begins with a dash shows why the commands put "--" before the operands.
  tree.actual = "-out";
  tree.tree = true;
  tree.options = "-t 2";
  html_pair pair;
  pair.path = "menus/it's.pgm";
  // Of the commands below only rm names this file; the graycmp ones give the two roots and select
  // the pair by its relative path.
  pair.expected = "golden images/menus/it's.pgm";
  const struct {
    verdict kind;
    const char* command;
  } cases[] = {
      {verdict::fail,
       "graycmp -r --update=failed -t 2 '--only=menus/it'\\''s.pgm' -- 'golden images' -out"},
      {verdict::extra,
       "graycmp -r --update=new -t 2 '--only=menus/it'\\''s.pgm' -- 'golden images' -out"},
      {verdict::missing, "rm -- 'golden images/menus/it'\\''s.pgm'"},
      {verdict::trouble, ""},
  };
  for (const auto& c : cases) {
    pair.kind = c.kind;
    EXPECT_EQ(accept_command(tree, pair), c.command);
  }
  // Without a tree there is one pair only, so both -r and --only drop out, even though pair.path
  // is still set.
  html_setup one = tree;
  one.tree = false;
  pair.kind = verdict::fail;
  EXPECT_EQ(accept_command(one, pair), "graycmp --update=failed -t 2 -- 'golden images' -out");
}

// Empty and "." parts are dropped, while a leading slash, a ".." part or a path with nothing left
// is refused. "a/../b.pgm" is not resolved to "b.pgm", and "..." is an ordinary name.
TEST(select_test, paths_are_normalised_and_what_no_pair_can_be_is_refused) {
  const struct {
    const char* text;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"a.pgm", "a.pgm"},
      {"./a.pgm", "a.pgm"},
      {"a//b/./c.pgm", "a/b/c.pgm"},
      {"menus/", "menus"},
      {"/a.pgm", nullptr},
      {"a/../b.pgm", nullptr},
      {"..", nullptr},
      {"", nullptr},
      {"./", nullptr},
      {"a b/\n.pgm", "a b/\n.pgm"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> path = normal_path(c.text);
    if (c.path == nullptr)
      EXPECT_FALSE(path) << c.text;
    else
      EXPECT_EQ(path.value_or("(refused)"), c.path) << c.text;
  }
}

// Marks the entries found on neither side, so that one comparison of strings checks both the paths
// and that state.
std::vector<std::string> paths_of(const std::vector<pair_entry>& pairs) {
  std::vector<std::string> paths;
  for (const pair_entry& p : pairs)
    paths.push_back(p.path + (p.where == side::neither ? " (neither)" : ""));
  return paths;
}

TEST(select_test, a_path_chooses_its_pair_a_folder_everything_under_it) {
  // In byte order "." comes before "/" and "/" before "0", so m.pgm stands between m and what lies
  // under it, and m0/ follows directly. A match on the bare prefix "m" would take in both.
  const std::vector<pair_entry> all = {
      {"a.pgm", side::both, {}},
      {"m", side::both, {}},
      {"m.pgm", side::both, {}},
      {"m/x.pgm", side::both, {}},
      {"m/y/z.pgm", side::actual_only, {}},
      {"m0/x.pgm", side::both, {}},
      {"shut", side::unreadable, "e/shut"},
      {"z.pgm", side::expected_only, {}},
  };
  const struct {
    std::vector<std::string> listed;
    // The result keeps path order, whatever the order of the list, and a path listed twice appears
    // once. A listed path that matches nothing is added as an entry of its own, in its sorted
    // place.
    std::vector<std::string> kept;
  } cases[] = {
      {{"a.pgm"}, {"a.pgm"}},
      {{"m"}, {"m", "m/x.pgm", "m/y/z.pgm"}},  // not m.pgm nor m0/
      {{"z.pgm", "a.pgm", "z.pgm"}, {"a.pgm", "z.pgm"}},
      {{"shut/deep/in.pgm"}, {"shut"}},  // the unreadable folder speaks for it
      {{"nowhere.pgm", "m/y"}, {"m/y/z.pgm", "nowhere.pgm (neither)"}},
      {{"m/x.pgm/more"}, {"m/x.pgm/more (neither)"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, since select_pairs changes the vector in place.
    std::vector<pair_entry> pairs = all;
    select_pairs(pairs, c.listed);
    EXPECT_EQ(paths_of(pairs), c.kept) << c.listed[0];
  }
}

class list_test : public scratch_test {
 protected:
  // Passes the text through a real file, because read_path_list takes a descriptor; opening and
  // closing it is left to this helper.
  error read(const bytes& text, std::vector<std::string>& paths) {
    put("list", text);
    const int fd = ::open((work() / "list").c_str(), O_RDONLY | O_CLOEXEC);
    const error e = read_path_list(fd, paths);
    ::close(fd);
    return e;
  }
};

TEST_F(list_test, a_list_is_a_path_a_line_or_a_runs_json_lines) {
  // The \\n here is a JSON escape, which must come back as a real newline in the path. A plain
  // list could not carry such a name, as a newline ends its entry.
  const std::string pair_line =
      "{\"path\":\"x\\ny.pgm\",\"schema\":1,\"expected\":\"e/x\\ny.pgm\",\"actual\":\"a/"
      "x\\ny.pgm\","
      "\"verdict\":\"missing\",\"reason\":null}";
  // The summary line closes a run's output and adds no path to the list.
  const std::string summary =
      "{\"schema\":1,\"summary\":{\"pairs\":1,\"passed\":0,\"failed\":0,\"missing\":1,\"extra\":0,"
      "\"trouble\":0,\"shard\":null,\"settings\":{}}}";
  const struct {
    bytes text;
    std::vector<std::string> paths;
    // An empty string means success. An empty list is no error either and gives no paths.
    const char* error;
  } cases[] = {
      {"a.pgm\n\n./b/c.pgm\n{x}.pgm", {"a.pgm", "b/c.pgm", "{x}.pgm"}, ""},
      {"{x}.pgm\nb.pgm\n", {"{x}.pgm", "b.pgm"}, ""},  // a name, not JSON
      {"\n" + pair_line + "\n\n" + summary + "\n", {"x\ny.pgm"}, ""},
      {pair_line + "\nb.pgm\n", {}, "Not the JSON Lines of graycmp -r --json (line 2)"},
      {"a.pgm\n../b.pgm\n", {}, "Not a relative path (line 2)"},
      {"a.pgm\n/b.pgm\n", {}, "Not a relative path (line 2)"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    const error e = read(c.text, paths);
    EXPECT_EQ(e.what(), c.error) << c.text;
    // After an error the contents of paths are left unchecked, so the cases promise nothing about
    // them.
    if (!e) {
      EXPECT_EQ(paths, c.paths) << c.text;
    }
  }
}

}  // namespace
