// Pixel buffers: the samples of one image, owned by it.
#pragma once

#include <cstddef>
#include <memory>

// size bytes, row-major, no padding.
//
// The memory is an anonymous mapping, zero-filled by the kernel; from a
// megabyte up it is aligned for huge pages, where one fault costs less than
// the 512 that small pages would take. Builds for valgrind
// (GRAY_EXACT_BUFFERS) take exactly size bytes from the heap instead, so
// that it sees any access past the end; the sanitizer build runs the
// release paths. A buffer may also be a read-only view of
// memory that something else owns (a mapped file: see mapped_input.h),
// kept alive by the buffer.
class pixel_buffer {
 public:
  // What a view's memory belongs to; it goes with the buffer.
  struct owner {
    virtual ~owner() = default;
  };

  pixel_buffer() = default;
  pixel_buffer(pixel_buffer&& other) noexcept;
  pixel_buffer& operator=(pixel_buffer&& other) noexcept;
  pixel_buffer(const pixel_buffer&) = delete;
  pixel_buffer& operator=(const pixel_buffer&) = delete;
  ~pixel_buffer();

  // A view of size bytes at data, which owner keeps.
  static pixel_buffer view(std::unique_ptr<owner> owner, const unsigned char* data,
                           std::size_t size);

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  // A read-only view of memory that something else owns.
  bool is_view() const { return static_cast<bool>(owner_); }

 private:
  friend pixel_buffer allocate_pixels(std::size_t);
  friend bool grow_pixels(pixel_buffer&, std::size_t);
  friend bool resize_pixels(pixel_buffer&, std::size_t);
  void release();
  // Memory of its own that may grow in place: an anonymous mapping.
  bool growable() const { return data_ != nullptr && !exact_ && !owner_; }

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // room in an anonymous mapping
  std::unique_ptr<unsigned char[]> exact_;
  std::unique_ptr<owner> owner_;
};

// A buffer of size samples, or an empty one when the memory cannot be had.
pixel_buffer allocate_pixels(std::size_t size);
// Grows buffer to at least size, keeping its content; false when out of memory.
bool grow_pixels(pixel_buffer& buffer, std::size_t size);
// Makes buffer hold exactly size samples of any content, in its own memory
// when that is large enough (a program reading many images reuses one
// buffer, and so its pages); false when out of memory.
bool resize_pixels(pixel_buffer& buffer, std::size_t size);
