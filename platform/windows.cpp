// Windows: text conversions, the C runtime's local time, threads, processors and the standard
// streams.
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/windows.h"

namespace filecsv {

std::wstring widen(std::string_view utf8) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view wide, UINT code_page, DWORD flags) {
  const int size = WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), text.data(),
                      size, nullptr, nullptr);
  return text;
}

// WIDE in the ANSI code page, as the listing writes names: a character that code page cannot hold
// becomes '?', never a look-alike ("best fit"), which could be the name of another file.
std::string ansi(std::wstring_view wide) {
  const UINT code_page = GetACP();
  return narrow(wide, code_page, code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS);
}

namespace {

// PATH as the system takes it past MAX_PATH characters: absolute, in the \\?\ form.
std::wstring long_form(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
  if (full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

// PATH as it can be opened: as it is while it is short enough, otherwise in its long form.
std::wstring openable(const std::wstring& path) {
  return path.size() < MAX_PATH ? path : long_form(path);
}

std::uint64_t ticks_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void prepare_local_time() { _tzset(); }

bool local_time(std::int64_t seconds, std::tm& parts) {
  const __time64_t clock = seconds;
  return _localtime64_s(&parts, &clock) == 0;
}

namespace {

unsigned __stdcall run_thread(void* thread) {
  const Thread& started = *static_cast<const Thread*>(thread);
  started.run(started.argument);
  return 0;
}

}  // namespace

// STACK_SIZE is reserved, not committed: the system commits pages as the stack grows.
bool start_thread(Thread& thread, void (*run)(void*), void* argument, std::size_t stack_size) {
  thread.run = run;
  thread.argument = argument;
  const std::uintptr_t handle =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread, &thread,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return false;
  thread.id = handle;
  thread.stack_size = stack_size;
  return true;
}

void join_thread(Thread& thread) {
  if (thread.id == 0) return;
  WaitForSingleObject(reinterpret_cast<HANDLE>(thread.id), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(thread.id));
  thread.id = 0;
}

void prepare_memory() {}

// Handles are the process's, and opening one takes no lock the other threads wait on.
bool tables_of_their_own() { return false; }
bool own_descriptor_table(const SearchState&) { return false; }
bool ready_to_lend() { return false; }
std::uintptr_t descriptor_holder() { return 0; }
Loan lend_file(const File& file) { return {0, file.handle, 0}; }
bool borrow_file(const Loan&, File&) { return false; }
void end_loan(const Loan&) {}

int available_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<int>(std::popcount(static_cast<std::uint64_t>(process)));
  return std::max<int>(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

double process_processor_seconds() {
  FILETIME created, ended, system, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &system, &user)) return 0;
  return static_cast<double>(ticks_of(user) + ticks_of(system)) / TICKS_PER_SECOND;
}

double processor_clock_step() {
  // Processor times advance with the clock's interrupt, 15.6 ms by default.
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = FALSE;
  if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0)
    return 0.015625;
  return static_cast<double>(increment) / TICKS_PER_SECOND;
}

void prepare_standard_output() { _setmode(1, _O_BINARY); }

bool put_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned step = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int put = _write(1, data, step);
    if (put < 0) return false;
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
  if (_close(1) != 0) return std::strerror(errno);
  return {};
}

bool standard_output_gone() { return false; }

// A pipe whose reader has gone only fails the write here.
void end_as_broken_pipe() {}

bool entry_exists(const std::string& path) {
  return GetFileAttributesW(openable(widen(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool directory_exists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(openable(widen(path)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool single_quotes_reach_the_program() { return true; }

bool standard_error_is_terminal() { return _isatty(2) != 0; }

bool standard_output_is_terminal() { return _isatty(1) != 0; }

void write_standard_error(std::string_view text) {
  if (!text.empty()) (void)_write(2, text.data(), static_cast<unsigned>(text.size()));
}

}  // namespace filecsv
