#include "pixels.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::size_t page_size = 4096;
constexpr std::size_t huge_page_size = std::size_t{2} << 20;
// From a megabyte up, one huge page costs less than the faults of 256
// small ones; below, it would be mostly waste.
constexpr std::size_t huge_page_threshold = std::size_t{1} << 20;

// Rounds 5000 up to 8192 for a unit of 4096. A result of 0 for a nonzero size means the sum could
// overflow, and callers treat it as out of memory.
std::size_t round_up(std::size_t size, std::size_t unit) {
  return size > SIZE_MAX - unit ? 0 : (size + unit - 1) / unit * unit;
}

}  // namespace

pixel_buffer pixel_buffer::view(std::unique_ptr<owner> owner, const unsigned char* data,
                                std::size_t size) {
  pixel_buffer buffer;
  buffer.owner_ = std::move(owner);
  // Read only: the pointer is handed out as const through const images.
  buffer.data_ = const_cast<unsigned char*>(data);
  buffer.size_ = size;
  return buffer;
}

pixel_buffer allocate_pixels(std::size_t size) {
  pixel_buffer buffer;
  if (size == 0) return buffer;
#ifdef GRAY_EXACT_BUFFERS
  buffer.exact_.reset(new (std::nothrow) unsigned char[size]());
  if (!buffer.exact_) return buffer;
  buffer.data_ = buffer.exact_.get();
  buffer.size_ = buffer.mapped_ = size;
  return buffer;
#endif
  const bool huge = size >= huge_page_threshold;
  const std::size_t mapped = round_up(size, huge ? huge_page_size : page_size);
  if (mapped == 0) return buffer;
  // Huge pages need an aligned start: map one extra huge page and trim.
  const std::size_t slack = huge ? huge_page_size : 0;
  if (mapped > SIZE_MAX - slack) return buffer;
  void* raw =
      ::mmap(nullptr, mapped + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return buffer;
  auto* start = static_cast<unsigned char*>(raw);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    // If the mapping starts 4096 bytes past a 2 MiB boundary, head is 2093056: that much goes from
    // the front and the remaining 4096 of slack from the end. An aligned start gives 0, and all
    // the slack goes from the end.
    const std::size_t head = (huge_page_size - address % huge_page_size) % huge_page_size;
    // The trimming fails only on arguments it never gets, and would cost
    // no more than the slack's address space; the advice is advice, and
    // without it the buffer is of small pages.
    if (head != 0) ::munmap(start, head);
    if (slack - head != 0) ::munmap(start + head + mapped, slack - head);
    start += head;
    ::madvise(start, mapped, MADV_HUGEPAGE);
  }
  buffer.data_ = start;
  buffer.size_ = size;
  buffer.mapped_ = mapped;
  return buffer;
}

bool grow_pixels(pixel_buffer& buffer, std::size_t size) {
  if (!buffer.growable()) {
    if (size <= buffer.size_) return true;
    pixel_buffer bigger = allocate_pixels(size);
    if (bigger.empty()) return false;
    if (buffer.size_ != 0) std::memcpy(bigger.data_, buffer.data_, buffer.size_);
    buffer = std::move(bigger);
    return true;
  }
  if (size > buffer.mapped_) {
    const std::size_t mapped = round_up(size, page_size);
    if (mapped == 0) return false;
    // The mapping may move, so pointers taken from data() before a grow must be fetched again. On
    // failure the old mapping and its content remain.
    void* moved = ::mremap(buffer.data_, buffer.mapped_, mapped, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    buffer.data_ = static_cast<unsigned char*>(moved);
    buffer.mapped_ = mapped;
  }
  buffer.size_ = std::max(buffer.size_, size);
  return true;
}

bool resize_pixels(pixel_buffer& buffer, std::size_t size) {
  // Exact buffers stay exact, so that checkers see every overrun.
  if (buffer.growable() && size != 0 && size <= buffer.mapped_) {
    buffer.size_ = size;
    return true;
  }
  if (buffer.exact_ && size == buffer.size_) return true;
  // Frees the old memory before asking for the new, so the two never coexist; if the allocation
  // fails, the buffer is left empty.
  buffer = pixel_buffer();
  buffer = allocate_pixels(size);
  return size == 0 || !buffer.empty();
}

pixel_buffer::pixel_buffer(pixel_buffer&& other) noexcept {
  *this = std::move(other);
}

pixel_buffer& pixel_buffer::operator=(pixel_buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    exact_ = std::move(other.exact_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

pixel_buffer::~pixel_buffer() {
  release();
}

void pixel_buffer::release() {
  if (growable()) ::munmap(data_, mapped_);  // fails only on arguments it never gets
  exact_.reset();
  owner_.reset();
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}
