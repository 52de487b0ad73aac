// A file time as local calendar text, for dumps of file entries.
#pragma once

#include <cstdint>
#include <string>

// "MM/DD/YYYY hh:mm:ss.mmm" ("%02u/%02u/%u %02u:%02u:%02u.%u") in local time
// for a FILETIME (100 ns units since 1601-01-01 UTC); "" when the time cannot
// be converted. Safe from any thread.
std::string tee_filetime_local_text(uint64_t filetime);
