/*
 * Gives these process-wide settings their storage and starting values; only the address has no
 * default constant and starts empty.
 */
#include "run/settings.h"

double gSlowReadTime = kDefaultSlowReadTime;
double gExtremelySlowReadTime = kDefaultExtremelySlowReadTime;
int gTooManyIOerrors = kDefaultTooManyIOerrors;
bool gDoEmailAlways = kDefaultEmailAlways;
bool gDoEmailUnhappy = kDefaultEmailUnhappy;
bool gDoEmailError = kDefaultEmailError;
std::string gEmailAddress;
