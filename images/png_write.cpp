#include "png_write.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output_file.h"

namespace {

// The compressed data of one IDAT chunk, at most.
constexpr std::size_t idat_size = std::size_t{256} << 10;
// Rows are made, deflated and judged in bands of about this many bytes.
constexpr std::size_t band_size = std::size_t{256} << 10;
// Deflated rows go in strips of at least this many bytes, on no more
// threads than this: deflating 16 MB in one piece took longer than
// decoding a PNG of it.
constexpr std::size_t strip_size = std::size_t{2} << 20;
constexpr std::size_t most_strips = 8;
// Stored rows go in strips of about this many bytes, as many threads
// making them (the writer's among them) as there are deflated strips; the
// strips in flight (made and not yet written) are at most the threads and
// two more.
constexpr std::size_t stored_strip = std::size_t{512} << 10;
// A strip's data of at least this many bytes is cut into IDAT chunks (and
// their CRCs found) on its thread; less goes to the writer, which joins it
// with the next into chunks of idat_size.
constexpr std::size_t chunked_from = std::size_t{64} << 10;
// What a stored block holds at most.
constexpr std::size_t stored_block = 65535;

void put_be32(std::string& to, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<char>(v >> shift));
}

uLong idat_crc(const unsigned char* data, std::size_t size) {
  static const unsigned char idat[] = {'I', 'D', 'A', 'T'};
  return crc32_z(crc32_z(0, idat, 4), data, size);
}

// A chunk whole: its length, type, data and CRC.
void put_chunk(std::string& to, const char* type, std::string_view data) {
  put_be32(to, static_cast<std::uint32_t>(data.size()));
  const std::size_t from = to.size();
  to.append(type, 4);
  to.append(data);
  const auto* typed = reinterpret_cast<const unsigned char*>(to.data() + from);
  put_be32(to, static_cast<std::uint32_t>(crc32_z(0, typed, 4 + data.size())));
}

// The signature, IHDR and the comment's tEXt chunk.
std::string png_head(const pgm_header& header, const std::string* comment) {
  std::string head = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(header.width));
  put_be32(ihdr, static_cast<std::uint32_t>(header.height));
  ihdr.push_back(header.maxval > 255 ? 16 : 8);
  ihdr.append(4, '\0');  // grey; deflate; adaptive filters (none used); not interlaced
  put_chunk(head, "IHDR", ihdr);
  if (comment != nullptr) put_chunk(head, "tEXt", std::string("Comment") + '\0' + *comment);
  return head;
}

struct deflater {
  z_stream z{};
  bool open = false;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  deflater() = default;
  ~deflater() {
    if (open) deflateEnd(&z);
  }
};

// Each thread's deflaters and buffers, kept from image to image: a run that
// writes thousands of small images (graycmp --report) would otherwise map
// and unmap their memory for each, and each unmapping stalls every thread
// of the process (on 15 cores, a report of 3000 images of 256 x 256 went
// from 0.48 s to 0.30 s). A strip of up to a megabyte is deflated with a
// smaller hash table, which each new stream clears and each 32 KiB of input
// slides: a fifth less of the CPU time that report adds, files of the same size.
struct writer_memory {
  deflater small, large, probe;
  pixel_buffer band;
  std::string strip;  // an image's one strip's data, made and written on this thread
};
thread_local writer_memory kept;

constexpr std::size_t small_strip = std::size_t{1} << 20;

// The thread's deflater for a strip of size bytes, ready for a new raw
// stream packed this way.
z_stream* ready_deflater(png_packing packing, std::size_t size) {
  const bool small = size <= small_strip;
  deflater& d = small ? kept.small : kept.large;
  const int strategy = packing == png_packing::runs ? Z_RLE : Z_DEFAULT_STRATEGY;
  if (d.open) {
    if (deflateReset(&d.z) != Z_OK || deflateParams(&d.z, 1, strategy) != Z_OK) return nullptr;
    return &d.z;
  }
  d.z = z_stream{};
  if (deflateInit2(&d.z, 1, Z_DEFLATED, -15, small ? 6 : 8, strategy) != Z_OK) return nullptr;
  d.open = true;
  return &d.z;
}

// The thread's buffer of at least size bytes, or an empty one.
pixel_buffer& kept_buffer(pixel_buffer& buffer, std::size_t size) {
  if (buffer.size() < size) buffer = allocate_pixels(size);
  return buffer;
}

// Gives deflate what it can take of [data, data + size), and keeps what
// it makes.
bool feed(z_stream& z, const unsigned char* data, std::size_t size, int flush, std::string& out) {
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char made[64 << 10];
  for (;;) {
    z.next_out = made;
    z.avail_out = sizeof made;
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) return false;
    out.append(reinterpret_cast<const char*>(made), sizeof made - z.avail_out);
    if (z.avail_out != 0 && z.avail_in == 0) return true;
  }
}

// The rows of an image as the PNG holds them: width samples of sample
// bytes each, a filter byte before each row.
struct geometry {
  std::size_t width, height, row_bytes;
  std::size_t line() const { return row_bytes + 1; }
  std::size_t band_rows() const {
    return std::min(height, std::max<std::size_t>(1, band_size / row_bytes));
  }
};

// Whether deflating pays on the rows [first, first + rows): a sample of
// them (up to eight pieces of 512 bytes, spread evenly) deflated as the
// strip would be, on a small deflater of the thread's own. Pays when the
// sample comes to at most 15/16 of its size, block header included: noise
// does not (its differences come to 97% and more with runs, and deflate
// takes ten times as long as storing them), a mostly zero band does by
// far.
bool deflate_pays(const raster_producer& produce, const geometry& g, std::size_t first,
                  std::size_t rows, png_packing packing) {
  constexpr std::size_t pieces = 8, piece_bytes = 512;
  unsigned char sample[pieces * piece_bytes];
  unsigned char made[2 * sizeof sample];
  const std::size_t bytes = g.row_bytes / g.width;
  const std::size_t start = first * g.width, samples = rows * g.width;
  std::size_t taken = 0;
  if (samples * bytes <= sizeof sample) {
    produce(start, samples, sample);
    taken = samples * bytes;
  } else {
    const std::size_t piece = piece_bytes / bytes;
    for (std::size_t k = 0; k < pieces; ++k) {
      produce(start + (samples - piece) * k / (pieces - 1), piece, sample + taken);
      taken += piece * bytes;
    }
  }
  deflater& d = kept.probe;
  const int strategy = packing == png_packing::runs ? Z_RLE : Z_DEFAULT_STRATEGY;
  if (!d.open) {
    d.z = z_stream{};
    if (deflateInit2(&d.z, 1, Z_DEFLATED, -12, 7, strategy) != Z_OK) return true;
    d.open = true;
  } else if (deflateReset(&d.z) != Z_OK || deflateParams(&d.z, 1, strategy) != Z_OK) {
    return true;
  }
  d.z.next_in = sample;
  d.z.avail_in = static_cast<uInt>(taken);
  d.z.next_out = made;
  d.z.avail_out = sizeof made;
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return true;
  return d.z.total_out * 16 <= taken * 15;
}

// One strip of rows as a piece of the image's zlib stream: raw deflate
// that ends on a byte boundary (a sync flush), or stored blocks, or with
// the final block for the last strip, so that the pieces joined are one
// stream; the Adler-32 of its rows, filter bytes included, to be combined
// with the others'.
struct strip {
  std::size_t first_row = 0, rows = 0;
  bool stored = false, first = false, last = false;
  std::string* data = nullptr;  // the zlib header first in the first strip
  uLong adler = 1;
  uLong length = 0;         // bytes before deflating
  std::vector<uLong> crcs;  // each idat_size piece's, when it is cut into chunks here
  bool made = false, done = false;
};

// Runs only (distance 1): as fast as level 1's matches on a mostly zero
// image and a quarter of the size; on differences everywhere, 16-bit
// noise, two fifths less time. Rows unfiltered: choosing filters takes
// longer than the deflating.
// A small strip is deflated in pieces of at most this many bytes, each a
// raw stream of its own that a sync flush ends, as strips are: deflate
// slides its window and its hash chains each time its input passes 64 KiB
// (32 KiB past its 32 KiB window), which cost more than starting anew; an
// image of 256 x 256 is two pieces instead of one slide.
constexpr std::size_t slide_free = (std::size_t{64} << 10) - 1024;

// Gives each row of the strip to take, in order, made a band at a time
// into the thread's kept band; false once take is, or without memory for
// the band.
template <typename take_row>
bool each_row(const raster_producer& produce, const geometry& g, const strip& s, take_row take) {
  const std::size_t band_rows = std::min(s.rows, g.band_rows());
  pixel_buffer& band = kept_buffer(kept.band, band_rows * g.row_bytes);
  if (band.empty()) return false;
  for (std::size_t y = s.first_row; y < s.first_row + s.rows; y += band_rows) {
    const std::size_t rows = std::min(band_rows, s.first_row + s.rows - y);
    produce(y * g.width, rows * g.width, band.data());
    for (std::size_t r = 0; r < rows; ++r)
      if (!take(band.data() + r * g.row_bytes)) return false;
  }
  return true;
}

bool deflate_rows(const raster_producer& produce, const geometry& g, png_packing packing,
                  strip& s) {
  const std::size_t size = s.rows * g.line();
  z_stream* z = ready_deflater(packing, size);
  if (z == nullptr) return false;
  const std::size_t piece_limit = size <= small_strip ? slide_free : SIZE_MAX;
  std::size_t piece = 0;
  const unsigned char filter = 0;  // none
  const bool rows_fed = each_row(produce, g, s, [&](const unsigned char* row) {
    if (piece != 0 && piece + g.line() > piece_limit) {
      if (!feed(*z, nullptr, 0, Z_SYNC_FLUSH, *s.data) ||
          (z = ready_deflater(packing, size)) == nullptr)
        return false;
      piece = 0;
    }
    piece += g.line();
    s.adler = adler32_z(adler32_z(s.adler, &filter, 1), row, g.row_bytes);
    return feed(*z, &filter, 1, Z_NO_FLUSH, *s.data) &&
           feed(*z, row, g.row_bytes, Z_NO_FLUSH, *s.data);
  });
  return rows_fed && feed(*z, nullptr, 0, s.last ? Z_FINISH : Z_SYNC_FLUSH, *s.data);
}

// The strip's rows as they are, in stored blocks of at most 65535 bytes
// (the last strip's last block the final one), made a band at a time.
bool store_rows(const raster_producer& produce, const geometry& g, strip& s) {
  std::size_t left = s.rows * g.line();  // of the strip
  std::size_t in_block = 0;              // left of the block begun
  std::string& out = *s.data;
  out.reserve(out.size() + left + (left / stored_block + 1) * 5);
  auto put = [&](const unsigned char* p, std::size_t n) {
    s.adler = adler32_z(s.adler, p, n);
    while (n != 0) {
      if (in_block == 0) {
        in_block = std::min(stored_block, left);
        const bool final = s.last && in_block == left;
        const char block[5] = {static_cast<char>(final ? 1 : 0), static_cast<char>(in_block & 0xff),
                               static_cast<char>(in_block >> 8),
                               static_cast<char>(~in_block & 0xff),
                               static_cast<char>((~in_block >> 8) & 0xff)};
        out.append(block, 5);
      }
      const std::size_t k = std::min(n, in_block);
      out.append(reinterpret_cast<const char*>(p), k);
      p += k;
      n -= k;
      in_block -= k;
      left -= k;
    }
  };
  const unsigned char filter = 0;  // none
  return each_row(produce, g, s, [&](const unsigned char* row) {
    put(&filter, 1);
    put(row, g.row_bytes);
    return true;
  });
}

// Makes strip s into its data: false when out of memory.
bool make_strip(const raster_producer& produce, const geometry& g, png_packing packing, strip& s) {
  try {
    s.data->clear();
    if (s.first) s.data->append("\x78\x01");  // a 32 KiB window, the fastest level
    const bool made = s.stored ? store_rows(produce, g, s) : deflate_rows(produce, g, packing, s);
    if (!made) return false;
    s.length = static_cast<uLong>(s.rows * g.line());
    const auto* data = reinterpret_cast<const unsigned char*>(s.data->data());
    if (s.data->size() >= chunked_from)
      for (std::size_t at = 0; at < s.data->size(); at += idat_size)
        s.crcs.push_back(idat_crc(data + at, std::min(idat_size, s.data->size() - at)));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The strips of an image: each band judged (in parallel, by whoever calls
// judge), then the rows cut into strips where the judgement changes. Rows
// deflated go in the strips they went in before there was a choice (at
// least 2 MiB, at most eight, the same bytes), stored rows in strips of
// about stored_strip.
struct plan {
  geometry g;
  png_packing packing;
  std::vector<char> pays;  // a band's
  std::atomic<std::size_t> next_band{0};
  std::size_t regions = 1;

  plan(const pgm_header& header, png_packing p) : packing(p) {
    g.width = static_cast<std::size_t>(header.width);
    g.height = static_cast<std::size_t>(header.height);
    g.row_bytes = g.width * (header.maxval > 255 ? 2 : 1);
    pays.assign((g.height + g.band_rows() - 1) / g.band_rows(), 1);
    regions = std::clamp<std::size_t>(g.height * g.line() / strip_size, 1,
                                      std::min(most_strips, g.height));
  }

  void judge(const raster_producer& produce) {
    for (std::size_t b; (b = next_band.fetch_add(1)) < pays.size();) {
      const std::size_t first = b * g.band_rows();
      pays[b] = deflate_pays(produce, g, first, std::min(g.band_rows(), g.height - first), packing);
    }
  }

  std::vector<strip> strips() const {
    std::vector<strip> cut;
    const std::size_t stored_rows = std::max<std::size_t>(1, stored_strip / g.line());
    std::size_t region = 0;
    for (std::size_t y = 0; y < g.height;) {
      while (g.height * (region + 1) / regions <= y) ++region;
      const std::size_t region_end = g.height * (region + 1) / regions;
      const char mode = pays[y / g.band_rows()];
      std::size_t end = y;
      while (end < region_end && pays[end / g.band_rows()] == mode)
        end = std::min(region_end, (end / g.band_rows() + 1) * g.band_rows());
      if (mode == 0) end = std::min(end, y + stored_rows);
      strip s;
      s.first_row = y;
      s.rows = end - y;
      s.stored = mode == 0;
      cut.push_back(std::move(s));
      y = end;
    }
    cut.front().first = true;
    cut.back().last = true;
    return cut;
  }
};

// Writes the chunks: the head, the IDAT chunks, IEND. Small pieces of data
// are joined into chunks of idat_size; a strip cut into chunks on its
// thread goes out as it is. Each chunk's CRC goes out with the next write,
// and what is small waits in head for the next large write.
class chunk_writer {
 public:
  chunk_writer(output_file& out, std::string head) : out_(out), head_(std::move(head)) {}

  bool strip(const strip& s) {
    const auto* data = reinterpret_cast<const unsigned char*>(s.data->data());
    if (s.crcs.empty()) return raw(data, s.data->size());
    if (!flush()) return false;
    for (std::size_t i = 0, at = 0; i < s.crcs.size(); ++i, at += idat_size)
      if (!chunk(data + at, std::min(idat_size, s.data->size() - at), s.crcs[i])) return false;
    return true;
  }

  bool raw(const unsigned char* data, std::size_t size) {
    while (size != 0) {
      const std::size_t k = std::min(size, idat_size - pending_.size());
      pending_.append(reinterpret_cast<const char*>(data), k);
      data += k;
      size -= k;
      if (pending_.size() == idat_size && !flush()) return false;
    }
    return true;
  }

  bool end() {
    if (!flush()) return false;
    head_.append("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return out_.write(head_, nullptr, 0);
  }

 private:
  bool flush() {
    if (pending_.empty()) return true;
    const auto* data = reinterpret_cast<const unsigned char*>(pending_.data());
    const bool ok = chunk(data, pending_.size(), idat_crc(data, pending_.size()));
    pending_.clear();
    return ok;
  }

  // A large chunk's data goes out up to a page boundary of the file, the
  // rest with the next write: the kernel copies whole pages into the page
  // cache faster (64 MiB in writes of 256 KiB took 20 ms ending anywhere,
  // 15.5 on page boundaries).
  bool chunk(const unsigned char* data, std::size_t size, uLong crc) {
    put_be32(head_, static_cast<std::uint32_t>(size));
    head_.append("IDAT");
    const std::size_t over = (at_ + head_.size() + size) % page;
    if (size < chunked_from || size < over) {
      head_.append(reinterpret_cast<const char*>(data), size);
    } else {
      const std::size_t now = size - over;
      if (!out_.write(head_, data, now)) return false;
      at_ += head_.size() + now;
      head_.assign(reinterpret_cast<const char*>(data) + now, over);
    }
    put_be32(head_, static_cast<std::uint32_t>(crc));
    return true;
  }

  static constexpr std::size_t page = 4096;
  output_file& out_;
  std::string head_;
  std::string pending_;
  std::size_t at_ = 0;  // bytes written
};

// The strips made on threads and the calling thread, written in turn on
// the calling thread.
class strip_workers {
 public:
  strip_workers(plan& p, const raster_producer& produce) : plan_(p), produce_(produce) {}
  strip_workers(const strip_workers&) = delete;
  strip_workers& operator=(const strip_workers&) = delete;
  ~strip_workers() { stop(); }

  // Starts up to n threads, which judge the bands with the caller; returns
  // how many started.
  std::size_t start(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    return threads_.size();
  }

  // The caller's part of judging, then the strips for the threads to make
  // in buffers of their own, at most window of them ahead of writing.
  void judge_and_cut(std::size_t window) {
    plan_.judge(produce_);
    std::unique_lock<std::mutex> lock(mutex_);
    made_.wait(lock, [&] { return judged_ == threads_.size(); });
    strips_ = plan_.strips();
    buffers_.resize(std::min(window, strips_.size()));
    for (std::size_t i = 0; i < strips_.size(); ++i)
      strips_[i].data = &buffers_[i % buffers_.size()];
    cut_ = true;
    changed_.notify_all();
  }

  // Writes every strip in turn, once made; false when one could not be
  // made (out of memory) or written.
  // The writer makes strips too while the next to write is not made (the
  // threads are one fewer than the deflated strips, as they were before the
  // writer had a thread of its own: a mostly zero image is written in
  // moments, and a thread more only cost its start and its wake-ups).
  bool write(chunk_writer& to, uLong& adler) {
    for (std::size_t i = 0; i < strips_.size(); ++i) {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!strips_[i].done) {
        if (claimable()) {
          make_next(lock);
        } else {
          made_.wait(lock);
        }
      }
      lock.unlock();
      strip& s = strips_[i];
      if (!s.made || !to.strip(s)) return false;
      adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.length));
      s.data->clear();
      lock.lock();
      written_ = i + 1;
      changed_.notify_one();  // one more strip may start
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      cut_ = true;
      changed_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    plan_.judge(produce_);
    std::unique_lock<std::mutex> lock(mutex_);
    ++judged_;
    made_.notify_one();
    changed_.wait(lock, [&] { return cut_; });
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || next_ == strips_.size() || claimable(); });
      if (stopped_ || next_ == strips_.size()) return;
      make_next(lock);
      made_.notify_one();
    }
  }

  // A strip is left to make, and its buffer is free.
  bool claimable() const { return next_ < strips_.size() && next_ < written_ + buffers_.size(); }

  // Makes the next strip, the lock released meanwhile.
  void make_next(std::unique_lock<std::mutex>& lock) {
    strip& s = strips_[next_++];
    lock.unlock();
    const bool made = make_strip(produce_, plan_.g, plan_.packing, s);
    lock.lock();
    s.made = made;
    s.done = true;
  }

  plan& plan_;
  const raster_producer& produce_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;  // for the threads: the strips cut, a strip written, the end
  std::condition_variable made_;     // for the writer: a strip made, the bands judged
  std::size_t judged_ = 0;
  bool cut_ = false, stopped_ = false;
  std::vector<strip> strips_;
  std::vector<std::string> buffers_;
  std::size_t next_ = 0, written_ = 0;
};

// Makes the head and judges the rows, then has open put the output in out
// and writes the image there strip by strip as the strips are made.
template <typename Open>
error write_png(const pgm_header& header, std::optional<std::string_view> comment,
                const raster_producer& produce, png_packing packing, Open open) {
  const error no_memory(error_kind::memory, "Not enough memory for the image");
  try {
    std::string text;
    if (comment) {
      // A text chunk holds Latin-1 without control characters but newlines:
      // each control character, a newline too, is written as a space.
      for (char c : *comment) text.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    plan p(header, packing);
    strip_workers workers(p, produce);
    // With the writer, as many threads as deflated strips (none for one),
    // each the first to make a strip of its own.
    const std::size_t threads = p.regions > 1 ? workers.start(p.regions - 1) : 0;
    std::vector<strip> alone;
    if (threads != 0) {
      workers.judge_and_cut(threads + 3);
    } else {
      p.judge(produce);
      alone = p.strips();
    }

    std::optional<output_file> opened;
    open(opened);
    output_file& out = *opened;
    if (out.failure()) return out.failure();
    chunk_writer to(out, png_head(header, comment ? &text : nullptr));
    uLong adler = 1;
    bool written = true;
    if (threads != 0) {
      written = workers.write(to, adler);
      workers.stop();
    } else {
      for (strip& s : alone) {
        s.data = &kept.strip;
        if (!(written = make_strip(produce, p.g, packing, s) && to.strip(s))) break;
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.length));
      }
    }
    if (written) {
      unsigned char trailer[4];
      for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(adler >> (24 - 8 * i));
      written = to.raw(trailer, 4) && to.end();
    }
    if (!written) {
      // The output has said what failed, or a strip could not be made.
      if (out.failure()) return out.failure();
      return no_memory;
    }
    out.commit();
    return out.failure();
  } catch (const std::bad_alloc&) {
    return no_memory;
  }
}

}  // namespace

error try_write_png(const std::string& path, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce,
                    png_packing packing) {
  return write_png(header, comment, produce, packing,
                   [&](std::optional<output_file>& out) { out.emplace(path); });
}

error try_write_png(int fd, const std::string& name, const pgm_header& header,
                    std::optional<std::string_view> comment, const raster_producer& produce,
                    png_packing packing) {
  return write_png(header, comment, produce, packing,
                   [&](std::optional<output_file>& out) { out.emplace(fd, name); });
}
