// A stamp's local time is the C library's own, for every time and zone: compared every three hours
// from 1970 to 2038 in zones with odd rules, and about every transition of theirs, to the second.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace filecsv {
namespace {

// The fields a stamp's text is made of, and the offset, as text.
std::string shown(const std::tm& parts) {
  char text[80];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::tm library(std::int64_t seconds) {
  const auto clock = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&clock, &parts);
  return parts;
}

// Where the two differ at SECONDS, what each says; empty where they agree.
std::string differs_at(std::int64_t seconds) {
  std::tm own{};
  if (!local_time(seconds, own)) return "no local time at " + std::to_string(seconds);
  const std::string expected = shown(library(seconds));
  const std::string got = shown(own);
  if (got == expected) return "";
  return "at " + std::to_string(seconds) + ": " + got + ", the C library " + expected;
}

TEST(LocalTime, IsTheCLibrarysAtEveryTransition) {
  const char* outside = std::getenv("TZ");
  const std::string kept = outside ? outside : "";
  const char* const zones[] = {
      "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
      "Africa/Monrovia", "EST5EDT", "JST-9", "<+0545>-5:45", "CET-1CEST,M3.5.0,M10.5.0/3", "UTC0",
  };
  for (const char* zone : zones) {
    const std::string name(zone);
    if (name.find('/') != std::string::npos && name.find(',') == std::string::npos &&
        !std::filesystem::exists("/usr/share/zoneinfo/" + name)) {
      test::case_not_run(name, "no zone file for it here");
      continue;
    }
    setenv("TZ", zone, 1);
    prepare_local_time();
    int transitions = 0;
    std::string first_difference;
    const auto check = [&](std::int64_t seconds) {
      if (first_difference.empty()) first_difference = differs_at(seconds);
    };
    long offset = library(0).tm_gmtoff;
    // No zone changes its offset twice within three hours.
    constexpr std::int64_t STEP = 3 * 3600;
    for (std::int64_t at = 0; at < (std::int64_t{1} << 31) && first_difference.empty();
         at += STEP) {
      check(at);
      const long now = library(at).tm_gmtoff;
      if (now == offset) continue;
      offset = now;
      // The transition's own second, between the step before and this one.
      std::int64_t before = at - STEP;
      std::int64_t after = at;
      while (after - before > 1) {
        const std::int64_t middle = before + (after - before) / 2;
        (library(middle).tm_gmtoff == now ? after : before) = middle;
      }
      ++transitions;
      for (const std::int64_t near : {after - 1, after, after + 1}) check(near);
      for (std::int64_t near = after - 3600; near <= after + 3600; near += 60) check(near);
    }
    EXPECT_EQ(first_difference, "") << name;
    const bool fixed = name == "JST-9" || name == "UTC0" || name == "<+0545>-5:45";
    EXPECT_EQ(transitions > 0, !fixed) << name << ": " << transitions << " transitions";
  }
  if (outside)
    setenv("TZ", kept.c_str(), 1);
  else
    unsetenv("TZ");
  prepare_local_time();
}

// Stamps far before 1970 and far after 2038, where the table reaches no more, and the days around
// 1970 on either side.
TEST(LocalTime, IsTheCLibrarysFarFromNow) {
  const char* outside = std::getenv("TZ");
  const std::string kept = outside ? outside : "";
  setenv("TZ", "America/New_York", 1);
  prepare_local_time();
  const std::int64_t cases[] = {
      -1,          0,           1,          -86401,       -2208988800, 4102444800,
      253402300799, -62135596800, std::int64_t{1} << 40, -(std::int64_t{1} << 36),
  };
  for (const std::int64_t seconds : cases) EXPECT_EQ(differs_at(seconds), "") << seconds;
  if (outside)
    setenv("TZ", kept.c_str(), 1);
  else
    unsetenv("TZ");
  prepare_local_time();
}

}  // namespace
}  // namespace filecsv
