#include "listing/output.h"

#include <algorithm>
#include <cstring>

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

void say(std::string_view what) {
  // One write where it fits, so that messages of several programs do not interleave; no memory is
  // asked for, since one message is that there is none.
  char line[1024];
  constexpr std::string_view prefix = "filecsv: ";
  if (prefix.size() + what.size() + 1 > sizeof line) {
    write_standard_error(prefix);
    write_standard_error(what);
    write_standard_error("\n");
    return;
  }
  std::memcpy(line, prefix.data(), prefix.size());
  std::memcpy(line + prefix.size(), what.data(), what.size());
  line[prefix.size() + what.size()] = '\n';
  write_standard_error(std::string_view(line, prefix.size() + what.size() + 1));
}

bool finish_output(Output& out) {
  flush(out);
  const std::string closed = close_standard_output();
  if (out.error.empty()) out.error = closed;
  return out.error.empty();
}

}  // namespace filecsv
