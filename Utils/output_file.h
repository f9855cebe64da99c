// Outputs that appear at their names whole or not at all.
//
// The states of an output_file, and the calls that move it between them:
//
//   open       A constructor that succeeded leaves it here. The content
//              goes to a descriptor of its own, one of four ways (kind):
//              an unnamed file, a named hidden temporary, memory to be
//              written over the old file, or a stream written in place.
//              write() keeps it open, or fails it; commit() commits it, or
//              fails it.
//   failed     A constructor, write() or commit() failed. error() says
//              what; the old file is as it was (a stream keeps what was
//              written to it), and no temporary is left. write() and
//              commit() return false and change nothing.
//   committed  commit() succeeded: the new content holds the name (a
//              stream: all of it has been written). A write() or commit()
//              now is a mistake of the caller's, not a failure of the
//              output: the run ends at once with "Internal error (...)"
//              and the name, status 2.
//
// The destructor may come in any state; an open output is undone first, as
// a failed one is.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "descriptor.h"
#include "error.h"

// The folder that path names a file in: "." for a bare name.
std::string folder_of(const std::string& path);

// ".NAME" and tail beside path, in path's folder: NAME the last part of
// path, cut short where the whole would be longer than a name may be.
std::string hidden_name_beside(const std::string& path, std::string_view tail);

// The name that a new output at path takes, as output_file takes it: the
// symbolic links at its end followed (a relative target from the link's
// folder), or path itself when they loop.
std::string output_target(const std::string& path);

// A new output for path, replacing any file there only when it is complete.
//
// The content goes to a file with no name yet (O_TMPFILE), in the
// directory of the file it replaces. commit() links it at a hidden name
// beside the old file, swaps the two names in one step
// (renameat2 RENAME_EXCHANGE, or a plain rename where there is no old file
// or the filesystem cannot swap) and removes the hidden name, which then
// holds the old file (a folder that took the name meanwhile is swapped
// back and the output fails). So the name always holds a whole file, the old one
// or the new; no reader finds it missing, and of several runs writing one
// name the last to commit stays. A run that ends before commit(), even by
// SIGKILL, leaves nothing behind; a SIGKILL inside commit() can leave the
// hidden ".NAME.XXXXXX" beside the name, holding the new file or the old.
// Where the filesystem has no O_TMPFILE, the content goes to such a hidden
// temporary from the start, removed on SIGTERM, SIGINT, SIGHUP and any
// stop, and renamed over the name at the end.
//
// What fopen(path, "w") would keep is kept: the old file's permission bits
// (and owner, where that may be set); a symbolic link, whose target gets the
// new file; a FIFO, a device or a pipe (/dev/stdout), written in place as a
// stream. A hard-linked file gets a new file at this name; its other names
// keep the old content.
//
// Where the directory takes no new name (read-only, immutable, or sticky
// and the old file another's) but the old file may be written, the content
// is made elsewhere (in memory) and written over the old file at commit(),
// once it is complete and every input has been read: the file-size limit
// and the free space are checked first (the space reserved), and the
// catchable signals wait until it is done. Only SIGKILL, a crash of the
// machine or a failing disk during that copy can leave a mix of old and new.
//
// On any failure the old file stays as it was, nothing more is written,
// and error() says what happened ("Unable to open file", "Unable to write
// file", "Not a regular file"), to be followed by the name.
class output_file {
 public:
  explicit output_file(std::string path);
  // Where a new file may go, for an output that must land in a regular
  // file and nowhere else (a baseline).
  struct place {
    // The folder that the name is taken in (AT_FDCWD: the working folder),
    // open for as long as the output is; every step is taken from it, so
    // that no link on the way to it is followed.
    int folder;
    // A symbolic link at the name: its target gets the new file, as above;
    // false: refused as "Not a regular file".
    bool follow_link;
  };
  // name within where.folder, called shown in messages: as the above, but
  // a FIFO, a device, a socket or a folder at the name (or at the end of
  // its link) is refused as "Not a regular file", never written or opened.
  output_file(const place& where, std::string name, std::string shown);
  // Standard output (or another open descriptor), written as a stream; name
  // is what messages call it.
  output_file(int fd, std::string name);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  // False once anything has failed.
  bool write(const void* data, std::size_t size);
  // Writes head, then data, in as few system calls as the kernel allows.
  bool write(std::string_view head, const void* data, std::size_t size);
  // Puts the new content in place whole. Without it, nothing is replaced.
  bool commit();

  // What went wrong ("Unable to write file"), or nothing.
  const std::string& error() const { return error_.what(); }
  // The same as an error of its kind (open, write, wrong_type), naming no
  // file.
  const ::error& failure() const { return error_; }

  enum class kind { unnamed, named_temporary, over_old, stream };

 private:
  void open_replacement();
  void open_over_old();
  file_descriptor open_old(::error& why) const;
  bool abandon(::error why);
  void check_open(const char* call) const;
  void undo();
  bool commit_unnamed();
  bool commit_named();
  bool write_over_old(int from);

  std::string path_;    // as given, for messages
  std::string target_;  // the name the new file takes, links followed, within dir_
  int dir_ = AT_FDCWD;  // or folder_'s descriptor
  file_descriptor folder_;
  bool follow_ = true;         // a link at the name is followed
  bool regular_only_ = false;  // anything but a regular file is refused
  std::string temporary_;
  ::error error_;           // failed when set
  bool committed_ = false;  // committed: nothing more may be asked of it
  file_descriptor fd_;      // the new content
  file_descriptor old_;     // over_old: the file to write it over
  std::size_t written_ = 0;
  kind kind_ = kind::stream;
  int slot_ = -1;  // in the list of temporaries that signals remove
  bool own_fd_ = true;
};
