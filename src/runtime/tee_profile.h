// Profile ("ini") files: [section] headers and key=value lines. Section and
// key names compare case-insensitively; a missing file, section or key gives
// the default. Numbers are decimal (an optional sign, digits up to the first
// non-digit); a value with no leading digit reads as 0.
#pragma once

#include <cstdint>
#include <string>

int32_t tee_profile_get_int(const char* file, const char* section, const char* key,
                            int32_t default_value);
std::string tee_profile_get_string(const char* file, const char* section, const char* key,
                                   const char* default_value);
