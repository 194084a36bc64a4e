// The plan: what is to be done, in plain values that the listing's thread alone owns, with no lock
// and no thread. Entries go through the window: found, handed out as jobs, measured, written. A big
// file given back is cut into parts, handed out in the order the files came, and joined once every
// part is counted. Entry jobs are counted while they may hold files in the shared descriptor table,
// so that an entry short of descriptors is retried once none does. Events come in as `Done`s
// (apply); jobs go out (hand_out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "listing/entry.h"
#include "runner/jobs.h"

namespace filecsv {

// A big file is cut into at most this many parts where threads run, each of at least half the
// split size, and into at most MOST_ALONE_PARTS where the listing's thread reads it alone.
inline constexpr std::size_t MOST_PARTS = 64;
inline constexpr std::size_t MOST_ALONE_PARTS = 1024;

// A big file read in parts: their counts, how far they are handed out and counted, and the file.
struct Parts {
  std::vector<PartCount> counts;
  std::vector<std::size_t> returned;  // parts to hand to the opener's table again
  std::uint64_t size = 0;
  std::uint64_t part_bytes = 0;
  std::size_t handed = 0;
  std::size_t counted = 0;
  File file;                   // opened in the shared table: closed once counted
  const File* read = nullptr;  // the file in the opener's table, this one or the opener's own
  Loan loan;
  bool own_table = false;
  std::size_t opener = 0;
};

struct Slot {
  Found found;
  EntryMeasures measures;
  bool measured = false;
  bool waits = false;  // given back for parts or a retry: measured only when that is done
  std::unique_ptr<Parts> parts;
};

// Entry numbers waiting, in the order they came; one of each entry at most.
struct Waiting {
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t items[WINDOW_SLOTS];  // touched only as they come
};

struct Plan {
  // Entry N lives in slot N % WINDOW_SLOTS; written <= handed <= filled <= written + WINDOW_SLOTS.
  std::vector<Slot> slots = std::vector<Slot>(WINDOW_SLOTS);
  std::size_t written = 0;
  std::size_t handed = 0;
  std::size_t filled = 0;
  std::size_t batch = 1;     // entries of a job
  std::size_t pool_size = 1;  // which parts are cut for
  bool alone = true;         // no thread runs: the listing's thread runs each job itself
  Waiting again;             // entries whose thread had no memory, to hand out again
  Waiting in_parts;          // big files with parts not yet handed out
  Waiting retries;           // entries found short of descriptors
  Waiting closes;            // big files counted, whose opener's table holds them
  Waiting returns;           // big files with parts given back
  std::size_t shared_users = 0;  // entry jobs out, and big files kept open in the shared table
  bool retrying = false;     // a retry is out, and no other job but closes
  std::size_t measured = 0;  // entries measured
  bool long_reads = false;   // a file of LONG_READ or more was read
  std::exception_ptr failure;
};

// The slot of entry N.
inline Slot& slot_of(Plan& plan, std::size_t n) { return plan.slots[n % WINDOW_SLOTS]; }

// The slot the next entry found goes into; null when the window is full.
Slot* slot_to_fill(Plan& plan);

// Counts the slot_to_fill slot as found.
void fill(Plan& plan);

// Takes in DONE. Memory refused (for a big file's counts) throws before anything changed.
void apply(Plan& plan, const Done& done);

// Hands out up to ROOM jobs into JOBS: closes and parts given back first, then parts as the files
// came, then entries in batches, or a retry with no other entry job out; returns how many.
std::size_t hand_out(Plan& plan, Job* jobs, std::size_t room);

// The bytes of each part of a file of SIZE bytes, a whole number of read blocks: one block where
// the listing's thread reads ALONE, else enough for a few parts for each of THREADS.
std::uint64_t part_bytes(std::uint64_t size, std::size_t threads, bool alone);

// The entries measured from the one being written on, in order, counted as written: their slots
// are the writer's until the next entry is found.
Range to_write(Plan& plan);

// Whether every entry found has been written.
inline bool all_written(const Plan& plan) { return plan.written == plan.filled; }

// The first big file being read in parts, and how far: none named when there is none.
Reading reading_now(Plan& plan);

// Ends the loans of the files the plan keeps, at the end of a listing that stopped.
void end_loans(Plan& plan);

}  // namespace filecsv
