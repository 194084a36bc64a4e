#include "listing/jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/descriptor_gate.h"

namespace filecsv {
namespace {

// Big files posted, A, B, ... in that order, with so many parts each; and the parts taken until
// none is left: "A0" is part 0 of A.
struct QueueCase {
  const char* label;
  std::vector<std::size_t> parts;
  const char* taken;
};

std::string describe(const Job& job, const std::vector<BigFile>& files) {
  std::string text(1, static_cast<char>('A' + (job.file - files.data())));
  text += std::to_string(job.part);
  return text;
}

// Parts are taken in the order their files came, each once, all of one file before the next.
TEST(Jobs, PartsInTheOrderTheirFilesCame) {
  const QueueCase cases[] = {
      {"none posted", {}, ""},
      {"one file", {3}, "A0 A1 A2"},
      {"files in order", {2, 3}, "A0 A1 B0 B1 B2"},
      {"a file of one part", {1, 2}, "A0 B0 B1"},
  };
  for (const QueueCase& c : cases) {
    Jobs jobs;
    reserve_jobs(jobs);
    std::vector<BigFile> files(c.parts.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
      files[f].parts = c.parts[f];
      post_parts(jobs, files[f]);
    }
    std::string taken;
    for (Job job = next_part(jobs); !job.none(); job = next_part(jobs)) {
      if (!taken.empty()) taken += ' ';
      taken += describe(job, files);
    }
    EXPECT_EQ(taken, c.taken) << c.label;
    EXPECT_EQ(jobs.waiting.load(), 0u) << c.label;
  }
}

// A file withdrawn before its parts are all taken gives no more; the others' parts still come.
TEST(Jobs, AWithdrawnFileGivesNoMoreParts) {
  Jobs jobs;
  BigFile first, second;
  first.parts = 4;
  second.parts = 2;
  post_parts(jobs, first);
  post_parts(jobs, second);
  EXPECT_EQ(next_part(jobs).part, 0u);
  withdraw_parts(jobs, first);
  EXPECT_EQ(first.next, 1u) << "the parts taken are those to wait for";
  EXPECT_EQ(jobs.waiting.load(), 1u);
  EXPECT_EQ(next_part(jobs).file, &second);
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
