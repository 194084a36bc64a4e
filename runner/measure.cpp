// A thread's loop, and the entries of its jobs measured: with requests made together, where one
// system call opens the files the directory shows as regular, one reads the small ones, one closes
// them; or one by one. Each record made together is the one measuring the entry on its own gives.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>

#include "runner/pool_rule.h"
#include "runner/work.h"

namespace filecsv {

namespace {

// How long entries measured one by one wait at most to be given back, as long as the listing's
// thread waits at most before it looks for its reader.
constexpr auto MARK_EVERY = std::chrono::milliseconds(10);

Slot& slot(Work& work, std::size_t n) { return work.slots[n % WINDOW_SLOTS]; }

// A job's entries from FIRST on are measured and not yet given back, since SINCE.
struct Marks {
  std::size_t first = 0;
  bool long_read = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Gives back MARKS' entries up to END as measured.
void mark(Work& work, Marks& marks, std::size_t end) {
  if (end <= marks.first) return;
  Done done;
  done.entries = {marks.first, end};
  done.long_read = marks.long_read;
  give_back(work.pool, done);
  marks.first = end;
  marks.since = std::chrono::steady_clock::now();
}

// The text of entry N, FILE of SIZE bytes open in TOOLS' table: read whole, or given back to be
// read in parts from JOB's split size on.
void file_text(Work& work, const Job& job, std::size_t n, File& file, std::uint64_t size,
               Tools& tools, Marks& marks) {
  // A file this long may keep a local disk busy past a period: the pool's rule then takes a period
  // without an entry measured for no sign of a network.
  if (size >= LONG_READ) marks.long_read = true;
  if (size >= job.split && give_for_parts(work, n, file, size, tools)) return;
  const PartCount whole = work.calls.count(file, 0, size, *tools.block, &work.pool.stop);
  slot(work, n).measures.text = join_parts(&whole, 1);
}

// Measures entry N of JOB: opened, and its text read, or given back for parts or a retry.
void measure_entry(Work& work, const Job& job, std::size_t n, Tools& tools, Marks& marks) {
  File file;
  FileInfo info;
  EntryMeasures& measures = slot(work, n).measures;
  const Opened opened = work.calls.open(work.search, slot(work, n).found, file, info, measures);
  // Short of descriptors in the shared table, it is tried again once no other job holds a file;
  // in a table of its own nothing another thread closes frees one, and a retry is the last try.
  if (opened == Opened::error && out_of_descriptors(measures.open_error) && !tools.own_table &&
      job.kind == JobKind::entries) {
    Done done;
    done.kind = DoneKind::short_of;
    done.entry = n;
    return give_back(work.pool, done);
  }
  if (opened == Opened::file) file_text(work, job, n, file, info.size, tools, marks);
}

// Each small file reads into its own slice of the read block.
constexpr std::size_t SLICE = READ_BLOCK / MOST_TOGETHER;

// The entries of a batch, by what is done with them.
struct Batch {
  std::size_t plain[MOST_TOGETHER];  // entries opened together
  const Found* found[MOST_TOGETHER];
  std::size_t opened = 0;
  std::size_t later_ones[MOST_TOGETHER];  // entries measured one by one, once the batch holds no file
  std::size_t later = 0;
  std::size_t first_later = SIZE_MAX;
  std::size_t big[MOST_TOGETHER];  // indexes into plain of files too big for a slice
  std::size_t bigs = 0;
  File files[MOST_TOGETHER];
  FileInfo infos[MOST_TOGETHER];
  std::size_t read[MOST_TOGETHER];  // indexes into plain of the small files, read together
  const File* to_read[MOST_TOGETHER];
  unsigned char* buffers[MOST_TOGETHER];
  std::size_t sizes[MOST_TOGETHER];
  std::size_t reads = 0;
};

void leave_for_later(Batch& batch, std::size_t n) {
  batch.first_later = std::min(batch.first_later, n);
  batch.later_ones[batch.later++] = n;
}

// Places what the plain open of the batch's I-th gave: its status and time now, its file among
// those to read together or those too big for a slice, or the entry among those measured later.
void place_open(Work& work, Batch& batch, std::size_t i, std::intptr_t result, ReadBlock& block) {
  const std::size_t n = batch.plain[i];
  // An open the queue did not make: the entry is measured on its own, as any other would be.
  if (result == NOT_MADE) return leave_for_later(batch, n);
  EntryMeasures& measures = work.slots[n % WINDOW_SLOTS].measures;
  measures = EntryMeasures{};
  measures.opened = finish_open(work.search, *batch.found[i], result, batch.files[i],
                                batch.infos[i], measures.open_error);
  // No descriptor left: the entry waits its turn, as measuring it on its own would.
  if (measures.opened == Opened::error && out_of_descriptors(measures.open_error))
    return leave_for_later(batch, n);
  if (measures.opened != Opened::file) return;
  const FileInfo& info = batch.infos[i];
  keep_opened(measures, info);
  if (info.size == 0) return;
  // Read once the small files' slices are measured: the block is then free.
  if (info.size > SLICE) {
    batch.big[batch.bigs++] = i;
    return;
  }
  const std::size_t r = batch.reads++;
  batch.read[r] = i;
  batch.to_read[r] = &batch.files[i];
  batch.buffers[r] = block.bytes + r * SLICE;
  batch.sizes[r] = static_cast<std::size_t>(info.size);
}

// Measures JOB's entries, at most MOST_TOGETHER, with requests made together through QUEUE: the
// plain opens at once, then the reads of the small files, then the bigger ones, then the closes;
// the others one by one.
void measure_together(Work& work, const Job& job, Tools& tools, Together& queue, Marks& marks) {
  Batch batch;  // on the stack: a batch asks for no memory of its own
  for (std::size_t n = job.entries.first; n < job.entries.end; ++n) {
    const Found& found = work.slots[n % WINDOW_SLOTS].found;
    if (opens_plainly(work.search, found) && work.calls.open == open_measured) {
      batch.found[batch.opened] = &found;
      batch.plain[batch.opened++] = n;
    } else {
      leave_for_later(batch, n);
    }
  }
  std::intptr_t results[MOST_TOGETHER];
  open_together(queue, work.search, batch.found, batch.opened, results);
  for (std::size_t i = 0; i < batch.opened; ++i)
    place_open(work, batch, i, results[i], *tools.block);
  std::ptrdiff_t got[MOST_TOGETHER];
  std::uint32_t errors[MOST_TOGETHER];
  read_together(queue, batch.to_read, batch.buffers, batch.sizes, got, errors, batch.reads);
  for (std::size_t r = 0; r < batch.reads; ++r) {
    const std::size_t i = batch.read[r];
    if (got[r] == static_cast<std::ptrdiff_t>(batch.sizes[r]))
      work.slots[batch.plain[i] % WINDOW_SLOTS].measures.text =
          measure_bytes(batch.buffers[r], batch.sizes[r]);
    else
      batch.big[batch.bigs++] = i;  // read again on its own: it gives what measuring it so gives
  }
  for (std::size_t b = 0; b < batch.bigs && !work.pool.stop; ++b) {
    const std::size_t i = batch.big[b];
    file_text(work, job, batch.plain[i], batch.files[i], batch.infos[i].size, tools, marks);
  }
  File* to_close[MOST_TOGETHER];
  std::size_t closes = 0;
  for (std::size_t i = 0; i < batch.opened; ++i)
    if (batch.files[i].handle >= 0) to_close[closes++] = &batch.files[i];
  close_together(queue, to_close, closes);
  // Those before the first measured one by one are done.
  if (batch.first_later != SIZE_MAX) mark(work, marks, batch.first_later);
  for (std::size_t k = 0; k < batch.later && !work.pool.stop; ++k)
    measure_entry(work, job, batch.later_ones[k], tools, marks);
}

}  // namespace

void worker(void* context, Tools& tools) {
  Work& work = *static_cast<Work*>(context);
  // A table of its own first, before it opens anything: its opens then wait on no other thread's.
  tools.own_table = work.own_tables && own_descriptor_table(work.search);
  if (tools.own_table) tools.queue.reset();  // a ring made in the shared table is not in this one
  tools.holder = descriptor_holder();
  // What each job comes to is given back as the next is taken, under one lock.
  Done last;
  for (Job job = take(work.pool, tools, true); job.kind != JobKind::none;
       job = take(work.pool, tools, true, &last)) {
    // Its memory in its first job, which the plan counts: it may take a descriptor.
    if (!tools.block && job.kind != JobKind::close) {
      try {
        tools.block = new_read_block();
      } catch (const std::bad_alloc&) {
        give_back(work.pool, untouched(job));
        return refuse_starts(work.pool);
      }
    }
    last = run_job(work, job, tools);
  }
}

Done run_job(Work& work, const Job& job, Tools& tools) {
  switch (job.kind) {
    case JobKind::entries:
    case JobKind::retry: break;
    case JobKind::part: return read_part(work, job, tools);
    case JobKind::close: close_lent(tools, job.entry); return {};
    case JobKind::none: return {};
  }
  Marks marks;
  marks.first = job.entries.first;
  try {
    const std::size_t size = job.entries.end - job.entries.first;
    const bool together = work.together && size > 1 && size <= MOST_TOGETHER;
    if (together && !tools.queue) tools.queue = start_together(MOST_TOGETHER, work.calls.ring);
    if (together && tools.queue) {
      measure_together(work, job, tools, *tools.queue, marks);
    } else {
      for (std::size_t n = job.entries.first; n < job.entries.end && !work.pool.stop; ++n) {
        // Each may wait on a network: no record waits long for the rest of the batch.
        if (std::chrono::steady_clock::now() - marks.since >= MARK_EVERY) mark(work, marks, n);
        measure_entry(work, job, n, tools, marks);
      }
    }
  } catch (...) {
    Done failed;
    failed.kind = DoneKind::failed;
    failed.failure = std::current_exception();
    give_back(work.pool, failed);
  }
  Done last;
  last.entries = {marks.first, job.entries.end};
  last.ends_job = true;
  last.long_read = marks.long_read;
  return last;
}

}  // namespace filecsv
