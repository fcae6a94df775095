// The service tool's version, one number for its windows and its
// command-line client, which are released together on one core.
#pragma once

inline constexpr const char* KORVEL_TOOL_VERSION = "1.04";
