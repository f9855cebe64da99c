#include "shard_readers.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>
#include <system_error>

namespace {

// A batch ends once its parts pass this, whatever its pairs: their ends
// are 32 bits, and a shard's lines may each be 64 MiB.
constexpr std::size_t parts_bound = std::size_t{256} << 20;

// Reads shard f's next pair line into f.pair; false when the batch ends
// before it: at the summary, at the end of the file, or at a line that is
// no pair's.
bool read_line(shard_file& f, const batch_plan& plan, shard_batch& b, std::string_view& line) {
  if (!next_line(f, line, b.what)) {
    b.end = b.what ? shard_end::unreadable : shard_end::no_summary;
    return false;
  }
  if (line.compare(0, summary_start.size(), summary_start) == 0) {
    b.end = shard_end::summary;
    b.summary_matches = line == f.summary;
    std::string_view after;
    if (next_line(f, after, b.after_what))
      b.after = shard_end::bad_line;
    else if (b.after_what)
      b.after = shard_end::unreadable;
    return false;
  }
  ++f.lines;
  if (!read_pair(line, f.reader, plan.need, plan.ssim, f.pair)) {
    b.end = shard_end::bad_line;
    b.what = not_json_lines(f, "line " + std::to_string(f.lines));
    return false;
  }
  return true;
}

// Checks the pair line read last against its run: its settings, its
// verdict, its "updated" and, with its images shown, its files. False when its
// figures are malformed, which ends the batch at once. Anything else
// wrong is put in b.what, to be refused once its place in the order has
// been checked, as the run would have refused it there. updated: the line
// says its baseline was replaced.
bool check_pair(shard_file& f, const batch_plan& plan, shard_batch& b, bool& updated) {
  const pair_line& pair = f.pair;
  auto refuse = [&](const char* why) {
    b.what = not_json_lines(f, "line " + std::to_string(f.lines) + why);
  };
  const line_check check =
      check_line(f.reader.members, pair.kind, *plan.gates, f.reader.box, f.figures);
  if (check == line_check::malformed) {
    b.end = shard_end::bad_line;
    refuse("");
    return false;
  }
  const auto replaced = find(f.reader.members, "updated");
  updated = replaced && *replaced == "true";
  if (check == line_check::other_settings)
    refuse(": settings other than its summary's");
  else if (check == line_check::other_verdict)
    refuse(": a verdict that its figures do not give");
  else if (plan.updating != replaced.has_value() || (replaced && !updated && *replaced != "false"))
    refuse("");
  else if (plan.images != nullptr && pair.kind != verdict::pass &&
           !(pair.expected == plan.images->run().expected + "/" + pair.path &&
             pair.actual == plan.images->run().actual + "/" + pair.path))
    // The report reads the files it names: only those of the trees.
    refuse(": files other than its trees'");
  return true;
}

// The pair line read last as the reporters are told it: its place in
// the whole run, and its line given back as it is. diff: where the name
// of its difference image is made.
pair_outcome outcome_of(const shard_file& f, const batch_plan& plan, std::string_view line,
                        bool updated, std::string& diff) {
  const pair_line& pair = f.pair;
  pair_outcome told;
  told.kind = pair.kind;
  told.path = pair.path;
  told.expected = pair.expected;
  told.actual = pair.actual;
  told.result = pair.kind == verdict::fail ? &f.figures : nullptr;
  told.details = pair.details;
  diff.clear();
  if (pair.pixels && *plan.diff_dir)
    diff.append(**plan.diff_dir).append("/").append(pair.path).append(*plan.diff_suffix);
  told.diff = diff;
  told.updated = updated;
  told.index = (f.lines - 1) * f.shards + (f.shard - 1);
  told.line = line;
  return told;
}

// Adds the pair line read last to b: its place, its verdict, and every
// reporter's part of it, with its images where a reporter shows them. A
// line refused (b.what) is a place holder, of which nothing is told.
void format_pair(shard_file& f, const batch_plan& plan, std::string_view line, bool updated,
                 shard_batch& b) {
  b.paths += f.pair.path;
  b.path_ends.push_back(b.paths.size());
  b.kinds.push_back(b.what ? verdict::trouble : f.pair.kind);
  b.updated.push_back(b.what ? refused : updated);
  if (b.what) {
    b.ends.insert(b.ends.end(), plan.reporters->size(), static_cast<std::uint32_t>(b.parts.size()));
    return;
  }
  pair_outcome told = outcome_of(f, plan, line, updated, f.diff);
  if (plan.images != nullptr && told.kind != verdict::pass)
    plan.images->capture(*plan.reporters, told);
  plan.reporters->format(told, b.parts, b.ends);
}

// Reads the next batch of shard f's pairs into b.
void make_batch(shard_file& f, const batch_plan& plan, shard_batch& b) {
  b.clear();
  std::string_view line;
  bool updated = false;
  while (b.kinds.size() < plan.lines && b.parts.size() < parts_bound &&
         read_line(f, plan, b, line) && check_pair(f, plan, b, updated)) {
    format_pair(f, plan, line, updated, b);
    if (b.what) {
      b.end = shard_end::bad_line;
      return;
    }
  }
}

}  // namespace

shard_readers::shard_readers(const std::vector<shard_file*>& shards, const batch_plan& plan,
                             unsigned jobs)
    : shards_(shards), plan_(plan), queues_(shards.size()) {
  for (queue& q : queues_) q.slots.resize(depth);
  // As many workers as can be had, up to one a shard; with none the main
  // thread reads the shards itself.
  for (unsigned j = 0; j < jobs && j < shards.size(); ++j) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

shard_readers::~shard_readers() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& t : workers_) t.join();
}

const shard_batch& shard_readers::current(std::size_t k) {
  queue& q = queues_[k];
  if (workers_.empty()) {
    if (q.made == q.taken) {
      make_batch(*shards_[k], plan_, q.slots[q.made % depth]);
      ++q.made;
    }
  } else {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] { return q.made > q.taken; });
  }
  return q.slots[q.taken % depth];
}

void shard_readers::next(std::size_t k) {
  if (workers_.empty()) {
    ++queues_[k].taken;
    return;
  }
  bool half;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    queue& q = queues_[k];
    ++q.taken;
    half = q.made - q.taken == depth / 2;
  }
  // A worker is woken when half the shard's batches are used, to make
  // several at one waking rather than one each time.
  if (half) room_.notify_one();
}

void shard_readers::work() {
  shard_batch made;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    queue* pick = nullptr;
    std::size_t k = 0;
    for (std::size_t i = 0; i < queues_.size(); ++i) {
      queue& q = queues_[i];
      if (q.busy || q.ended || q.made >= q.taken + depth) continue;
      if (pick == nullptr || q.made - q.taken < pick->made - pick->taken) {
        pick = &q;
        k = i;
      }
    }
    if (stopping_) return;
    if (pick == nullptr) {
      if (std::all_of(queues_.begin(), queues_.end(), [](const queue& q) { return q.ended; }))
        return;
      room_.wait(hold);
      continue;
    }
    pick->busy = true;
    hold.unlock();
    make_batch(*shards_[k], plan_, made);
    hold.lock();
    std::swap(pick->slots[pick->made % depth], made);  // the old slot's memory for the next
    ++pick->made;
    pick->busy = false;
    pick->ended = pick->slots[(pick->made - 1) % depth].end != shard_end::none;
    ready_.notify_one();
  }
}
