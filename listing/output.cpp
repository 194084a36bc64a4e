#include "listing/output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/platform.h"

namespace filecsv {

namespace {

bool flush(Output& out) {
  if (out.error.empty() && out.used > 0) out.error = write_standard_output(out.block, out.used);
  out.used = 0;
  return out.error.empty();
}

void put_bytes(Output& out, const char* data, std::size_t size) {
  while (size > 0) {
    if (out.used == OUTPUT_BLOCK && !flush(out)) return;
    const std::size_t room = std::min(size, OUTPUT_BLOCK - out.used);
    std::memcpy(out.block + out.used, data, room);
    out.used += room;
    data += room;
    size -= room;
  }
}

}  // namespace

void put_text(Output& out, std::string_view text) {
  if (!out.error.empty()) return;
  for (;;) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    const std::size_t line =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    put_bytes(out, text.data(), line);
    if (!lf) return;
    put_bytes(out, "\r\n", 2);
    text.remove_prefix(line + 1);
  }
}

namespace {

// Standard error in one write where a message fits, so that messages of several programs do not
// interleave; no memory is asked for, since one message is that there is none.
struct Said {
  char line[1024];
  std::size_t used = 0;
  void put(std::string_view text) {
    for (const char c : text) {
      if (used == sizeof line) flush();
      line[used++] = c;
    }
  }
  void flush() {
    write_standard_error(std::string_view(line, used));
    used = 0;
  }
};

// What a control character stands for in a message.
void put_escaped(Said& said, unsigned char c) {
  static constexpr char NAMED[] = "abtnvfr";  // 7 to 13
  char escape[4] = {'\\'};
  if (c >= 7 && c <= 13) {
    escape[1] = NAMED[c - 7];
    said.put(std::string_view(escape, 2));
    return;
  }
  escape[1] = static_cast<char>('0' + (c >> 6));
  escape[2] = static_cast<char>('0' + ((c >> 3) & 7));
  escape[3] = static_cast<char>('0' + (c & 7));
  said.put(std::string_view(escape, 4));
}

// Whether a line of standard error is being rewritten in place (show_line), to be erased before
// anything else is said.
std::atomic<bool> line_shown{false};

// WHAT into SAID, its controls as escapes.
void put_words(Said& said, std::string_view what) {
  for (std::size_t i = 0; i < what.size(); ++i) {
    const auto c = static_cast<unsigned char>(what[i]);
    // The terminal's controls, C1 ones in UTF-8 too, go out as escapes.
    if (c < 0x20 || c == 0x7F) {
      put_escaped(said, c);
    } else if (c == 0xC2 && i + 1 < what.size() &&
               static_cast<unsigned char>(what[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(what[i + 1]) <= 0x9F) {
      put_escaped(said, c);
      put_escaped(said, static_cast<unsigned char>(what[++i]));
    } else {
      said.put(what.substr(i, 1));
    }
  }
}

}  // namespace

void say(std::string_view what) {
  Said said;
  // The line rewritten in place gives way, in the same write.
  if (line_shown.exchange(false)) said.put("\r\033[K");
  said.put("filecsv: ");
  put_words(said, what);
  said.put("\n");
  said.flush();
}

void show_line(std::string_view what) {
  Said said;
  said.put("\rfilecsv: ");
  put_words(said, what);
  said.put("\033[K");
  said.flush();
  line_shown = true;
}

void erase_line() {
  if (line_shown.exchange(false)) write_standard_error("\r\033[K");
}

namespace {

// Whether this thread puts a record now: memory it runs out of is asked for before a record's first
// byte, so the block then holds whole records too.
thread_local bool putting_here = false;

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

PuttingRecord::PuttingRecord(Output& into) : out(into) {
  BlockUse expected = BlockUse::free;
  while (!out.use.compare_exchange_weak(expected, BlockUse::putting, std::memory_order_acquire)) {
    if (expected == BlockUse::last_word) wait_for_the_end();
    expected = BlockUse::free;
  }
  putting_here = true;
}

PuttingRecord::~PuttingRecord() {
  putting_here = false;
  out.use.store(BlockUse::free, std::memory_order_release);
}

void write_whole_records(Output& out) {
  if (!putting_here) {
    BlockUse expected = BlockUse::free;
    while (!out.use.compare_exchange_weak(expected, BlockUse::last_word,
                                          std::memory_order_acquire)) {
      if (expected == BlockUse::last_word) wait_for_the_end();
      expected = BlockUse::free;
      std::this_thread::yield();
    }
  }
  // The words for a failed write would ask for memory there is none of.
  if (out.error.empty() && out.used > 0) put_standard_output(out.block, out.used);
}

void send_held(Output& out) {
  if (out.used == 0 || !out.error.empty()) return;
  const PuttingRecord putting(out);
  flush(out);
}

void fail_for_gone_reader(Output& out) {
  if (out.used > 0 && out.error.empty()) {
    const PuttingRecord putting(out);
    flush(out);
  }
  if (!out.error.empty()) return;
  // Nothing held to write: the run ends as that write would end it.
  end_as_broken_pipe();
  out.error = std::strerror(EPIPE);
}

bool finish_output(Output& out) {
  flush(out);
  const std::string closed = close_standard_output();
  if (out.error.empty()) out.error = closed;
  return out.error.empty();
}

Progress start_progress() {
  Progress progress;
  progress.on = standard_error_is_terminal() && !standard_output_is_terminal();
  progress.due = std::chrono::steady_clock::now() + PROGRESS_AFTER;
  return progress;
}

void show_progress(Progress& progress, std::size_t written, std::size_t found,
                   const Reading& reading) {
  if (!progress.on) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < progress.due) return;
  progress.due = now + PROGRESS_EVERY;
  // On the stack: the line asks for no memory, which may be short.
  char line[512];
  int used = std::snprintf(line, sizeof line, "%llu of %llu entries found so far written",
                           static_cast<unsigned long long>(written),
                           static_cast<unsigned long long>(found));
  if (reading.name != nullptr && reading.size > 0 && used > 0)
    used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                          "; reading '%.300s': %llu of %llu MiB", reading.name,
                          static_cast<unsigned long long>(reading.done >> 20),
                          static_cast<unsigned long long>(reading.size >> 20));
  if (used > 0)
    show_line(std::string_view(line, std::min(static_cast<std::size_t>(used), sizeof line - 1)));
}

void end_progress(Progress& progress) {
  if (progress.on) erase_line();
}


}  // namespace filecsv
