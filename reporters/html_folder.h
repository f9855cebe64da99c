// The HTML report's folder: made under a hidden name beside DIR, filled
// with the page and the images, and put in its place whole at the end,
// replacing an old report or an empty folder. A report lists what it
// wrote (graycmp-report.txt); of an old report, what its list names is
// removed and nothing else, and a folder that holds anything its list does
// not name (or that has no list) is refused before anything is compared,
// and again before it is replaced. A run that ends before then leaves
// nothing, however it ends but by SIGKILL.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "descriptor.h"
#include "error.h"
#include "pgm.h"

// The images are spread over this many folders: files made in one folder
// at once wait for each other (on 15 cores, 3000 small images were made
// five times as fast in 16 folders as in one, and removed three times as
// fast), and pairs that are done together have indexes that follow each
// other.
constexpr std::size_t image_folders = 16;

// The images of a pair, by role; each is PNG in the report's folder.
enum class image_role { expected, actual, difference };

// The role's word: "expected", "actual" or "difference".
const char* role_name(image_role role);
// Where the image of pair index in this role is, in the report.
std::string image_name(std::size_t index, image_role role);

class report_folder {
 public:
  report_folder();
  report_folder(const report_folder&) = delete;
  report_folder& operator=(const report_folder&) = delete;
  // A folder never put in place (a run that failed, a fuzzer's run that
  // threw) is removed.
  ~report_folder();

  // Checks DIR, which must be an old report, an empty folder or not
  // there, and makes the hidden folder beside it. What went wrong names
  // the file it concerns.
  error open(const std::string& dir);

  // Writes the image of pair index in this role, its samples from produce
  // in header's width (see raster_producer), as an 8-bit PNG however deep
  // they are: scaled from 0 to maxval to 0 to 255, for display only. On
  // any thread.
  error write_image(std::size_t index, image_role role, const pgm_header& header,
                    const raster_producer& produce) const;
  // Notes that name (a file, or a folder with a slash after) has been
  // made in the folder, for its list. On any thread.
  void made(const std::string& name) const;
  // Where name is in the hidden folder.
  std::string path_of(const std::string& name) const;
  // Writes the list of what has been made.
  error write_list() const;
  // Puts the folder in place whole, unless what was put in DIR since the
  // run began is not a report's.
  error put_in_place();

 private:
  error swap_in();

  std::string target_;    // the folder's name, links followed
  std::string hidden_;    // where it is made
  file_descriptor lock_;  // held on hidden_ while the report is made there
  int slot_ = -1;
  bool published_ = false;  // the folder is in place
  // Which image folders have been made, made as they are first needed.
  mutable std::atomic<bool> made_folders_[image_folders] = {};
  mutable std::mutex made_lock_;
  mutable std::string made_names_;
};
