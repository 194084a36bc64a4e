// A batch of entries measured, and marked ready: with requests made together, where one system
// call opens the files the directory shows as regular, one reads the small ones, one closes them;
// or one by one, each opened alone and its text read whole, or in parts where it is big
// (runner_parts.cpp). Each record made together is the one measuring the entry alone gives.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "listing/entry.h"
#include "listing/pool_rule.h"
#include "listing/runner_state.h"

namespace filecsv {

namespace {

// Each small file reads into its own slice of the read block.
constexpr std::size_t SLICE = READ_BLOCK / MOST_TOGETHER;

// The entries of a batch, by what is done with them.
struct Batch {
  Slot* plain[MOST_TOGETHER];  // opened together
  const Found* found[MOST_TOGETHER];
  std::size_t position[MOST_TOGETHER];  // each one's place in the window
  std::size_t opened = 0;
  Slot* alone[MOST_TOGETHER];  // measured one by one, once the batch holds no file
  std::size_t later = 0;
  std::size_t first_alone = SIZE_MAX;  // the place of the first of them
  std::size_t big[MOST_TOGETHER];      // indexes into plain of files too big for a slice
  std::size_t bigs = 0;
  File files[MOST_TOGETHER];
  FileInfo infos[MOST_TOGETHER];
  // The small files, read together.
  std::size_t read[MOST_TOGETHER];  // indexes into plain
  const File* to_read[MOST_TOGETHER];
  unsigned char* buffers[MOST_TOGETHER];
  std::size_t sizes[MOST_TOGETHER];
  std::size_t reads = 0;
};

// Leaves SLOT, the entry at POSITION in the window, to be measured once the batch holds no file: no
// entry from there on is marked ready before then.
void leave_for_later(Batch& batch, std::size_t position, Slot& slot) {
  batch.first_alone = std::min(batch.first_alone, position);
  batch.alone[batch.later++] = &slot;
}

// Places what the plain open of entry I gave: its status and time text now, its file among those
// to read together or those too big for a slice, or the entry among those measured later.
void place_open(Runner& runner, Batch& batch, std::size_t i, std::intptr_t result,
                ReadBlock& block) {
  Slot& slot = *batch.plain[i];
  // An open the queue did not make: the entry is measured alone, as any other would be.
  if (result == NOT_MADE) return leave_for_later(batch, batch.position[i], slot);
  EntryMeasures& measures = slot.measures;
  measures = EntryMeasures{};
  measures.opened = finish_open(runner.search, slot.found, result, batch.files[i], batch.infos[i],
                                measures.open_error);
  // No descriptor left: the entry waits its turn, as measuring it alone would.
  if (measures.opened == Opened::error && out_of_descriptors(measures.open_error))
    return leave_for_later(batch, batch.position[i], slot);
  if (measures.opened != Opened::file) return;
  const FileInfo& info = batch.infos[i];
  keep_opened(measures, info);
  if (info.size == 0) return;
  if (info.size > SLICE) {
    // Read once the small files' slices are measured: the block is then free.
    batch.big[batch.bigs++] = i;
    return;
  }
  const std::size_t r = batch.reads++;
  batch.read[r] = i;
  batch.to_read[r] = &batch.files[i];
  batch.buffers[r] = block.bytes + r * SLICE;
  batch.sizes[r] = static_cast<std::size_t>(info.size);
}

// How long entries measured one by one wait at most to be marked ready, as long as the listing's
// thread waits at most before it looks for its reader.
constexpr auto MARK_EVERY = std::chrono::milliseconds(10);

// Opens SLOT's entry again once no other job may hold a file, after it found no descriptor left:
// only a file that a lone thread cannot open either is said to fail.
Opened open_alone(Runner& runner, Slot& slot, File& file, FileInfo& info) {
  {
    std::unique_lock locked(runner.lock);
    step_aside(runner.gate);
    runner.gate_moved.notify_all();
    runner.gate_moved.wait(locked, [&] { return runner.closing || may_retry(runner.gate); });
    begin_retry(runner.gate);
  }
  const Opened opened = runner.calls.open(runner.search, slot.found, file, info, slot.measures);
  const std::lock_guard locked(runner.lock);
  end_retry(runner.gate);
  // Others that stepped aside, and threads that waited for the retry to take entries again.
  runner.gate_moved.notify_all();
  runner.work.notify_all();
  runner.writer.notify_all();
  return opened;
}


}  // namespace

void measure_together(Runner& runner, Range range, const Tools& tools, Together& queue,
                      Range& unmarked) {
  ReadBlock& block = tools.block;
  Batch batch;  // on the stack: a batch asks for no memory of its own
  for (std::size_t n = range.first; n < range.end; ++n) {
    Slot& slot = slot_of(runner.window, n);
    if (opens_plainly(runner.search, slot.found) && runner.calls.open == open_measured) {
      batch.found[batch.opened] = &slot.found;
      batch.position[batch.opened] = n;
      batch.plain[batch.opened++] = &slot;
    } else {
      leave_for_later(batch, n, slot);
    }
  }
  std::intptr_t results[MOST_TOGETHER];
  open_together(queue, runner.search, batch.found, batch.opened, results);
  for (std::size_t i = 0; i < batch.opened; ++i) place_open(runner, batch, i, results[i], block);
  std::ptrdiff_t got[MOST_TOGETHER];
  std::uint32_t errors[MOST_TOGETHER];
  read_together(queue, batch.to_read, batch.buffers, batch.sizes, got, errors, batch.reads);
  bool again = false;
  for (std::size_t r = 0; r < batch.reads; ++r) {
    if (got[r] == static_cast<std::ptrdiff_t>(batch.sizes[r]))
      batch.plain[batch.read[r]]->measures.text = measure_bytes(batch.buffers[r], batch.sizes[r]);
    else
      again = true;
  }
  // A read that came back short or failed is made again on its own, after the slices are done
  // with: what it gives is what measuring the file alone gives.
  for (std::size_t r = 0; again && r < batch.reads; ++r) {
    if (got[r] == static_cast<std::ptrdiff_t>(batch.sizes[r])) continue;
    const std::size_t i = batch.read[r];
    batch.plain[i]->measures.text = measure_file_text(runner, batch.plain[i]->found.name.c_str(),
                                                      batch.files[i], batch.infos[i].size, tools);
  }
  // The entries before a big file are done but for those measured alone at the end.
  for (std::size_t b = 0; b < batch.bigs && !runner.closing; ++b) {
    const std::size_t i = batch.big[b];
    unmarked.end = std::max(unmarked.first, std::min(batch.first_alone, batch.position[i]));
    batch.plain[i]->measures.text =
        measure_file_text(runner, batch.plain[i]->found.name.c_str(), batch.files[i],
                          batch.infos[i].size, tools, &unmarked);
  }
  File* to_close[MOST_TOGETHER];
  std::size_t closes = 0;
  for (std::size_t i = 0; i < batch.opened; ++i)
    if (batch.files[i].handle >= 0) to_close[closes++] = &batch.files[i];
  close_together(queue, to_close, closes);
  for (std::size_t k = 0; k < batch.later; ++k) measure_entry(runner, *batch.alone[k], tools);
}

void measure_alone(Runner& runner, Range range, const Tools& tools, Range& unmarked) {
  auto marked = std::chrono::steady_clock::now();
  for (std::size_t n = range.first; n < range.end && !runner.closing; ++n) {
    unmarked.end = n;
    if (const auto now = std::chrono::steady_clock::now();
        !unmarked.empty() && now - marked >= MARK_EVERY) {
      mark_ready(runner, unmarked);
      unmarked.first = n;
      marked = now;
    }
    measure_entry(runner, slot_of(runner.window, n), tools, &unmarked);
  }
}

void mark_ready(Runner& runner, Range range) {
  if (runner.closing || range.empty()) return;
  // From each flag on, the entry's measures are the listing's thread's to read.
  for (std::size_t n = range.first; n < range.end; ++n) slot_of(runner.window, n).ready = true;
  runner.measured += range.end - range.first;
  // Waking the listing's thread for anything but the entry it waits for would only cost a switch.
  // It sets `awaited` and looks at the entry under the lock before it waits, and these flags are
  // set before `awaited` is read: it sees the entry ready, or is woken.
  if (const std::size_t awaited = runner.awaited.load();
      awaited >= range.first && awaited < range.end) {
    const std::lock_guard hold(runner.lock);
    runner.writer.notify_one();
  }
}

void measure_entry(Runner& runner, Slot& slot, const Tools& tools, Range* unmarked) {
  File file;  // closed before the job passes out of the gate
  FileInfo info;
  EntryMeasures& measures = slot.measures;
  Opened opened = runner.calls.open(runner.search, slot.found, file, info, measures);
  // In a table of its own, nothing another thread closes can free a descriptor.
  if (opened == Opened::error && out_of_descriptors(measures.open_error) && !tools.own_table)
    opened = open_alone(runner, slot, file, info);
  if (opened != Opened::file) return;
  measures.text =
      measure_file_text(runner, slot.found.name.c_str(), file, info.size, tools, unmarked);
}

TextMeasures measure_file_text(Runner& runner, const char* name, const File& file,
                               std::uint64_t size, const Tools& tools, Range* unmarked) {
  // A file this long may keep a local disk busy past a period: the pool's rule then takes a period
  // without an entry measured for no sign of a network.
  if (size >= LONG_READ && !runner.long_reads.load(std::memory_order_relaxed))
    runner.long_reads = true;
  if (size >= SPLIT_SIZE) {
    // Those before it are written while it is read.
    if (unmarked != nullptr) {
      mark_ready(runner, *unmarked);
      unmarked->first = unmarked->end;
    }
    if (!tools.worker) send_before_long_read(runner);
    return read_in_parts(runner, name, file, size, tools);
  }
  if (!tools.worker && size > READ_BLOCK)
    return count_watching_reader(runner, name, file, size, tools);
  const PartCount whole = runner.calls.count(file, 0, size, tools.block, &runner.closing);
  return join_parts(&whole, 1);
}

}  // namespace filecsv
