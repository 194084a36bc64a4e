// A set of threads that run one body within a budget, under their owner's lock: started without
// the lock, each leaving when the budget is made smaller, and joined at the owner's next look.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "measures/text_measures.h"
#include "platform/platform.h"
#include "platform/together.h"

namespace filecsv {

// Most threads a set may be sized for, the owner's own among them; a worker for each.
inline constexpr std::size_t MOST_WORKERS = 256;

struct Runner;
struct ThreadSet;

struct Worker {
  ThreadSet* set = nullptr;
  Thread thread;
  std::unique_ptr<ReadBlock> block;
  TogetherHandle together;  // made at its first batch, where requests may be made together
  bool started = false;     // its thread runs, or has left and is not yet joined
  bool starting = false;    // its thread is being started, by a thread that let the lock go
  bool left = false;        // its thread has left the set
};

struct ThreadSet {
  Runner* owner = nullptr;
  void (*body)(Worker&) = nullptr;  // what each thread runs until it leaves
  std::condition_variable jobs;     // work for the threads, a smaller budget, or the end
  std::condition_variable gone;     // a thread left
  std::size_t capacity = 1;         // threads working at once, the owner's included
  std::size_t batch = 1;            // entries a thread takes at a time
  std::vector<Worker> workers = std::vector<Worker>(MOST_WORKERS);
  std::size_t running = 0;    // threads started and not left
  std::size_t idle = 0;       // threads waiting for work
  std::size_t unjoined = 0;   // threads left and not yet joined
  bool cannot_start = false;  // no more start: the system refused a thread or memory, or the end
};

// Starts up to WANTED more threads, as the budget and the system allow; with the lock held, let go
// meanwhile. Returns how many started.
std::size_t start_workers(ThreadSet& pool, std::unique_lock<std::mutex>& hold, std::size_t wanted);

// Whether a thread of POOL should leave: more run than the budget allows.
inline bool over_budget(const ThreadSet& pool) { return pool.running >= pool.capacity; }

// Counts ME, whose body returns, as left and to be joined; with the lock held.
void leave(ThreadSet& pool, Worker& me);

// Joins the threads that have left, giving back their stacks and read blocks; with the lock held,
// let go meanwhile.
void join_left(ThreadSet& pool, std::unique_lock<std::mutex>& hold);

}  // namespace filecsv
