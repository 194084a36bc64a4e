#include "runner/plan.h"

#include <algorithm>

namespace filecsv {

namespace {

void push(Waiting& waiting, std::size_t entry) {
  waiting.items[(waiting.head + waiting.count++) % WINDOW_SLOTS] = entry;
}

std::size_t pop(Waiting& waiting) {
  const std::size_t entry = waiting.items[waiting.head];
  waiting.head = (waiting.head + 1) % WINDOW_SLOTS;
  --waiting.count;
  return entry;
}

void count_measured(Plan& plan, Slot& slot) {
  slot.measured = true;
  ++plan.measured;
}

// The last part counted: the text joined, the file closed here or by its opener.
void join(Plan& plan, Slot& slot, std::size_t entry) {
  Parts& parts = *slot.parts;
  slot.measures.text = join_parts(parts.counts.data(), parts.counts.size());
  slot.waits = false;
  count_measured(plan, slot);
  if (parts.own_table) {
    parts.counts.clear();
    return push(plan.closes, entry);
  }
  --plan.shared_users;
  end_loan(parts.loan);
  slot.parts.reset();
}

Job part_job(Plan& plan, const Parts& slot, std::size_t entry, std::size_t part,
             std::size_t taker) {
  ++plan.shared_users;
  Job job;
  job.kind = JobKind::part;
  job.taker = taker;
  job.entry = entry;
  job.part = part;
  job.begin = part * slot.part_bytes;
  job.end = std::min(slot.size, job.begin + slot.part_bytes);
  job.file = slot.read;
  job.loan = slot.loan;
  job.own_table = slot.own_table;
  return job;
}

Job entry_job(Plan& plan, JobKind kind, Range entries) {
  ++plan.shared_users;
  Job job;
  job.kind = kind;
  job.entries = entries;
  job.split = plan.alone ? READ_BLOCK + 1 : SPLIT_SIZE;
  return job;
}

}  // namespace

Slot* slot_to_fill(Plan& plan) {
  if (plan.filled == plan.written + WINDOW_SLOTS) return nullptr;
  return &slot_of(plan, plan.filled);
}

void fill(Plan& plan) { ++plan.filled; }

std::uint64_t part_bytes(std::uint64_t size, std::size_t threads, bool alone) {
  const std::uint64_t most = alone ? MOST_ALONE_PARTS : std::min(4 * threads, MOST_PARTS);
  const std::uint64_t parts =
      alone ? most : std::clamp<std::uint64_t>(size / (SPLIT_SIZE / 2), 2, std::max<std::uint64_t>(most, 2));
  const std::uint64_t blocks = (size + READ_BLOCK - 1) / READ_BLOCK;
  return std::max<std::uint64_t>(1, (blocks + parts - 1) / parts) * READ_BLOCK;
}

void apply(Plan& plan, const Done& done) {
  Slot& slot = slot_of(plan, done.entry);
  switch (done.kind) {
    case DoneKind::measured:
      // An entry written is not looked at again: its slot may hold another by now.
      for (std::size_t n = std::max(done.entries.first, plan.written); n < done.entries.end; ++n)
        if (Slot& measured = slot_of(plan, n); !measured.waits && !measured.measured)
          count_measured(plan, measured);
      plan.long_reads = plan.long_reads || done.long_read;
      break;
    case DoneKind::unmeasured:
      for (std::size_t n = done.entries.first; n < done.entries.end; ++n) push(plan.again, n);
      break;
    case DoneKind::short_of:
      slot.waits = true;
      push(plan.retries, done.entry);
      break;
    case DoneKind::big: {
      // The memory first: refused, nothing has changed.
      auto parts = std::make_unique<Parts>();
      parts->part_bytes = part_bytes(done.size, plan.pool_size, plan.alone);
      const auto count =
          static_cast<std::size_t>((done.size + parts->part_bytes - 1) / parts->part_bytes);
      parts->counts.assign(count, PartCount{});
      parts->returned.reserve(count);
      parts->size = done.size;
      parts->file.handle = done.handle;
      parts->read = done.own_table ? done.kept : &parts->file;
      parts->loan = done.loan;
      parts->own_table = done.own_table;
      parts->opener = done.opener;
      slot.parts = std::move(parts);
      slot.waits = true;
      push(plan.in_parts, done.entry);
      plan.long_reads = true;
      // Open in the shared table until its parts are counted, as a job that holds it.
      if (!done.own_table) ++plan.shared_users;
      break;
    }
    case DoneKind::part:
      --plan.shared_users;
      slot.parts->counts[done.part] = done.count;
      if (++slot.parts->counted == slot.parts->counts.size()) join(plan, slot, done.entry);
      break;
    case DoneKind::returned:
      --plan.shared_users;
      if (slot.parts->returned.empty()) push(plan.returns, done.entry);
      slot.parts->returned.push_back(done.part);
      break;
    case DoneKind::failed:
      if (!plan.failure) plan.failure = done.failure;
      break;
  }
  // While a retry runs no other entry job is out: the job that ends is the retry.
  if (done.ends_job) {
    --plan.shared_users;
    plan.retrying = false;
  }
}

std::size_t hand_out(Plan& plan, Job* jobs, std::size_t room) {
  if (plan.failure) return 0;
  std::size_t n = 0;
  while (n < room && plan.closes.count > 0) {
    const std::size_t entry = pop(plan.closes);
    jobs[n].kind = JobKind::close;
    jobs[n].taker = slot_of(plan, entry).parts->opener;
    jobs[n++].entry = entry;
    slot_of(plan, entry).parts.reset();
  }
  // A retry runs with no other job out but closes.
  if (plan.retrying) return n;
  // A part its taker could not read goes to a thread of its opener's table.
  while (n < room && plan.returns.count > 0) {
    const std::size_t entry = plan.returns.items[plan.returns.head];
    Parts& slot = *slot_of(plan, entry).parts;
    while (n < room && !slot.returned.empty()) {
      jobs[n++] = part_job(plan, slot, entry, slot.returned.back(),
                           slot.own_table ? slot.opener : SHARED_TABLE);
      slot.returned.pop_back();
    }
    if (slot.returned.empty()) pop(plan.returns);
  }
  // Parts in the order their files came, so that the earlier entries are written first.
  while (n < room && plan.in_parts.count > 0) {
    const std::size_t entry = plan.in_parts.items[plan.in_parts.head];
    Parts& slot = *slot_of(plan, entry).parts;
    jobs[n++] = part_job(plan, slot, entry, slot.handed++, ANY_TAKER);
    if (slot.handed == slot.counts.size()) pop(plan.in_parts);
  }
  // An entry short of descriptors is tried again once no entry job holds a file, and no other
  // begins until it is done.
  if (plan.retries.count > 0 && plan.shared_users == 0 && n < room) {
    const std::size_t entry = pop(plan.retries);
    slot_of(plan, entry).waits = false;
    jobs[n++] = entry_job(plan, JobKind::retry, {entry, entry + 1});
    plan.retrying = true;
  }
  if (plan.retrying || plan.retries.count > 0) return n;
  while (n < room && plan.again.count > 0) {
    const std::size_t entry = pop(plan.again);
    jobs[n++] = entry_job(plan, JobKind::entries, {entry, entry + 1});
  }
  while (n < room && plan.handed < plan.filled) {
    const std::size_t end = plan.handed + std::min(plan.batch, plan.filled - plan.handed);
    jobs[n++] = entry_job(plan, JobKind::entries, {plan.handed, end});
    plan.handed = end;
  }
  return n;
}

Range to_write(Plan& plan) {
  Range range{plan.written, plan.written};
  for (; range.end < plan.handed && slot_of(plan, range.end).measured; ++range.end)
    slot_of(plan, range.end).measured = false;
  plan.written = range.end;
  return range;
}

void end_loans(Plan& plan) {
  for (Slot& slot : plan.slots)
    if (slot.parts && !slot.parts->own_table) end_loan(slot.parts->loan);
}

Reading reading_now(Plan& plan) {
  for (std::size_t n = plan.written; n < plan.handed; ++n) {
    const Slot& slot = slot_of(plan, n);
    if (slot.parts && slot.waits)
      return {slot.found.name.c_str(), slot.parts->counted * slot.parts->part_bytes,
              slot.parts->size};
  }
  return {};
}

}  // namespace filecsv
