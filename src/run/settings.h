// Process-wide settings. Only the command line changes them, before the first scan.
#pragma once

#include <cstdint>
#include <string>

constexpr uint64_t mib = 1048576;
constexpr uint64_t gib = 1073741824;

// The compiled-in defaults, shared by the settings and the command line's reading of them.
constexpr double kDefaultSlowReadTime = 1.0;
constexpr double kDefaultExtremelySlowReadTime = 200.0;
constexpr int kDefaultTooManyIOerrors = 10;
constexpr bool kDefaultEmailAlways = false;
constexpr bool kDefaultEmailUnhappy = true;
constexpr bool kDefaultEmailError = true;

extern double gSlowReadTime;           // seconds; a longer read is reported as slow
extern double gExtremelySlowReadTime;  // seconds; a longer read gives the disk up
extern int gTooManyIOerrors;           // more failed reads in a row give the disk up
extern bool gDoEmailAlways;
extern bool gDoEmailUnhappy;
extern bool gDoEmailError;
extern std::string gEmailAddress;      // empty: no e-mail is ever sent
