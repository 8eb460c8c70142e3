// SPDX-License-Identifier: MIT
// The disk's health readings as the outputs show them: the XML record's
// <health> element, the e-mail's paragraph and the status document's member.
#pragma once

#include <string>

#include "scan/health.h"

// "<health>...</health>\n", or "" without a reading.
std::string health_xml(const disk_health& h);

// The e-mail's paragraph, starting with an empty line; "" without a reading.
std::string health_email(const disk_health& h);

// The latest reading as a JSON object, or null.
std::string health_json(const disk_health& h);
