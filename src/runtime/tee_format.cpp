/*
 * Formats printf-style text straight into a std::string. tee_append_vformat measures the text with
 * a copied va_list, grows the string once, writes in place, then trims the terminator; tee_format
 * wraps it to build a fresh string.
 */
#include "runtime/tee_format.h"

#include <cstdio>
#include <new>

int tee_append_vformat(std::string* out, const char* format, va_list args) {
  if (out == nullptr || format == nullptr) return -1;
  // One pass to size the text, one to write it in place.
  va_list sizing;
  va_copy(sizing, args);
  const int n = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  // An empty result appends nothing and returns 0; a negative count means the C library refused
  // the format.
  if (n <= 0) return n < 0 ? -1 : 0;
  const size_t at = out->size();
  try {
    // The extra byte holds the terminator vsnprintf always writes; the resize at the end drops it
    // again.
    out->resize(at + static_cast<size_t>(n) + 1);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The sizing pass used only the copy, so `args` is still unread here.
  std::vsnprintf(out->data() + at, static_cast<size_t>(n) + 1, format, args);
  out->resize(at + static_cast<size_t>(n));
  return n;
}

std::string tee_format(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  tee_append_vformat(&text, format, args);
  va_end(args);
  return text;
}
