// Writes the benchmark's files, the same bytes every time: four big text files (one of them of half
// the size, without a line end, as minified data or a log without line ends) and a directory of
// many small ones. Usage: make_corpus DIR [MIB [FILES]]. Files already of the right size are kept.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/random.h"

namespace {

using filecsv::test::Random;

// Text of printable ASCII lines whose lengths lie in [LOW, HIGH], each ended by END.
std::string lines(Random& random, std::size_t bytes, std::size_t low, std::size_t high,
                  const char* end) {
  std::string text;
  text.reserve(bytes + high + 2);
  while (text.size() < bytes) {
    const std::size_t length = random.between(low, high);
    for (std::size_t i = 0; i < length; ++i)
      text.push_back(static_cast<char>(' ' + random.next() % 95));
    text += end;
  }
  text.resize(bytes);
  return text;
}

bool has_size(const std::string& path, std::uint64_t size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Writes a big file in 64 MiB steps so the generator itself stays small.
bool big_file(const std::string& path, std::uint64_t size, std::size_t low, std::size_t high,
              const char* end, std::uint64_t seed) {
  if (has_size(path, size)) return true;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  Random random{seed};
  bool ok = true;
  for (std::uint64_t written = 0; ok && written < size;) {
    const std::uint64_t step = std::min<std::uint64_t>(size - written, 64ull << 20);
    const std::string text = lines(random, step, low, high, end);
    ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written += step;
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_corpus DIR [MIB [FILES]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const unsigned files =
      argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 100000;
  mkdir(dir.c_str(), 0755);
  bool ok = big_file(dir + "/short-lf.txt", size, 20, 100, "\n", 1) &&
            big_file(dir + "/short-crlf.txt", size, 20, 100, "\r\n", 2) &&
            big_file(dir + "/long-lf.txt", size, 500, 1500, "\n", 3) &&
            big_file(dir + "/no-lf.txt", size / 2, 1000, 1000, "", 5);
  const std::string many = dir + "/files-" + std::to_string(files);
  mkdir(many.c_str(), 0755);
  Random random{4};
  for (unsigned i = 0; ok && i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%05u.txt", i);
    const std::string path = many + name;
    const std::string text = lines(random, 1024, 20, 100, "\n");
    if (!has_size(path, text.size())) ok = write_file(path, text);
  }
  if (!ok) {
    std::perror("make_corpus");
    return 1;
  }
  return 0;
}
