#include "mapped_input.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "fail.h"
#include "signal_list.h"

namespace {

signal_list mappings;

// A page of a mapped input is gone: the file was cut by someone else.
void input_changed(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const char* name = nullptr;
  mappings.each([&](const signal_list::entry& m) {
    if (address >= m.begin && address < m.end) name = m.name;
  });
  if (name != nullptr) fail_in_handler("Input changed while being read", name);
  // Not an input: the fault is the program's own, and the default action
  // ends the run as the fault comes again on return. signal() fails only
  // for a number that is no signal.
  ::signal(signal, SIG_DFL);
}

// Whether the handler that names a cut input is in place.
bool watch_for_cuts() {
  static const bool watching = [] {
    struct sigaction action {};
    action.sa_sigaction = input_changed;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  return watching;
}

std::size_t lazy_from = SIZE_MAX;  // see fault_in_mappings_from

struct file_mapping final : pixel_buffer::owner {
  void* start = nullptr;
  std::size_t length = 0;
  int watch = -1;  // its entry in the list the SIGBUS handler reads

  ~file_mapping() override {
    mappings.drop(watch);
    // munmap() of a mapping of this object's own fails only on arguments it
    // never gets.
    ::munmap(start, length);
  }
};

}  // namespace

bool map_input(pixel_buffer& buffer, int fd, off_t offset, std::size_t size,
               const std::string& name, bool samples) {
  buffer = pixel_buffer();
  const long page = ::sysconf(_SC_PAGESIZE);
  // Unwatched, a cut file would end the run with a bare SIGBUS: read instead.
  if (size == 0 || offset < 0 || page <= 0 || !watch_for_cuts()) return false;
  const auto lead = static_cast<std::size_t>(offset % page);
  if (size > SIZE_MAX - lead) return false;
  const std::size_t length = lead + size;
  const int populate = samples && size >= lazy_from ? 0 : MAP_POPULATE;
  void* start = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | populate, fd,
                       offset - static_cast<off_t>(lead));
  if (start == MAP_FAILED) return false;
  auto mapping = std::make_unique<file_mapping>();
  mapping->start = start;
  mapping->length = length;
  const auto* data = static_cast<const unsigned char*>(start) + lead;
  mapping->watch = mappings.add(name, reinterpret_cast<std::uintptr_t>(start), length);
  // Unwatched, a cut file would end the run with a bare SIGBUS.
  if (mapping->watch < 0) return false;
  buffer = pixel_buffer::view(std::move(mapping), data, size);
  return true;
}

void fault_in_mappings_from(std::size_t size) {
  lazy_from = size;
}
