// POSIX: threads, memory, processors and the standard streams.
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// After a system header, which says whether the C library is glibc:
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace filecsv {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}
namespace {

void* run_thread(void* thread) {
  pthread_setname_np(pthread_self(), THREAD_NAME);
  const Thread& started = *static_cast<const Thread*>(thread);
  started.run(started.argument);
  return nullptr;
}

}  // namespace

// The stack is the program's own, not the library's: it is unmapped when the thread is joined,
// where a library may keep stacks of threads that ended, and their address space, for later ones.
bool start_thread(Thread& thread, void (*run)(void*), void* argument, std::size_t stack_size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t usable = (stack_size + page - 1) / page * page;
  void* stack = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  // A guard page below it: a stack overflow stops the program instead of writing over memory.
  mprotect(stack, page, PROT_NONE);
  thread.run = run;
  thread.argument = argument;
  thread.stack = stack;
  thread.stack_size = usable + page;
  pthread_attr_t attributes;
  pthread_t id{};
  bool started = pthread_attr_init(&attributes) == 0;
  if (started) {
    started = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + page, usable) == 0 &&
              pthread_create(&id, &attributes, run_thread, &thread) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    munmap(stack, usable + page);
    thread.stack = nullptr;
    return false;
  }
  thread.id = static_cast<std::uintptr_t>(id);
  return true;
}

void join_thread(Thread& thread) {
  if (thread.stack == nullptr) return;
  pthread_join(static_cast<pthread_t>(thread.id), nullptr);
  munmap(thread.stack, thread.stack_size);
  thread.stack = nullptr;
}

void prepare_memory() {
#if defined(__GLIBC__)
  // A fixed threshold: left to itself, the C library raises it to the size of the first large
  // block freed, and later ones come from the heap and stay there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

int available_processors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

double process_processor_seconds() {
  timespec used{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

double processor_clock_step() {
  timespec step{};
  if (clock_getres(CLOCK_PROCESS_CPUTIME_ID, &step) != 0) return 0.01;
  return static_cast<double>(step.tv_sec) + static_cast<double>(step.tv_nsec) / 1e9;
}

void prepare_standard_output() {}

bool put_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      // Standard output may have been left non-blocking by whoever holds the other end: wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string write_standard_output(const char* data, std::size_t size) {
  if (!put_standard_output(data, size)) return std::strerror(errno);
  return {};
}

std::string close_standard_output() {
  if (close(STDOUT_FILENO) != 0 && errno != EINTR) return std::strerror(errno);
  return {};
}

bool standard_output_gone() {
  pollfd output = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

void end_as_broken_pipe() { raise(SIGPIPE); }

bool entry_exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

bool directory_exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool single_quotes_reach_the_program() { return false; }

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool standard_output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDERR_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace filecsv
