#include "listing/jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/descriptor_gate.h"

namespace filecsv {
namespace {

// What a queue holds before the takes: entries published, big files' parts posted (A, B, ... in
// that order), entries taken before.
struct QueueCase {
  const char* label;
  std::size_t published;
  std::vector<std::size_t> parts;  // of each big file posted
  std::size_t first_take;          // entries taken before
  std::size_t most;
  bool entries_allowed;
  const char* taken;  // each job taken until none: "A0" a part, "2-4" entries
};

std::string describe(const Job& job, const std::vector<BigFile>& files) {
  std::string text;
  if (job.file != nullptr) {
    text += static_cast<char>('A' + (job.file - files.data()));
    text += std::to_string(job.part);
    return text;
  }
  text += std::to_string(job.entries.first);
  text += '-';
  text += std::to_string(job.entries.end);
  return text;
}

// Parts first, in the order their files came; then the window's entries, MOST at a time, each
// taken once; entries only while they are allowed.
TEST(Jobs, PartsFirstThenTheWindowsEntries) {
  const QueueCase cases[] = {
      {"entries only", 5, {}, 0, 2, true, "0-2 2-4 4-5"},
      {"parts first", 3, {3}, 0, 2, true, "A0 A1 A2 0-2 2-3"},
      {"files in order", 1, {2, 3}, 0, 4, true, "A0 A1 B0 B1 B2 0-1"},
      {"no entries while barred", 4, {2}, 0, 4, false, "A0 A1"},
      {"after those taken", 6, {}, 4, 1, true, "4-5 5-6"},
      {"after those taken, in batches", 8, {}, 2, 4, true, "2-6 6-8"},
      {"nothing published", 0, {}, 0, 4, true, ""},
  };
  for (const QueueCase& c : cases) {
    Window window;
    for (std::size_t n = 0; n < c.published; ++n) fill(window);
    publish(window);
    Jobs jobs;
    reserve_jobs(jobs);
    std::vector<BigFile> files(c.parts.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
      files[f].parts = c.parts[f];
      post_parts(jobs, files[f]);
    }
    if (c.first_take > 0) take(window, c.first_take);
    std::string taken;
    for (Job job = next_job(jobs, window, c.most, c.entries_allowed); !job.none();
         job = next_job(jobs, window, c.most, c.entries_allowed)) {
      if (!taken.empty()) taken += ' ';
      taken += describe(job, files);
    }
    EXPECT_EQ(taken, c.taken) << c.label;
    EXPECT_EQ(untaken(window), c.entries_allowed ? 0u : c.published) << c.label;
  }
}

// A file withdrawn before its parts are all taken gives no more; the others' parts still come.
TEST(Jobs, AWithdrawnFileGivesNoMoreParts) {
  Window window;
  Jobs jobs;
  BigFile first, second;
  first.parts = 4;
  second.parts = 2;
  post_parts(jobs, first);
  post_parts(jobs, second);
  EXPECT_EQ(next_part(jobs).part, 0u);
  withdraw_parts(jobs, first);
  EXPECT_EQ(first.next, 1u) << "the parts taken are those to wait for";
  const Job next = next_job(jobs, window, 1, true);
  EXPECT_EQ(next.file, &second);
  EXPECT_EQ(next_part(jobs).file, &second);
  EXPECT_TRUE(next_part(jobs).none());
}

// The gate, step by step: a job passes in or out, steps aside, retries or is done retrying; after
// each step, whether a job may pass and whether one aside may retry.
enum class Step { in, out, aside, retry, retried };

struct GateStep {
  Step step;
  bool may_pass;
  bool may_retry;
};

struct GateCase {
  const char* label;
  std::vector<GateStep> steps;
};

// A job short of descriptors waits until no other holds a file, then tries alone; no job passes
// from its step aside until its retry is done; two short at once retry one after the other.
TEST(DescriptorGate, AJobShortOfDescriptorsRetriesAloneWhileNoneBegins) {
  using enum Step;
  const GateCase cases[] = {
      {"jobs come and go",
       {{in, true, false}, {in, true, false}, {out, true, false}, {out, true, true}}},
      {"one short among holders",
       {{in, true, false},
        {in, true, false},
        {aside, false, false},  // the other still holds a file
        {out, false, true},     // no job passes meanwhile; the retry may go
        {retry, false, false},
        {retried, true, false},  // the retrying job holds what it opened
        {out, true, true}}},
      {"two short at once",
       {{in, true, false},
        {in, true, false},
        {aside, false, false},
        {aside, false, true},
        {retry, false, false},    // one at a time
        {retried, false, false},  // the other still waits, and the first holds a file
        {out, false, true},
        {retry, false, false},
        {retried, true, false},
        {out, true, true}}},
  };
  for (const GateCase& c : cases) {
    DescriptorGate gate;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      const GateStep& s = c.steps[n];
      switch (s.step) {
        case in: pass(gate); break;
        case out: pass_out(gate); break;
        case aside: step_aside(gate); break;
        case retry: begin_retry(gate); break;
        case retried: end_retry(gate); break;
      }
      EXPECT_EQ(may_pass(gate), s.may_pass) << c.label << ", step " << n;
      EXPECT_EQ(may_retry(gate), s.may_retry) << c.label << ", step " << n;
    }
    EXPECT_FALSE(has_waiters(gate)) << c.label;
  }
}

}  // namespace
}  // namespace filecsv
