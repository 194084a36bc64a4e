// Windows files: opened by handle, checked to be files on a disk, read at an offset.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/together.h"
#include "platform/windows.h"

namespace filecsv {

namespace {

// The wide name is stored as raw bytes in a narrow string, so it is copied back rather than cast.
// It is used instead of found.name, where a character outside the ANSI code page has become '?'
// and would no longer open the file.
std::wstring native_name(const Found& found) {
  std::wstring name(found.native.size() / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), found.native.data(), name.size() * sizeof(wchar_t));
  return name;
}

// Seconds since 1970 of a FILETIME (steps since 1601), rounded down.
std::int64_t unix_seconds(const FILETIME& time) {
  const std::int64_t since_1970 = static_cast<std::int64_t>(ticks_of(time)) - 116444736000000000LL;
  const std::int64_t per_second = TICKS_PER_SECOND;
  // Division truncates towards zero, so a negative remainder takes one more off: -1 step gives 0 -
  // 1 = -1 second, while -10000000 steps divide evenly and stay at -1.
  return since_1970 / per_second - (since_1970 % per_second < 0 ? 1 : 0);
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// ERROR is set only when Opened::error is returned, and FILE and INFO only for Opened::file.
Opened open_regular_wide(const std::wstring& path, File& file, FileInfo& info,
                         std::uint32_t& error) {
  const HANDLE handle = CreateFileW(openable(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Directories and a file gone meanwhile are no files to speak of.
    const DWORD why = GetLastError();
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return Opened::not_file;
    error = why;
    return Opened::error;
  }
  // Names such as con, nul or com1 open devices: checked before anything is read from them.
  BY_HANDLE_FILE_INFORMATION status;
  // The type is asked first, so a device is turned away without being queried for file
  // information. A failed query also counts as not a file.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &status) ||
      (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // FILE does not own the handle yet, so its destructor would not close it.
    CloseHandle(handle);
    return Opened::not_file;
  }
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  info.size = (static_cast<std::uint64_t>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
  info.last_write_time = unix_seconds(status.ftLastWriteTime);
  return Opened::file;
}

}  // namespace

// A handle of -1, the value of INVALID_HANDLE_VALUE, marks a File that holds nothing open.
File::~File() {
  if (handle != -1) CloseHandle(as_handle(handle));
}

Opened open_entry(const SearchState& search, const Found& found, File& file, FileInfo& info,
                  std::uint32_t& error) {
  // Entries of unknown kind, such as links, go on to be opened, and the handle then shows what
  // they lead to.
  if (found.kind == EntryKind::other) return Opened::not_file;
  return open_regular_wide(search.open_prefix + native_name(found), file, info, error);
}

// No requests together here: every entry is opened and read on its own.
struct Together {};
void TogetherDeleter::operator()(Together* together) const { delete together; }
// Null whatever is asked, so no Together ever comes from here, and the functions below that take
// one are there to satisfy the shared interface.
TogetherHandle start_together(std::size_t, const RingCalls*) { return nullptr; }
bool opens_plainly(const SearchState&, const Found&) { return false; }
bool regular_files_open_plainly(const SearchState&) { return false; }
Opened finish_open(const SearchState&, const Found&, std::intptr_t, File&, FileInfo&,
                   std::uint32_t&) {
  return Opened::not_file;
}
void open_together(Together&, const SearchState&, const Found* const*, std::size_t,
                   std::intptr_t*) {}
void read_together(Together&, const File* const*, unsigned char* const*, const std::size_t*,
                   std::ptrdiff_t*, std::uint32_t*, std::size_t) {}
void close_together(Together&, File* const*, std::size_t) {}

// To be read right after the failing call, before another system call replaces the code.
std::uint32_t last_error() { return GetLastError(); }

std::string error_text(std::uint32_t code) {
  char text[512];
  // Inserts are ignored because no arguments are passed for them. The result is 0 when the system
  // has no text for the code or it does not fit.
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text, nullptr);
  // System messages end in a full stop and a line break, which would break up a longer message:
  // "Access is denied.\r\n" becomes "Access is denied".
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == ' ' ||
                      text[size - 1] == '.'))
    --size;
  if (size == 0) return std::string("error ").append(std::to_string(code));
  return std::string(text, size);
}

bool out_of_descriptors(std::uint32_t code) { return code == ERROR_TOO_MANY_OPEN_FILES; }

// May return fewer bytes than asked, as one call reads at most 1 GiB; the caller goes on from the
// offset after them. 0 is the end of the file, and -1 leaves the code for last_error.
std::ptrdiff_t read_file_at(const File& file, void* buffer, std::size_t size,
                            std::uint64_t offset) {
  DWORD got = 0;
  const DWORD asked = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  OVERLAPPED at{};
  // The offset travels in two halves: 5368709120 (5 GiB) becomes OffsetHigh 1 and Offset
  // 1073741824.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(as_handle(file.handle), buffer, asked, &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace filecsv
