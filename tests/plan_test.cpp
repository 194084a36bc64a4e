#include "runner/plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <exception>
#include <sstream>
#include <string>

namespace filecsv {
namespace {

// The plan driven by a script of events, one word each, with no thread: what it hands out and
// what it lets be written, as one line.
//   fN: N entries found           nN: batches of N       A: no thread runs   TN: N threads run
//   hN: hand out up to N jobs, as eF-E (entries), rF-E (a retry), pE.P (a part), cE (a close),
//       each @T where addressed to thread T (@s: to the shared table), then |
//   mF-E: entries measured, the job's last word  MF-E: the same, not its last
//   sE: entry E short of descriptors  uF-E: entries not measured for want of memory
//   bE:K: entry E a file of K read blocks, kept by the plan; BE:K@T: kept by thread T's own table
//   kE.P: part P of E counted  xE.P: part P of E given back  F: a job failed
//   w: what is written, wF-E, or w- for nothing
// One word of what the plan gave, built with snprintf: GCC 12 warns wrongly of strings added up.
std::string word_of(const char* format, std::size_t a, std::size_t b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

std::string run(const char* script) {
  const std::unique_ptr<Plan> plan(new Plan);
  std::istringstream words(script);
  std::string out;
  const auto put = [&](const std::string& text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  for (std::string word; words >> word;) {
    const char kind = word[0];
    const char* rest = word.c_str() + 1;
    char* end = nullptr;
    const std::size_t a = std::strtoul(rest, &end, 10);
    const std::size_t b = *end != '\0' ? std::strtoul(end + 1, &end, 10) : 0;
    const std::size_t at = *end == '@' ? std::strtoul(end + 1, nullptr, 10) : 0;
    Done done;
    done.entry = a;
    done.entries = {a, b};
    switch (kind) {
      case 'f':
        for (std::size_t n = 0; n < a; ++n) fill(*plan);
        continue;
      case 'n': plan->batch = a; continue;
      case 'A': plan->alone = true; continue;
      case 'T':
        plan->alone = false;
        plan->pool_size = a;
        continue;
      case 'w': {
        const Range written = to_write(*plan);
        put(written.empty() ? "w-" : word_of("w%llu-%llu", written.first, written.end));
        continue;
      }
      case 'h': {
        Job jobs[64];
        const std::size_t count = hand_out(*plan, jobs, a);
        for (std::size_t n = 0; n < count; ++n) {
          const Job& job = jobs[n];
          std::string text;
          if (job.kind == JobKind::entries || job.kind == JobKind::retry)
            text = word_of(job.kind == JobKind::entries ? "e%llu-%llu" : "r%llu-%llu",
                           job.entries.first, job.entries.end);
          else if (job.kind == JobKind::part)
            text = word_of("p%llu.%llu", job.entry, job.part);
          else
            text = word_of("c%llu", job.entry);
          if (job.taker == SHARED_TABLE)
            text += "@s";
          else if (job.taker != ANY_TAKER)
            text += word_of("@%llu", job.taker);
          put(text);
        }
        put("|");
        continue;
      }
      case 'm': done.ends_job = true; break;
      case 'M': break;
      case 's': done.kind = DoneKind::short_of; break;
      case 'u':
        done.kind = DoneKind::unmeasured;
        done.ends_job = true;
        break;
      case 'b':
      case 'B':
        done.kind = DoneKind::big;
        done.size = b * READ_BLOCK;
        done.own_table = kind == 'B';
        done.opener = at;
        break;
      case 'k':
      case 'x':
        done.kind = kind == 'k' ? DoneKind::part : DoneKind::returned;
        done.part = b;
        break;
      case 'F': done.kind = DoneKind::failed; done.failure = std::make_exception_ptr(1); break;
      default: ADD_FAILURE() << "no such word: " << word; return out;
    }
    apply(*plan, done);
  }
  return out;
}

struct PlanCase {
  const char* label;
  const char* script;
  const char* gives;
};

TEST(Plan, EventsGiveTheJobsAndRecordsOfOneOwner) {
  const PlanCase cases[] = {
      {"batches, written in order", "n2 T4 f5 h9 m0-2 w m4-5 w m2-4 w",
       "e0-2 e2-4 e4-5 | w0-2 w- w2-5"},
      {"no more jobs than room", "n1 T4 f3 h2 h2", "e0-1 e1-2 | e2-3 |"},
      {"records as they come, before the job ends", "n4 T4 f4 h1 M0-2 w m2-4 w",
       "e0-4 | w0-2 w2-4"},
      {"alone, a big file in parts of a block", "A f2 h1 b0:3 m0-1 w h9 k0.1 k0.0 w k0.2 w",
       "e0-1 | w- p0.0 p0.1 p0.2 e1-2 | w- w0-1"},
      {"threads, a big file in parts for them", "T2 n1 f1 h1 b0:256 m0-1 h9",
       "e0-1 | p0.0 p0.1 p0.2 p0.3 p0.4 p0.5 p0.6 p0.7 |"},
      {"own table: closed by its opener", "T4 f1 h1 B0:2@7 m0-1 h9 k0.0 k0.1 w h9",
       "e0-1 | p0.0 p0.1 | w0-1 c0@7 |"},
      {"a part given back goes to its opener", "T4 f1 h1 B0:2@3 m0-1 h9 x0.1 h9 k0.0 k0.1 w",
       "e0-1 | p0.0 p0.1 | p0.1@3 | w0-1"},
      {"the shared table's part given back", "T4 f1 h1 b0:2 m0-1 h9 x0.0 h9",
       "e0-1 | p0.0 p0.1 | p0.0@s |"},
      {"short of descriptors: retried alone", "n1 T4 f3 h9 s1 m0-1 m1-2 h9 m2-3 h9 h9 w m1-2 w h9",
       "e0-1 e1-2 e2-3 | | r1-2 | | w0-1 w1-3 |"},
      {"a retry's own big file gives its parts once the retry ends",
       "n1 T4 f1 h1 s0 m0-1 h9 b0:2 h9 m0-1 h9 k0.0 k0.1 w", "e0-1 | r0-1 | | p0.0 p0.1 | w0-1"},
      {"no entry job while a file is kept", "n1 T4 f2 h1 b0:2 s0 m0-1 h9 k0.0 k0.1 h9",
       "e0-1 | p0.0 p0.1 | r0-1 |"},
      {"no memory for tools: handed again", "n2 T4 f2 h9 u0-2 h9", "e0-2 | e0-1 e1-2 |"},
      {"a failure hands out nothing more", "n1 T4 f3 h1 F h9 w", "e0-1 | | w-"},
      {"a late word of a written entry is not taken for the next in its slot",
       "A f1 h1 b0:1 h9 k0.0 w T4 n2000 f1024 h9 M1-1024 M0-1 w",
       "e0-1 | p0.0 | w0-1 e1-1025 | w1-1024"},
  };
  for (const PlanCase& c : cases) EXPECT_EQ(run(c.script), c.gives) << c.label;
}

// A part is a whole number of read blocks: one where the listing's thread reads alone, so that it
// looks for its reader between blocks; a few for each thread, of at least half the split size.
TEST(Plan, PartsAreCutForWhoReadsThem) {
  struct Cut {
    std::uint64_t size;
    std::size_t threads;
    bool alone;
    std::uint64_t bytes;
  };
  constexpr std::uint64_t MIB = 1 << 20;
  const Cut cuts[] = {
      {3 * READ_BLOCK, 1, true, READ_BLOCK},
      {READ_BLOCK + 1, 1, true, READ_BLOCK},
      {1024 * MIB, 1, true, MIB},  // at most MOST_ALONE_PARTS
      {16 * MIB, 4, false, 8 * MIB},
      {64 * MIB, 2, false, 8 * MIB},
      {64 * MIB, 1, false, 16 * MIB},
      {4096 * MIB, 256, false, 64 * MIB},  // at most MOST_PARTS
  };
  for (const Cut& c : cuts)
    EXPECT_EQ(part_bytes(c.size, c.threads, c.alone), c.bytes)
        << c.size << " bytes, " << c.threads << " threads, alone " << c.alone;
}

}  // namespace
}  // namespace filecsv
