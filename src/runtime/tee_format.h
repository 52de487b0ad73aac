// printf-style formatting into std::string, for the logs, the console and
// the texts handed to the host.
#pragma once

#include <cstdarg>
#include <string>

// Appends the formatted text to *out: the number of characters appended, or
// -1 (nothing appended) for a format the C library refuses or when memory
// runs out. `args` is left for the caller to end.
int tee_append_vformat(std::string* out, const char* format, va_list args);

// The formatted text; empty for a refused format.
std::string tee_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
