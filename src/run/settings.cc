#include "run/settings.h"

double gSlowReadTime = 1.0;
double gExtremelySlowReadTime = 200.0;
int gTooManyIOerrors = 10;
bool gDoEmailAlways = false;
bool gDoEmailUnhappy = true;
bool gDoEmailError = true;
std::string gEmailAddress;
