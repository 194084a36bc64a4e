// The pool: threads that run jobs, knowing nothing of what a job is. Two channels under one lock:
// jobs in from the listing's thread, and what they gave back out to it. Each thread owns its tools.
// A thread above the pool's size leaves after its job, once its table keeps no file lent; all
// leave at the stop. Its threads run the body the runner gives it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <mutex>

#include "platform/together.h"
#include "runner/jobs.h"

namespace filecsv {

// Most threads a pool may be sized for.
inline constexpr std::size_t MOST_WORKERS = 256;
// Big files a thread keeps lent from its own table at once; past that it reads one whole.
inline constexpr std::size_t MOST_LENT = 4;
// Jobs the channel holds at once, every entry of the window in a job of its own and as many parts
// besides, so that no entry found waits to be handed out; and room for all that the jobs handed
// out can give back, so that no thread waits to give back.
inline constexpr std::size_t JOB_ROOM = 2 * WINDOW_SLOTS;
inline constexpr std::size_t DONE_ROOM = 4 * WINDOW_SLOTS;

// Values in order, in memory taken at once and filled only as they come.
template <typename T, std::size_t N>
struct Ring {
  Ring() : items(static_cast<T*>(::operator new(N * sizeof(T)))) {}
  ~Ring() {
    while (count > 0) pop();
    ::operator delete(items);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  T& at(std::size_t i) { return items[(head + i) % N]; }
  void push(const T& value) { std::construct_at(&items[(head + count++) % N], value); }
  void pop() { remove(0); }
  // Takes out the I-th, those before it moving up.
  void remove(std::size_t i) {
    for (; i > 0; --i) at(i) = at(i - 1);
    std::destroy_at(&at(0));
    head = (head + 1) % N;
    --count;
  }
  T* items;
  std::size_t head = 0;
  std::size_t count = 0;
};

// For collect: the listing's thread waits for anything given back.
inline constexpr std::size_t ANY_DONE = SIZE_MAX;

// A big file kept open in its opener's own table while others read its parts.
struct Lent {
  File file;
  Loan loan;
  std::size_t entry = SIZE_MAX;  // none
};

// What a thread measures with, its own: made at its first job, given back when it leaves.
struct Tools {
  std::unique_ptr<ReadBlock> block;
  TogetherHandle queue;        // made at its first batch made together
  bool own_table = false;      // its descriptor table is its own, with no other thread's files
  std::uintptr_t holder = 0;   // whose table it is, for borrow_file
  std::size_t number = 0;      // the thread's, that jobs are addressed to
  Lent lent[MOST_LENT];
  std::size_t lending = 0;
};

struct Pool;
struct Member {
  Pool* pool = nullptr;
  Thread thread;
  std::unique_ptr<Tools> tools;  // made when first used
  bool started = false;  // running, or left and not yet joined
  bool left = false;
};

// What each thread runs, BODY(CONTEXT, its tools), until take gives it nothing.
using PoolBody = void (*)(void* context, Tools& tools);

struct Pool {
  Pool(PoolBody run, void* with) : body(run), context(with) {}
  const PoolBody body;
  void* const context;
  std::mutex lock;                 // over everything but `stop`
  std::condition_variable work;    // threads: a job, room to give back, a smaller size, the stop
  std::condition_variable given;   // the listing's thread: something given back, a thread left
  Ring<Job, JOB_ROOM> jobs;
  Ring<Done, DONE_ROOM> dones;
  std::size_t shared_jobs = 0;  // jobs for a thread of the shared table
  std::size_t size = 1;  // threads that may run; 1: the listing's thread alone
  std::size_t running = 0;
  std::size_t idle = 0;       // threads waiting for a job
  std::size_t held = 0;       // threads above the size that wait to close the files they lent
  std::size_t released = 0;   // read blocks such threads gave back
  std::size_t unjoined = 0;   // threads left and not yet joined
  std::size_t blocked = 0;    // threads waiting for room to give back
  bool listening = false;     // the listing's thread waits for what is given back
  std::size_t awaited = ANY_DONE;
  bool cannot_start = false;  // the system refused a thread, or memory
  std::atomic<bool> stop{false};  // no job starts, and every read ends within a block
  Member members[MOST_WORKERS];
};

// Threads that may run at the pool's size: none at 1, where the listing's thread is alone.
inline std::size_t allowed(const Pool& pool) { return pool.size > 1 ? pool.size : 0; }

// Every waiting thread looks again: at jobs for it, room, a smaller size, the stop.
inline void wake_threads(Pool& pool) { pool.work.notify_all(); }

// Closes the file DONE hands over in the shared table, for want of anyone to read it.
void drop(const Done& done);

// Puts COUNT jobs in, and wakes threads for them; the listing's thread's.
void post(Pool& pool, const Job* jobs, std::size_t count);

// What the pool holds now, seen at once.
struct PoolSeen {
  std::size_t running = 0;
  std::size_t idle = 0;      // threads waiting for a job
  std::size_t waiting = 0;   // jobs not taken
  std::size_t shared = 0;    // of them, jobs for a thread of the shared table
  std::size_t unjoined = 0;  // threads left and not yet joined
};
PoolSeen look(Pool& pool);

// Gives LAST back, where given, then takes the next job TOOLS' thread may take: addressed to it, to
// any, or to the shared table where its table is that. Waits for one where WAIT; none when it is
// to leave, or none is there. Not waiting while threads run, only a job for the shared table.
Job take(Pool& pool, Tools& tools, bool wait, const Done* last = nullptr);

// Gives DONE back to the listing's thread, waiting for room.
void give_back(Pool& pool, const Done& done);

// Takes up to MOST of what was given back into DONES, and what the pool holds then into SEEN.
// Where nothing was, waits up to SECONDS for entry AWAITED measured, or anything but entries
// measured, or for no thread to run.
std::size_t collect(Pool& pool, Done* dones, std::size_t most, double seconds, PoolSeen& seen,
                    std::size_t awaited = ANY_DONE);

// Starts up to WANTED threads as the size and the system allow; returns how many started.
std::size_t start_threads(Pool& pool, std::size_t wanted);

// From now on SIZE threads may run; those above leave after their job.
void resize(Pool& pool, std::size_t size);

// No thread starts from now on.
void refuse_starts(Pool& pool);

// Joins the threads that left, giving their stacks back.
void join_left(Pool& pool);

// Half the threads leave, and they and those that left are joined, or give their read blocks back
// while they wait to close what they lent; none start from now on. False when nothing was given
// back.
bool give_back_threads(Pool& pool);

// The tools of a member with no thread, for the listing's thread to run a job with; null when every
// member has one. Throws std::bad_alloc where there is no memory for them.
Tools* free_tools(Pool& pool);

// Stops every job and thread, and joins them.
void stop_pool(Pool& pool);

}  // namespace filecsv
