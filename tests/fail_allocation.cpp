// Preloaded into a program, makes its allocation number FAIL_ALLOCATION (counting from 1, every
// thread's together) fail once, as memory running out at that moment would; every other one is the
// C library's. Usage: LD_PRELOAD=.../libfail_allocation.so FAIL_ALLOCATION=N program ...
// Or FAIL_ALLOCATION_ON=NAME: every allocation on a thread named NAME fails, the program's first one
// too, which is the C++ runtime's reserve for the exceptions that say memory ran out, as a tight
// address-space limit refuses it.
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<long> calls{0};
std::atomic<long> failing{-1};  // -1 until read from the environment

// Whether this thread is named FAIL_ALLOCATION_ON; a thread's name may change at any time.
bool on_the_failing_thread() {
  const char* name = std::getenv("FAIL_ALLOCATION_ON");
  if (name == nullptr) return false;
  char own[16] = "";
  return prctl(PR_GET_NAME, own, 0, 0, 0) == 0 && std::strncmp(own, name, sizeof own - 1) == 0;
}

bool fails_now() {
  long chosen = failing.load(std::memory_order_relaxed);
  if (chosen < 0) {
    const char* text = std::getenv("FAIL_ALLOCATION");
    chosen = text != nullptr ? std::atol(text) : 0;
    failing.store(chosen, std::memory_order_relaxed);
  }
  const long call = calls.fetch_add(1) + 1;
  if (call != chosen && !(call == 1 && std::getenv("FAIL_ALLOCATION_ON") != nullptr) &&
      !on_the_failing_thread())
    return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return fails_now() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return fails_now() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) {
  return fails_now() ? nullptr : __libc_realloc(old, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
  void* got = memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *memory = got;
  return 0;
}
}
