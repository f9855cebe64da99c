// A fixed list of names, each with an address range, that a signal handler
// may walk: no allocation and no lock. An entry is filled in before it is
// marked live. Its writers keep the handlers that read it from running
// meanwhile (see critical_section in temporaries.h), so that a handler
// never reads an entry half reused.
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class signal_list {
 public:
  struct entry {
    std::atomic<int> state{0};          // 0 free, 1 being filled in, 2 live
    std::uintptr_t begin = 0, end = 0;  // a mapped input's addresses
    bool folder = false;                // a folder, to be removed with all it holds
    char name[PATH_MAX] = {};
  };

  // Adds name (and the addresses from begin, size bytes): its slot, or -1
  // when none is free or the name is too long for one.
  int add(const std::string& name, std::uintptr_t begin = 0, std::size_t size = 0,
          bool folder = false) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < length; ++i) {
      int expected = 0;
      if (!entries_[i].state.compare_exchange_strong(expected, 1)) continue;
      int reach = used_.load();
      while (reach <= i && !used_.compare_exchange_weak(reach, i + 1)) {
      }
      entries_[i].begin = begin;
      entries_[i].end = begin + size;
      entries_[i].folder = folder;
      std::memcpy(entries_[i].name, name.c_str(), name.size() + 1);
      entries_[i].state.store(2);
      return i;
    }
    return -1;
  }

  void drop(int slot) {
    if (slot >= 0) entries_[slot].state.store(0);
  }

  // Calls f on every live entry.
  template <typename F>
  void each(F f) const {
    for (int i = 0, reach = used_.load(); i < reach; ++i)
      if (entries_[i].state.load() == 2) f(entries_[i]);
  }

 private:
  static constexpr int length = 64;
  // Past the last slot ever taken (raised before the slot goes live): each
  // looks no further, so that a run which used one slot touches one page of
  // the list at its end, not the 64 that the whole list spans.
  std::atomic<int> used_{0};
  entry entries_[length];
};
