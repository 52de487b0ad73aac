// Reading the host program's arguments.
#pragma once

#include <cstdint>
#include <string>

namespace mivoro_cli {

// A plain decimal number from 0 to max: digits only (no sign, no spaces, no
// other base), no overflow.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out);

// True when a command's arguments ask for its help ("--help" or "-h" first).
bool AsksForHelp(const std::string& first_argument);

}  // namespace mivoro_cli
