#include "report/email.h"

void report_email(const scan_state&, const char*)
{
}
