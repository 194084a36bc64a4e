#include "listing/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace filecsv {
namespace {

// What a measuring thread does with the entries it is done with.
void mark_measured(Window& window, Range range) {
  for (std::size_t n = range.first; n < range.end; ++n) slot_of(window, n).ready = true;
}

void find(Window& window, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Slot* slot = slot_to_fill(window);
    ASSERT_NE(slot, nullptr);
    slot->found.name = std::to_string(window.filled);
    fill(window);
  }
}

// Entries go out in the order found, whatever order they are measured in, and only once each one
// before them is measured.
TEST(Window, WritesInOrderWhateverOrderMeasured) {
  Window window;
  find(window, 5);
  EXPECT_EQ(untaken(window), 0u) << "nothing is taken before it is published";
  EXPECT_TRUE(publish(window));
  EXPECT_FALSE(publish(window));
  const Range first = take(window, 2);
  const Range rest = take(window, 16);
  EXPECT_EQ(first.first, 0u);
  EXPECT_EQ(first.end, 2u);
  EXPECT_EQ(rest.first, 2u);
  EXPECT_EQ(rest.end, 5u);
  EXPECT_TRUE(take(window, 1).empty());
  mark_measured(window, rest);
  EXPECT_TRUE(ready_to_write(window).empty()) << "entry 0 is still being measured";
  mark_measured(window, first);
  const Range ready = ready_to_write(window);
  EXPECT_EQ(ready.first, 0u);
  EXPECT_EQ(ready.end, 5u);
  EXPECT_EQ(slot_of(window, 4).found.name, "4");
  mark_written(window, ready);
  EXPECT_TRUE(all_written(window));
  EXPECT_FALSE(slot_of(window, 0).ready);
}

// Threads that take batches at once, while entries are still being published, take each entry
// exactly once, and never one not yet published.
TEST(Window, ThreadsTakingAtOnceTakeEachEntryOnce) {
  Window window;
  std::vector<std::atomic<int>> takes(WINDOW_SLOTS);
  std::atomic<bool> beyond{false};
  std::atomic<bool> publishing{true};
  const auto taker = [&](std::size_t most) {
    for (;;) {
      const bool last_look = !publishing.load();
      const Range range = take(window, most);
      if (range.end > window.published.load()) beyond = true;
      for (std::size_t n = range.first; n < range.end; ++n) ++takes[n];
      if (range.empty() && last_look) return;
    }
  };
  std::vector<std::thread> threads;
  constexpr std::size_t MOSTS[] = {1, 3, 7, 16, 64, 2, 5, 11};
  for (const std::size_t most : MOSTS) threads.emplace_back(taker, most);
  for (std::size_t n = 0; n < WINDOW_SLOTS; ++n) {
    find(window, 1);
    if (n % 5 == 0) publish(window);
  }
  publish(window);
  publishing = false;
  for (std::thread& thread : threads) thread.join();
  std::string wrong;
  for (std::size_t n = 0; n < WINDOW_SLOTS; ++n)
    if (takes[n] != 1 && wrong.size() < 100) {
      // Built up: GCC 12 warns wrongly of " " + std::to_string(n)
      wrong += ' ';
      wrong += std::to_string(n);
      wrong += " x";
      wrong += std::to_string(takes[n].load());
    }
  EXPECT_EQ(wrong, "");
  EXPECT_FALSE(beyond) << "an entry was taken before it was published";
  EXPECT_EQ(untaken(window), 0U);
}

// The window holds a bounded run of entries: full, nothing more is found until one is written, and
// a slot written is filled again with a later entry.
TEST(Window, FullUntilAnEntryIsWritten) {
  Window window;
  find(window, WINDOW_SLOTS);
  EXPECT_EQ(slot_to_fill(window), nullptr);
  publish(window);
  const Range one = take(window, 1);
  mark_measured(window, one);
  mark_written(window, ready_to_write(window));
  Slot* again = slot_to_fill(window);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, &slot_of(window, 0));
  again->found.name = "later";
  fill(window);
  EXPECT_EQ(slot_to_fill(window), nullptr);
  // The later entry is written after every one before it, from the slot it was found into.
  publish(window);
  mark_measured(window, take(window, WINDOW_SLOTS));
  const Range ready = ready_to_write(window);
  EXPECT_EQ(ready.first, 1u);
  ASSERT_EQ(ready.end, WINDOW_SLOTS + 1);
  EXPECT_EQ(slot_of(window, ready.end - 1).found.name, "later");
  EXPECT_EQ(slot_of(window, ready.end - 2).found.name, std::to_string(WINDOW_SLOTS - 1));
}

}  // namespace
}  // namespace filecsv
