// Times two commands in turn, A B A B ..., each with its output thrown away, and prints the median
// wall time of each and the median, lowest and highest of the pairwise ratio A/B. With -cold, the
// system's caches of files and directories are dropped before each run (root only), and there is no
// warm-up run.
// Usage: pair_timer PAIRS LABEL [-cold] -a COMMAND... -b COMMAND...
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes back what is dirty and empties the page, dentry and inode caches, as after a reboot.
bool drop_caches() {
  sync();
  const int control = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (control < 0) return false;
  const bool dropped = write(control, "3\n", 2) == 2;
  close(control);
  return dropped;
}

double run_once(std::vector<char*>& argv, bool cold) {
  if (cold && !drop_caches()) {
    std::perror("pair_timer: /proc/sys/vm/drop_caches");
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "pair_timer: %s did not exit with 0\n", argv[0]);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: pair_timer PAIRS LABEL [-cold] -a COMMAND... -b COMMAND...\n");
    return 2;
  }
  const int pairs = std::max(1, std::atoi(argv[1]));
  const std::string label = argv[2];
  std::vector<char*> a;
  std::vector<char*> b;
  std::vector<char*>* into = nullptr;
  bool cold = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "-cold") == 0 && into == nullptr)
      cold = true;
    else if (std::strcmp(argv[i], "-a") == 0 && into == nullptr)
      into = &a;
    else if (std::strcmp(argv[i], "-b") == 0 && into == &a)
      into = &b;
    else if (into)
      into->push_back(argv[i]);
  }
  if (a.empty() || b.empty()) return 2;
  a.push_back(nullptr);
  b.push_back(nullptr);

  if (!cold) {
    run_once(a, false);  // warm-up
    run_once(b, false);
  }
  std::vector<double> times_a, times_b, ratios;
  for (int i = 0; i < pairs; ++i) {
    times_a.push_back(run_once(a, cold));
    times_b.push_back(run_once(b, cold));
    ratios.push_back(times_a.back() / times_b.back());
  }
  std::printf("| %-34s | %8.4f | %8.4f | %6.3f | %6.3f – %-6.3f |\n", label.c_str(),
              median(times_a), median(times_b), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
