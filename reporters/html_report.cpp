#include "html_report.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "ci_report.h"
#include "fail.h"
#include "output_file.h"
#include "png_io.h"
#include "spilled_text.h"
#include "temporaries.h"

namespace {

// ---------------------------------------------------------------------------
// The page's fixed parts

const char* const style_sheet =
    "body{font:14px/1.45 system-ui,sans-serif;margin:1em 2em;color:#222;background:#fff}"
    "code{font:13px ui-monospace,monospace;white-space:pre-wrap;word-break:break-all}"
    "h1{font-size:20px}h2{font-size:17px;margin-top:1.5em}"
    "h3{margin:4px 0;font-size:15px;font-weight:normal}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 10px}"
    "td{text-align:right}"
    "article{border-top:1px solid #ddd;padding:8px 0 12px}"
    ".verdict{display:inline-block;padding:0 6px;border-radius:3px;color:#fff;background:#b00;"
    "font-weight:bold}"
    ".missing .verdict{background:#a50}.extra .verdict{background:#05a}"
    ".trouble .verdict{background:#555}"
    ".updated{color:#070;font-weight:bold}.note{color:#a00}"
    ".images{display:flex;flex-wrap:wrap;gap:14px;align-items:flex-start}"
    "figure{margin:0;max-width:100%}figcaption{color:#555}"
    "img{display:block;image-rendering:pixelated;max-width:100%;height:auto;"
    "background:repeating-conic-gradient(#ddd 0 25%,#fff 0 50%) 0 0/16px 16px}"
    ".slider{--split:50%;max-width:100%}.stack{position:relative}"
    ".stack .over{position:absolute;left:0;top:0;width:100%;height:100%;"
    "clip-path:inset(0 calc(100% - var(--split)) 0 0)}"
    ".slider input{display:block;width:100%;margin:4px 0 0}";

// The page's one script: a slider moves the edge of the actual image laid
// over the expected one. Its hash is in the content security policy, which
// lets no other script run: an event handler or a script element that a
// name slipped past the escaping would be refused, and said so on the
// console.
const char* const script =
    "document.addEventListener('input',function(e){var t=e.target;"
    "if(t.classList.contains('split'))"
    "t.parentNode.style.setProperty('--split',t.value+'%');});";
const char* const script_hash = "sha256-AdcPfpRAkTZmGO+L9yPAQT+7oqtmwUqdS8JDLh6Fe9g=";

// The images are spread over this many folders: files made in one folder
// at once wait for each other (on 15 cores, 3000 small images were made
// five times as fast in 16 folders as in one, and removed three times as
// fast), and pairs that are done together have indexes that follow each
// other.
constexpr std::size_t image_folders = 16;

// The list of what a report made, in its folder: the next report removes
// what it lists and nothing else, and replaces no folder that holds
// anything it does not list.
const char* const manifest_name = "graycmp-report.txt";
const char* const manifest_head =
    "# The files of a graycmp report, which the next report in this folder replaces.\n";
// A report's folders go two deep; a list that names deeper ones was not
// written by a report.
constexpr int report_depth = 3;
constexpr std::size_t manifest_limit = std::size_t{64} << 20;

const char* const role_names[] = {"expected", "actual", "difference"};

// ---------------------------------------------------------------------------
// Escaping

// A name as the page shows it: as the text lines escape it, and more
// (append_escaped_for_page), then as markup.
void append_html(std::string& out, const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  append_escaped_for_page(shown, text);
  append_markup(out, shown);
}

bool plain_shell_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-_./=+,:@%", c) != nullptr;
}

// ---------------------------------------------------------------------------
// The folder

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in a folder, but . and ..; the folder's descriptor is taken.
std::vector<std::string> entries_of(file_descriptor fd) {
  std::vector<std::string> names;
  const folder_stream dir = open_folder(std::move(fd));
  if (dir == nullptr) return names;
  for (const dirent* entry; (entry = ::readdir(dir.get())) != nullptr;)
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  return names;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() < 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a report makes a file or folder of this name: its page, its list,
// its folder of images, their folders and the images in them.
bool report_name(std::string_view name) {
  if (name == "index.html" || name == manifest_name || name == "images/") return true;
  if (name.substr(0, 7) != "images/") return false;
  name.remove_prefix(7);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || !all_digits(name.substr(0, slash))) return false;
  const std::string_view folder = name.substr(0, slash), file = name.substr(slash + 1);
  const unsigned long k = std::stoul(std::string(folder));
  if (k >= image_folders || std::to_string(k) != folder) return false;
  if (file.empty()) return true;
  const std::size_t dash = file.find('-');
  if (dash == std::string_view::npos || !all_digits(file.substr(0, dash)) ||
      std::stoull(std::string(file.substr(0, dash))) % image_folders != k)
    return false;
  for (const char* role : role_names)
    if (file.substr(dash + 1) == std::string(role) + ".png") return true;
  return false;
}

// What a report lists of its folder (open at fd): its files by name, its
// folders with a slash after. Empty where there is no list; bad is set
// where a list names what no report makes.
std::unordered_set<std::string> read_manifest(int fd, bool& bad) {
  std::unordered_set<std::string> listed;
  bad = false;
  const file_descriptor list(::openat(fd, manifest_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (list.get() < 0 || ::fstat(list.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > manifest_limit)
    return listed;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t got = read_retrying(list.get(), text.data(), text.size());
  if (got != info.st_size || text.rfind(manifest_head, 0) != 0) return listed;
  for (std::size_t at = std::strlen(manifest_head); at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string name = text.substr(at, end - at);
    bad = bad || !report_name(name);
    listed.insert(std::move(name));
    at = end + 1;
  }
  listed.insert(manifest_name);
  return listed;
}

// Goes through the folder open at fd (taken), whose path in the report is
// prefix: every entry that listed names, as the file or folder it is, is
// the report's; anything else is not, and its path goes to foreign. With
// remove, the report's files and folders are removed, and what is not
// the report's stays. False where the folder holds anything foreign.
// What cannot be removed is not checked for here: it stays, and so the
// report's folder does (remove_report's rmdir fails).
bool sweep(file_descriptor fd, const std::string& prefix,
           const std::unordered_set<std::string>& listed, bool remove, std::string& foreign,
           int depth = report_depth) {
  bool own = true;
  const file_descriptor at(::dup(fd.get()));
  for (const std::string& name : entries_of(std::move(fd))) {
    const std::string path = prefix + name;
    struct stat info {};
    if (at.get() < 0 || ::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      own = false;
      continue;
    }
    if (S_ISDIR(info.st_mode) && depth > 0 && listed.count(path + "/") != 0) {
      file_descriptor inner(
          ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.get() < 0 ||
          !sweep(std::move(inner), path + "/", listed, remove, foreign, depth - 1)) {
        own = false;
      } else if (remove) {
        ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
      }
    } else if (S_ISREG(info.st_mode) && listed.count(path) != 0) {
      if (remove) ::unlinkat(at.get(), name.c_str(), 0);
    } else {
      if (foreign.empty()) foreign = path;
      own = false;
    }
  }
  return own;
}

// Why the folder may not be replaced by a report, or nothing: it must be
// empty, or hold nothing but what its report's list names.
std::string refusal(const std::string& folder) {
  file_descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return "Unable to open folder";
  bool bad = false;
  const std::unordered_set<std::string> listed = read_manifest(fd.get(), bad);
  std::string foreign;
  if (bad) return "Report folder holds files that graycmp did not write";
  if (listed.empty()) {
    const bool empty = entries_of(std::move(fd)).empty();
    return empty ? "" : "Folder is neither empty nor a report of graycmp";
  }
  if (!sweep(std::move(fd), "", listed, false, foreign))
    return "Report folder holds files that graycmp did not write";
  return "";
}

std::string image_folder(std::size_t index) {
  return "images/" + std::to_string(index % image_folders);
}

std::string image_name(std::size_t index, image_role role) {
  return image_folder(index) + "/" + std::to_string(index) + "-" +
         role_names[static_cast<int>(role)] + ".png";
}

// Removes what an old report's list names of its folder, and the folder:
// its image folders each on a thread of their own, then the rest. False
// where something that it does not list is left.
bool remove_report(const std::string& folder) {
  file_descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  bool bad = false;
  const std::unordered_set<std::string> listed = read_manifest(fd.get(), bad);
  if (bad) return false;
  // No list: the folder was empty when the run began, and goes if it
  // still is.
  if (listed.empty()) return ::rmdir(folder.c_str()) == 0;
  std::vector<std::thread> threads;
  std::string foreign[image_folders];
  const file_descriptor images(
      ::openat(fd.get(), "images", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (std::size_t k = 0; images.get() >= 0 && k < image_folders; ++k) {
    const std::string name = image_folder(k);
    if (listed.count(name + "/") == 0) continue;
    file_descriptor inner(::openat(images.get(), std::to_string(k).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    try {
      threads.emplace_back([inner = std::move(inner), name, k, &listed, &foreign]() mutable {
        sweep(std::move(inner), name + "/", listed, true, foreign[k], report_depth - 2);
      });
    } catch (const std::system_error&) {
      break;  // the rest with the folder
    }
  }
  for (std::thread& t : threads) t.join();
  // The image folders, emptied, go with the rest.
  std::string left;
  const bool whole = sweep(std::move(fd), "", listed, true, left);
  return whole && ::rmdir(folder.c_str()) == 0;
}

// The size an image is shown at: small ones enlarged by a whole factor, so
// that a sample stays a square of whole pixels; large ones shrink to fit.
std::pair<int, int> shown_size(int width, int height) {
  const int longer = std::max(width, height);
  const int zoom = std::clamp(256 / std::max(longer, 1), 1, 16);
  return {width * zoom, height * zoom};
}

}  // namespace

std::string html_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_html(out, text);
  return out;
}

std::string url_path(const std::string& path) {
  std::string out;
  append_url_path(out, path);
  return out;
}

std::string shell_word(const std::string& text) {
  // A word that begins with = zsh takes for a command's path (=ls is
  // /usr/bin/ls), or refuses where there is no such command.
  bool plain = !text.empty() && text[0] != '=', quotable = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = plain && plain_shell_byte(c);
    const std::size_t n = utf8_length(text, i);
    quotable = quotable && c >= 0x20 && c != 0x7f && n != 0 && visible_character(text, i, n);
    i += std::max<std::size_t>(n, 1);
  }
  if (plain) return text;
  std::string out;
  if (quotable) {
    out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (n == 0 || c < 0x20 || c == 0x7f || !visible_character(text, i, n)) {
      // Each byte of an invisible character, as the bytes that it is: in
      // three octal digits, which every shell that takes $'...' reads
      // alike (ksh reads \x with every hex digit after it, so that
      // \xe9a is one character).
      for (const std::size_t end = i + std::max<std::size_t>(n, 1); i < end; ++i)
        append_octal(out, static_cast<unsigned char>(text[i]));
      continue;
    }
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.append(text, i, n);
    i += n;
  }
  return out + "'";
}

std::string accept_command(const html_setup& setup, const html_pair& pair) {
  const std::string operands = " -- " + shell_word(setup.expected) + " " + shell_word(setup.actual);
  const std::string options = setup.options.empty() ? "" : " " + setup.options;
  const char* mode = pair.kind == verdict::fail ? "failed" : "new";
  switch (pair.kind) {
    case verdict::fail:
    case verdict::extra:
      if (!setup.stream.empty()) return "";
      if (!setup.tree) return std::string("graycmp --update=") + mode + options + operands;
      return std::string("graycmp -r --update=") + mode + options + " " +
             shell_word("--only=" + pair.path) + operands;
    case verdict::missing:
      return "rm -- " + shell_word(pair.expected);
    default:
      return "";
  }
}

struct html_report::state {
  html_setup setup;
  std::string target;  // the folder's name, links followed
  std::string hidden;  // where it is made
  int slot = -1;
  bool published = false;  // the folder is in place
  // Which image folders have been made, made as they are first needed.
  mutable std::atomic<bool> made[image_folders] = {};
  std::string started, cwd;
  spilled_text parts[4];  // fail, missing, extra, trouble
  // What has been made in the hidden folder, for its list.
  std::mutex made_lock;
  std::string made_names;
  void made_name(const std::string& name) {
    const std::lock_guard<std::mutex> hold(made_lock);
    made_names += name;
    made_names += '\n';
  }
};

html_report::html_report(const html_setup& setup) : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.setup = setup;
  std::string target = setup.dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* real = ::realpath(target.c_str(), nullptr);
    if (real == nullptr) fail("Unable to open folder", setup.dir);
    target = real;
    std::free(real);
  }
  const std::string base = base_of(target);
  if (base.empty() || base == "." || base == ".." || target == "/")
    fail("Not a folder that can be replaced whole", setup.dir);
  bool exists = ::stat(target.c_str(), &info) == 0;
  if (exists && !S_ISDIR(info.st_mode)) fail("Not a folder", setup.dir);
  if (exists) {
    if (const std::string why = refusal(target); !why.empty()) fail(why, setup.dir);
  }
  s.target = target;
  s.hidden = hidden_name_beside(target, ".XXXXXX");
  {
    // The folder and its entry in the list that signals clean up come into
    // being together.
    const critical_section held;
    if (::mkdtemp(s.hidden.data()) == nullptr) {
      s.hidden.clear();
    } else {
      s.slot = track_temporary_folder(s.hidden);
    }
  }
  if (s.hidden.empty()) fail("Unable to make folder", hidden_name_beside(target, ""));
  // As an old report's folder was, or as a new folder would be.
  if (::chmod(s.hidden.c_str(), exists ? info.st_mode & 07777 : 0777 & ~process_umask()) != 0)
    fail("Unable to make folder", s.hidden);
  if (::mkdir((s.hidden + "/images").c_str(), 0777) != 0) fail("Unable to make folder", s.hidden);
  s.made_name("images/");

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[64] = "";
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
  s.started = stamp;
  char* here = ::getcwd(nullptr, 0);
  if (here != nullptr) {
    s.cwd = here;
    std::free(here);
  }
}

// A report never put in place (a fuzzer's run that threw) takes its
// hidden folder with it.
html_report::~html_report() {
  state& s = *state_;
  if (s.published || s.hidden.empty()) return;
  const critical_section held;
  remove_folder(s.hidden.c_str());
  untrack_temporary(s.slot);
}

error html_report::write_image(std::size_t index, image_role role, const pgm_header& header,
                               const raster_producer& produce) const {
  // The folder is put in place whole: each file in it is simply made, in a
  // critical section, so that a signal that removes the folder meanwhile
  // finds every file that will be there.
  const std::string name = image_name(index, role);
  const std::string folder = state_->hidden + "/" + image_folder(index);
  const std::string path = state_->hidden + "/" + name;
  std::atomic<bool>& made = state_->made[index % image_folders];
  file_descriptor fd;
  bool folder_made = true, folder_new = false;
  {
    const critical_section held;
    if (!made.load()) {
      folder_new = ::mkdir(folder.c_str(), 0777) == 0;
      folder_made = folder_new || errno == EEXIST;
      made.store(folder_made);
    }
    if (folder_made)
      fd = file_descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }
  // Listed once made, whether or not its image is then written whole.
  if (folder_new) state_->made_name(image_folder(index) + "/");
  if (!folder_made) return "Unable to make folder";
  if (fd.get() < 0) return "Unable to open file";
  state_->made_name(name);
  const pgm_header shown{header.width, header.height, 255};
  // Runs alone find nothing in an image that repeats itself in other ways
  // (a texture, text, a pattern), nor in the overlay of one that the
  // difference is: matches at any distance pack those too, and took a
  // third less time for the whole report (bench/tree --report).
  const png_packing packing = png_packing::matches;
  if (header.maxval == 255)
    return try_write_png(fd.get(), name, shown, std::nullopt, produce, packing);
  const bool wide = header.maxval > 255;
  const auto maxval = static_cast<unsigned>(header.maxval);
  return try_write_png(
      fd.get(), name, shown, std::nullopt,
      [&produce, wide, maxval](std::size_t first, std::size_t count, unsigned char* out) {
        std::vector<unsigned char> raw(count * (wide ? 2 : 1));
        produce(first, count, raw.data());
        for (std::size_t i = 0; i < count; ++i) {
          const unsigned v = wide ? raw[2 * i] << 8 | raw[2 * i + 1] : raw[i];
          out[i] = static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
        }
      },
      packing);
}

void show_images(const html_report& page, const gray_image* expected, const gray_image* actual,
                 const gray_image* mask, const compare_settings& settings,
                 const compare_result* result, html_pair& shown) {
  auto put = [&](image_role role, const pgm_header& header, const raster_producer& produce) {
    const int r = static_cast<int>(role);
    if (const error e = page.write_image(shown.index, role, header, produce)) {
      shown.note = e.what() + ": " + image_name(shown.index, role);
      return;
    }
    shown.width[r] = header.width;
    shown.height[r] = header.height;
  };
  auto whole = [](const gray_image& image) -> raster_producer {
    return [&image](std::size_t first, std::size_t count, unsigned char* out) {
      const std::size_t bytes = image.wide() ? 2 : 1;
      std::memcpy(out, image.pixels.data() + first * bytes, count * bytes);
    };
  };
  if (expected != nullptr) put(image_role::expected, expected->header, whole(*expected));
  if (actual != nullptr) put(image_role::actual, actual->header, whole(*actual));
  if (result == nullptr || !result->headers_agree()) return;
  compare_settings overlay = settings;
  overlay.style = diff_style::overlay;
  put(image_role::difference, expected->header,
      difference_image(*expected, *actual, mask, overlay));
}

std::string html_report::format(const html_pair& pair) const {
  const state& s = *state_;
  const char* word = verdict_word(pair.kind);
  std::string x;
  x.reserve(2048);
  x += "<article class=\"pair ";
  x += word;
  x += "\" id=\"p" + std::to_string(pair.index) + "\" data-path=\"";
  append_html(x, pair.path);
  x += "\">\n<h3><span class=\"verdict\">";
  x += word;
  x += "</span> <code class=\"path\">";
  append_html(x, pair.path);
  x += "</code>";
  if (pair.updated) x += " <span class=\"updated\">updated</span>";
  x += "</h3>\n";
  std::string details;
  pair_message(details, pair.kind, pair.expected, pair.actual, pair.details);
  x += "<p class=\"figures\">";
  append_html(x, details);
  x += "</p>\n";
  if (!pair.note.empty()) {
    x += "<p class=\"note\">Not shown: ";
    append_html(x, pair.note);
    x += "</p>\n";
  }
  auto image = [&](int r, const char* extra) {
    const auto [w, h] = shown_size(pair.width[r], pair.height[r]);
    x += "<img loading=\"lazy\" decoding=\"async\" src=\"";
    x += image_name(pair.index, static_cast<image_role>(r));
    x += "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" alt=\"";
    x += role_names[r];
    x += "\"";
    x += extra;
    x += ">";
  };
  const bool any = pair.width[0] != 0 || pair.width[1] != 0 || pair.width[2] != 0;
  if (any) {
    x += "<div class=\"images\">\n";
    for (int r = 0; r < 3; ++r) {
      if (pair.width[r] == 0) continue;
      x += "<figure class=\"";
      x += role_names[r];
      x += "\">";
      image(r, "");
      x += "<figcaption>";
      // The link is the image in the report, at its own size: relative,
      // so that the report opens wherever it is copied; the file compared
      // is named in its title.
      x += "<a href=\"";
      x += image_name(pair.index, static_cast<image_role>(r));
      x += "\"";
      if (r != 2) {
        x += " title=\"";
        append_html(x, r == 0 ? pair.expected : pair.actual);
        x += "\"";
      }
      x += ">";
      x += role_names[r];
      x += "</a>";
      x += " " + std::to_string(pair.width[r]) + "&times;" + std::to_string(pair.height[r]);
      x += "</figcaption></figure>\n";
    }
    // The slider, where the two images have one size.
    if (pair.width[0] != 0 && pair.width[0] == pair.width[1] && pair.height[0] == pair.height[1]) {
      x += "<figure class=\"slider\"><div class=\"stack\">";
      image(0, " class=\"under\"");
      image(1, " class=\"over\"");
      x += "</div><input type=\"range\" class=\"split\" min=\"0\" max=\"100\" value=\"50\" "
           "aria-label=\"actual on the left, expected on the right\">"
           "<figcaption>actual | expected</figcaption></figure>\n";
    }
    x += "</div>\n";
  }
  if (pair.updated) {
    x += "<p class=\"accept\">Accepted by this run: the baseline is now the actual image.</p>\n";
  } else if (const std::string command = accept_command(s.setup, pair); !command.empty()) {
    x += pair.kind == verdict::missing
             ? "<p class=\"accept\">graycmp never deletes a baseline; to accept that it is gone: "
             : "<p class=\"accept\">Accept: ";
    x += "<code class=\"command\">";
    append_markup(x, command);
    x += "</code></p>\n";
  }
  x += "</article>\n";
  return x;
}

void html_report::add(verdict kind, std::string part) {
  if (kind == verdict::pass) return;
  state_->parts[static_cast<int>(kind) - 1].append(part);
}

namespace {

// The page's head: its title, the counts and the commands that accept the
// run's failures and run it again.
std::string page_head(const html_setup& setup, const std::string& started, const std::string& cwd,
                      const verdict_counts& counts, std::size_t updated) {
  std::size_t total = 0;
  for (const std::size_t n : counts) total += n;
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"generator\" content=\"graycmp\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src 'self'; style-src 'unsafe-inline'; script-src '";
  head += script_hash;
  head +=
      "'; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  const std::string title =
      "graycmp: " + html_text(setup.expected) + " and " + html_text(setup.actual);
  head += title + "</title>\n<style>";
  head += style_sheet;
  head += "</style>\n</head>\n<body>\n<header>\n<h1>" + title + "</h1>\n<p>Compared ";
  append_html(head, started);
  head += " in <code>";
  append_html(head, cwd);
  head +=
      "</code>.</p>\n<table class=\"counts\">\n<tr><th>pairs</th><th>passed</th>"
      "<th>failed</th><th>missing</th><th>extra</th><th>trouble</th><th>updated</th></tr>\n"
      "<tr><td id=\"count-pairs\">" +
      std::to_string(total) + "</td>";
  static const char* const ids[] = {"passed", "failed", "missing", "extra", "trouble"};
  for (int k = 0; k < 5; ++k)
    head += "<td id=\"count-" + std::string(ids[k]) + "\">" + std::to_string(counts[k]) + "</td>";
  head += "<td id=\"count-updated\">" + std::to_string(updated) + "</td></tr>\n</table>\n";
  std::string options = setup.options.empty() ? "" : " " + setup.options;
  if (!setup.selection.empty()) options += " " + setup.selection;
  const std::string operands = " -- " + shell_word(setup.expected) + " " + shell_word(setup.actual);
  const std::string mode = setup.tree ? "graycmp -r" : "graycmp";
  // The words are those of bash, zsh and ksh ($'...'); dash would take
  // them otherwise.
  head += "<p>Each command is for bash, zsh or ksh, to paste as it shows.</p>\n";
  const std::size_t acceptable =
      counts[static_cast<int>(verdict::fail)] + counts[static_cast<int>(verdict::extra)] - updated;
  if (!setup.stream.empty()) {
    head += "<p class=\"note\">No command accepts a pair or runs the check again: ";
    append_html(head, setup.stream);
    head +=
        " was read as a stream (standard input, a pipe or a device), which cannot be read "
        "again.</p>\n";
  } else {
    if (acceptable > 0) {
      head += "<p>Accept every failure and extra image shown: <code class=\"command\">";
      append_markup(head, mode + " --update=all" + options + operands);
      head += "</code></p>\n";
    }
    head += "<p>Run again: <code class=\"command\">";
    append_markup(head, mode + options + " " + shell_word("--report=" + setup.dir) + operands);
    head += "</code></p>\n";
  }
  head += "</header>\n<main>\n";
  return head;
}

}  // namespace

// The report's list of what it wrote, and its page, in the hidden folder.
error html_report::write_files(const std::string& head, const verdict_counts& counts) {
  state& s = *state_;
  static const char* const headings[] = {"Failed", "Missing", "Extra", "Trouble"};
  static const char* const section_ids[] = {"failed", "missing", "extra", "trouble"};

  s.made_name("index.html");
  output_file list(s.hidden + "/" + manifest_name);
  if (!list.error().empty() ||
      !list.write(manifest_head, s.made_names.data(), s.made_names.size()) || !list.commit())
    return list.error().empty() ? "Unable to write file" : list.error();
  output_file page(s.hidden + "/index.html");
  bool written = page.error().empty() && page.write(head.data(), head.size());
  for (int k = 0; written && k < 4; ++k) {
    const std::size_t n = counts[k + 1];
    if (n == 0) continue;
    const std::string open = "<section id=\"" + std::string(section_ids[k]) + "\">\n<h2>" +
                             headings[k] + " (" + std::to_string(n) + ")</h2>\n";
    static const std::string close = "</section>\n";
    written = page.write(open.data(), open.size()) && s.parts[k].copy_to(page) &&
              page.write(close.data(), close.size());
  }
  const std::string tail =
      std::string("</main>\n<script>") + script + "</script>\n</body>\n</html>\n";
  written = written && page.write(tail.data(), tail.size()) && page.commit();
  if (!written) return page.error().empty() ? "Unable to write file" : page.error();
  return {};
}

// In place whole: swapped with an old report in one step, or moved in
// where there is none. Where the filesystem cannot swap, the old report
// goes aside, then the new one in. The old one, at a hidden name that a
// signal removes, is removed after.
error html_report::put_in_place() {
  state& s = *state_;
  std::string aside = hidden_name_beside(s.target, ".old.XXXXXX");
  const std::string* old = nullptr;  // where the old report is
  int old_slot = -1;
  {
    const critical_section held;
    if (::renameat2(AT_FDCWD, s.hidden.c_str(), AT_FDCWD, s.target.c_str(), RENAME_EXCHANGE) == 0) {
      old = &s.hidden;
      old_slot = std::exchange(s.slot, -1);
    } else if (::rename(s.hidden.c_str(), s.target.c_str()) == 0) {
      // There was none, or an empty folder.
    } else if (errno != ENOTEMPTY && errno != EEXIST) {
      return "Unable to replace folder";
    } else {
      if (::mkdtemp(aside.data()) == nullptr || ::rename(s.target.c_str(), aside.c_str()) != 0)
        return "Unable to replace folder";
      old = &aside;
      old_slot = track_temporary_folder(aside);
      if (::rename(s.hidden.c_str(), s.target.c_str()) != 0) {
        // The old report back at its name, where that can be done; else
        // it stays aside, whole. Best effort: the failure is returned all
        // the same.
        (void)::rename(aside.c_str(), s.target.c_str());
        return "Unable to replace folder";
      }
    }
    s.published = true;
    untrack_temporary(std::exchange(s.slot, -1));
  }
  if (old == nullptr) return {};
  // Anything put in the old folder meanwhile stays, and the folder with it.
  const bool removed = remove_report(*old);
  {
    const critical_section held;
    untrack_temporary(old_slot);
  }
  if (!removed)
    std::fprintf(stderr, "Old report's folder kept, it holds files graycmp did not write: %s\n",
                 old->c_str());
  return {};
}

const std::string& html_report::folder() const {
  return state_->setup.dir;
}

error html_report::finish(const verdict_counts& counts, std::size_t updated) {
  state& s = *state_;
  if (const error e = write_files(page_head(s.setup, s.started, s.cwd, counts, updated), counts))
    return e;
  // What was put in the old report's folder since the run began is not
  // the report's either.
  if (struct stat info{}; ::lstat(s.target.c_str(), &info) == 0) {
    if (std::string why = refusal(s.target); !why.empty()) return why;
  }

  return put_in_place();
}
