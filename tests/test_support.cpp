/*
 * Gives the tests their fixtures, their probes of the machine and the program, and the runner that
 * starts the program under test. A run goes from tool_command, which names the program and any
 * host for it, through a fork into run_child, which sets up the process and executes it, while
 * run_filecsv reads both outputs under one deadline and reaps the child. Probes named why_no_
 * return the reason a test cannot run here, or an empty string when it can. Environment variables
 * choose the program, its target and the preloaded library, so one test build can serve several
 * programs.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/together.h"

namespace filecsv::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "filecsv-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is taken from the pattern
  // only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw; an exception leaving a destructor would end
  // the whole test run.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name, const std::string& bytes) const {
  const std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes what the stream still buffers, so a full disk may show only here; the check
  // has to come after it.
  out.close();
  // A fixture written short would fail a listing test as a wrong count, far from its cause.
  if (!out) throw std::runtime_error("could not write " + path + " whole");
  return path;
}

void TempDir::set_time(const std::string& name, std::int64_t seconds) const {
  // Access and modification time are set alike, to whole seconds. A symbolic link gets the time
  // itself, not the file it points to.
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, (path_ + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + name);
}

// True only where the path is found and opens as a file; any other outcome is false, and the error
// details are dropped.
bool open_path(const char* path, File& file, FileInfo& info) {
  Found found;
  SearchNote error;
  const Search search = find_first(path, found, error);
  std::uint32_t code = 0;
  return search && open_entry(*search, found, file, info, code) == Opened::file;
}

TextMeasures measure_path(const char* path) {
  File file;
  FileInfo info;
  // A path that does not open gives empty measures rather than an error, so a caller cannot tell
  // the two apart from the result.
  if (!open_path(path, file, info)) return {};
  return measure_text(file, info.size, *new_read_block());
}

bool testing_windows() {
  const char* target = std::getenv("FILECSV_TARGET");
  return target != nullptr && std::string(target) == "windows";
}

namespace {
// Declared ahead because the functions below need it before its definition further down.
std::vector<std::string> tool_command();
}  // namespace

std::string describe(const RunResult& run) {
  // The timeout is tested first: a run killed at the deadline also carries a signal, and would
  // otherwise read as a crash.
  std::string said = run.timed_out     ? "timed out and killed"
                     : run.signal != 0 ? "killed by signal " + std::to_string(run.signal)
                                       : "exit status " + std::to_string(run.exit_status);
  said += ", " + std::to_string(run.out.size()) + " bytes out, standard error: ";
  said += run.err.empty() ? "(nothing)" : "\"" + run.err + "\"";
  return said;
}

// More than one word means a host, such as an emulator, runs the program, which is the last word.
bool testing_through_a_command() { return tool_command().size() > 1; }

// Settled when the tests are built, not by looking at the program that runs.
bool testing_sanitized() {
#ifdef FILECSV_TESTING_SANITIZED
  return true;
#else
  return false;
#endif
}

namespace {

// What the ELF header of the program PATH says: its class and whether it names a loader.
struct ElfFormat {
  bool elf = false;
  bool wide = false;     // 64-bit
  bool dynamic = false;  // has a program interpreter
};

// A file that cannot be read comes back as no bytes, and like anything shorter than a 32-bit
// header (52 bytes) or without the magic it leaves every flag false.
ElfFormat elf_format(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ElfFormat format;
  if (bytes.size() < 52 || bytes.compare(0, 4, "\x7f" "ELF") != 0) return format;
  format.elf = true;
  format.wide = bytes[4] == 2;
  // Little-endian fields, as on every processor this is tested on.
  const auto field = [&](std::uint64_t at, std::size_t size) {
    std::uint64_t value = 0;
    // Goes from the highest byte down, so the first byte ends lowest: 34 12 reads as 0x1234. Bytes
    // past the end of the file are skipped, which keeps a damaged header from reading outside the
    // string.
    for (std::size_t i = size; i-- > 0;)
      if (at + i < bytes.size())
        value = value << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(at + i)]);
    return value;
  };
  // The program header table's offset, entry size and entry count sit at different places in the
  // two classes, as 64-bit addresses widen the header. An entry's type is its first four bytes in
  // both.
  const std::uint64_t table = format.wide ? field(32, 8) : field(28, 4);
  const std::uint64_t entry_size = field(format.wide ? 54 : 42, 2);
  const std::uint64_t entries = field(format.wide ? 56 : 44, 2);
  for (std::uint64_t i = 0; i < entries; ++i)
    if (field(table + i * entry_size, 4) == 3) format.dynamic = true;  // PT_INTERP
  return format;
}

// Line N (from 0) of TEXT, its LF kept, escaped; "(none)" past its end.
std::string shown_line(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  // Skips N line ends. A last line without LF moves to the end of the text, so asking for the line
  // after it gives "(none)".
  for (std::size_t i = 0; i < n && at < text.size(); ++i) {
    const std::size_t lf = text.find('\n', at);
    at = lf == std::string::npos ? text.size() : lf + 1;
  }
  if (at >= text.size()) return "(none)";
  const std::size_t lf = text.find('\n', at);
  const std::string line =
      text.substr(at, lf == std::string::npos ? std::string::npos : lf - at + 1);
  std::string shown = "\"";
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes are written as hex, so that a CR missing before the LF can be seen: a proper
    // line end shows as \x0D\x0A. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names
    // readable.
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

}  // namespace

std::string why_no_requests_together(const std::string& pattern, const RingCalls* ring) {
  Found found;
  SearchNote note;
  const Search search = find_first(pattern.c_str(), found, note);
  if (!search) return "nothing matches " + pattern;
  if (!regular_files_open_plainly(*search))
    return "the test directory's entries are looked at before they are opened (FUSE, overlay, "
           "eCryptfs, or a mount table that cannot tell): no requests are made together there";
  // Asks for a full-sized queue instead of guessing from the kernel's version, so a refusal by a
  // sandbox or by RING's own calls is noticed too.
  if (!start_together(MOST_IN_RING, ring))
    return "no queue of requests can be made here (fewer than 1,024 descriptors may be open, or "
           "the system refuses one)";
  return "";
}

void case_not_run(const std::string& label, const std::string& why) {
  // Must be called from within a running test: googletest has no current test otherwise, and
  // returns null. The test goes on with its other cases and is not marked as skipped.
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::printf("[ NOT RUN  ] %s, case \"%s\": %s\n", test.c_str(), label.c_str(), why.c_str());
  std::fflush(stdout);
}

std::string first_difference(const std::string& expected, const std::string& got) {
  if (expected == got) return "";
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.end(), got.begin(), got.end()).first -
      expected.begin());
  const auto line = static_cast<std::size_t>(
      std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(common), '\n'));
  return "line " + std::to_string(line + 1) + " differs (" +
         std::to_string(std::count(expected.begin(), expected.end(), '\n')) + " lines expected, " +
         std::to_string(std::count(got.begin(), got.end(), '\n')) + " got): expected " +
         shown_line(expected, line) + ", got " + shown_line(got, line);
}

std::string sorted_records(const std::string& listing) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < listing.size();) {
    // Cuts only at CRLF, so a bare LF stays inside its record. Each piece keeps its ending, and a
    // last one without an ending is kept as it is.
    const std::size_t end = listing.find("\r\n", at);
    const std::size_t next = end == std::string::npos ? listing.size() : end + 2;
    lines.push_back(listing.substr(at, next - at));
    at = next;
  }
  // The header stays first; only the records after it are sorted, for listings whose order may
  // differ between runs.
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line;
  return sorted;
}

namespace {

// FILECSV_COMMAND, when set and not empty, replaces the built program. It is split at white space
// and quotes mean nothing, so a path in it cannot hold a space.
std::vector<std::string> tool_command() {
  std::vector<std::string> words;
  if (const char* command = std::getenv("FILECSV_COMMAND"); command && *command) {
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
  } else {
    words.push_back(FILECSV_BINARY);
  }
  return words;
}

// A copy of PROGRAM that any user can run, for runs as another user: the build may sit below a
// directory only its owner may enter (mktemp -d makes them 0700, many homes are 0750).
std::string shared_copy(const std::string& program) {
  // Kept for the whole test process and removed at its exit; the copy is made again only when
  // another program is asked for.
  static const TempDir shared;
  static std::string copied_from;
  static std::string copy;
  if (copied_from != program) {
    copy = shared.path() + "/filecsv-shared";
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    chmod(shared.path().c_str(), 0755);
    chmod(copy.c_str(), 0755);
    copied_from = program;
  }
  return copy;
}

// Runs in the forked child and never returns. It leaves by _exit, so that the parent's buffered
// output and exit handlers are not run a second time. A failed step exits with 125 (a limit), 126
// (directory, output or user) or 127 (the program did not start).
[[noreturn]] void run_child(const std::vector<std::string>& words, const RunOptions& options,
                            int out_fd, int err_fd) {
  if (chdir(options.cwd.c_str()) != 0) _exit(126);
  setenv("TZ", options.tz.c_str(), 1);
  // Set after TZ, so a TZ in the options' own variables wins. putenv keeps the pointer, not a
  // copy; the strings live until execv replaces the process.
  for (const std::string& variable : options.env) putenv(const_cast<char*>(variable.c_str()));
  // An ignored signal stays ignored across execv. Put back to its default, SIGPIPE ends a program
  // whose reader has left, an ending run_filecsv accepts.
  signal(SIGPIPE, SIG_DFL);
  if (!options.stdout_path.empty()) {
    const int fd = open(options.stdout_path.c_str(), O_WRONLY);
    if (fd < 0) _exit(126);
    dup2(fd, STDOUT_FILENO);
  } else if (options.close_stdout) {
    close(STDOUT_FILENO);
  } else {
    // The copy made by dup2 does not carry close-on-exec, so it survives execv while the pipe's
    // own descriptors do not.
    dup2(out_fd, STDOUT_FILENO);
  }
  dup2(err_fd, STDERR_FILENO);
  // Only the standard streams: whatever else the test runner left open would count against the
  // program's descriptors.
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 4096; ++fd) close(fd);  // a kernel without close_range, or one refusing it
  // Set after the output file is open and the spare descriptors are closed, so a small descriptor
  // limit falls on the program and not on this setup. Soft and hard limit are equal, so an
  // ordinary user's program cannot raise them again.
  for (const Limit& limit : options.limits) {
    const rlimit value = {static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
    if (setrlimit(limit.resource, &value) != 0) _exit(125);
  }
  // The group goes first: once the user is no longer root, setgid would be refused. It comes after
  // chdir and the output file, which the stranger might not be allowed to reach.
  if (options.as_stranger && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
    _exit(126);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // No search of PATH: the first word must be a path, and a relative one is taken from
  // options.cwd, entered above.
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

std::string fail_allocation_library() {
  // The environment goes before the path built in; with neither, the result is empty and
  // why_no_preload gives that as its reason.
  if (const char* library = std::getenv("FILECSV_FAIL_ALLOCATION"); library && *library)
    return library;
#ifdef FILECSV_FAIL_ALLOCATION
  return FILECSV_FAIL_ALLOCATION;
#else
  return "";
#endif
}

std::string why_no_preload() {
  if (testing_windows() || testing_through_a_command() || testing_sanitized())
    return "a preloaded library would fall on the program's host or sanitizer";
  const std::string library = fail_allocation_library();
  if (library.empty()) return "no library here to refuse allocations with";
  const ElfFormat program = elf_format(tool_command().back());
  if (!program.dynamic)
    return "the program under test is linked statically: a preloaded library never reaches it";
  // Only the class is compared: a 64-bit program with a 32-bit library, or the reverse, is turned
  // down, since the loader would not load it.
  if (program.wide != elf_format(library).wide)
    return "the library to preload is built for another processor than the program under test";
  return "";
}

bool testing_32bit_program() {
  const ElfFormat program = elf_format(tool_command().back());
  // The elf flag is needed: a file that is not ELF also has wide false, and would pass for a
  // 32-bit program.
  return program.elf && !program.wide;
}

bool starts_within(std::uint64_t kib) {
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The limit is in bytes: 65536 KiB shifted by 10 is 64 MiB of address space.
  const RunOptions options = {.cwd = "/", .limits = {{RLIMIT_AS, kib << 10}}};
  const pid_t pid = fork();
  if (pid == 0) run_child(tool_command(), options, nowhere, nowhere);
  close(nowhere);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Its own statuses: the header alone, or out of memory said.
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

RunResult run_filecsv(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> words = tool_command();
  // The program is the command's last word, after any host that runs it (an emulator).
  if (options.as_stranger && getuid() == 0) words.back() = shared_copy(words.back());
  words.insert(words.end(), args.begin(), args.end());
  // The wrapper goes in front last, after the program was picked as the last word of the command,
  // so it never takes the program's place.
  words.insert(words.begin(), options.wrapper.begin(), options.wrapper.end());
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The flag belongs to the open pipe, not to the descriptor, so it reaches the child's standard
  // output through dup2; a full pipe then answers EAGAIN instead of blocking.
  if (options.nonblocking_stdout) fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
  int terminal = -1;  // standard error's terminal, our end
  int terminal_child = -1;
  if (options.stderr_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
      throw std::runtime_error("no terminal");
    terminal_child = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw: the terminal hands back the bytes as written.
    termios mode{};
    tcgetattr(terminal_child, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal_child, TCSANOW, &mode);
    close(err_pipe[0]);
    // Our end of the terminal takes the place of the pipe's read end, so the loop below reads
    // either in the same way.
    err_pipe[0] = terminal;
  }
  const pid_t pid = fork();
  if (pid == 0)
    run_child(words, options, out_pipe[1], terminal_child >= 0 ? terminal_child : err_pipe[1]);
  // The parent must let go of every writing end: while it held one, the reads below would never
  // see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (terminal_child >= 0) close(terminal_child);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !result.timed_out) {
    // Wakes at least every 100 ms, so the deadline is checked even when the program writes
    // nothing. poll passes over entries whose descriptor is negative, which is how a finished
    // stream is marked.
    if (poll(fds, 2, 100) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (i == 0 && options.read_pause_ms > 0)
        usleep(static_cast<useconds_t>(options.read_pause_ms) * 1000);
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        // Called before the first bytes are stored, so the empty string marks the first read and
        // the callback runs once.
        if (i == 0 && result.out.empty() && options.on_first_output) options.on_first_output();
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
      // An error counts as the end too: a terminal reports its closed other side that way. The
      // limit is tested after storing, so the output can exceed it by part of one read; closing
      // early is what makes the program meet a closed pipe.
      if (got <= 0 || (i == 0 && result.out.size() >= options.read_limit)) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    result.timed_out = std::chrono::steady_clock::now() > deadline;
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  // A program can close its outputs and still hang, so the wait is held to the same deadline.
  // After the kill the loop goes on until the child is reaped, leaving no zombie behind.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
    }
    usleep(1000);
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The program ends by its own exit, or by the pipe a reader closed; anything else is a fault,
  // said here however the test goes on to compare what it wrote.
  if (result.timed_out || (result.signal != 0 && result.signal != SIGPIPE)) {
    std::string called = "filecsv";
    for (const std::string& arg : args) called += " '" + arg + "'";
    ADD_FAILURE() << called << ": " << describe(result);
  }
  return result;
}

}  // namespace filecsv::test
