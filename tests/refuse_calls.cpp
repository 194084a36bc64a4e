// Runs a command with some system calls refused, as an older kernel or a sandbox refuses them, so
// that the suite tests every way filecsv has around them on any kernel:
//   refuse_calls CALL[,CALL...] COMMAND [ARGUMENT...]
// CALL: pidfd_thread (pidfd_open of one thread: EINVAL, as before Linux 6.9), pidfd_getfd (ENOSYS,
// before 5.6), unshare (EPERM, as a sandbox), close_range (ENOSYS, before 5.9), io_uring (ENOSYS).
// The filter is inherited by every program the command starts.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned ARCH = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#endif

struct Refusal {
  const char* name;
  long call;
  int error;
  unsigned only_with_flag;  // refused only where its second argument has this flag; 0: always
};

// The numbers are the kernel's, the same whether or not this system's headers name the call.
constexpr Refusal REFUSALS[] = {
    {"pidfd_thread", 434, EINVAL, O_EXCL}, {"pidfd_getfd", 438, ENOSYS, 0},
    {"unshare", SYS_unshare, EPERM, 0},    {"close_range", 436, ENOSYS, 0},
    {"io_uring", 425, ENOSYS, 0},
};

using Program = std::vector<sock_filter>;

void add(Program& program, unsigned short code, unsigned k, unsigned char yes = 0,
         unsigned char no = 0) {
  program.push_back(sock_filter{code, yes, no, k});
}

// The instructions that refuse REFUSAL, after which the call's number is loaded again.
void refuse(Program& program, const Refusal& refusal) {
  const unsigned refused = SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal.error);
  if (refusal.only_with_flag == 0) {
    add(program, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refusal.call), 0, 1);
    add(program, BPF_RET | BPF_K, refused);
    return;
  }
  // The low half of the second argument, on a little-endian processor.
  add(program, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refusal.call), 0, 3);
  add(program, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]));
  add(program, BPF_JMP | BPF_JSET | BPF_K, refusal.only_with_flag, 0, 1);
  add(program, BPF_RET | BPF_K, refused);
  add(program, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: refuse_calls CALL[,CALL...] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  Program program;
  add(program, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  // Calls of another processor's numbering pass (they are not this one's calls).
  add(program, BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0);
  add(program, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  add(program, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  const std::string calls = argv[1];
  for (std::size_t at = 0; at <= calls.size();) {
    const std::size_t comma = std::min(calls.find(',', at), calls.size());
    const std::string name = calls.substr(at, comma - at);
    at = comma + 1;
    bool known = false;
    for (const Refusal& refusal : REFUSALS)
      if (name == refusal.name) {
        refuse(program, refusal);
        known = true;
      }
    if (!known) {
      std::fprintf(stderr, "refuse_calls: no such call to refuse: '%s'\n", name.c_str());
      return 2;
    }
  }
  add(program, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "refuse_calls: the filter was refused: %s\n", std::strerror(errno));
    return 2;
  }
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "refuse_calls: cannot run '%s': %s\n", argv[2], std::strerror(errno));
  return 127;
}
