/*
 * Checks command-line text: strict bounded decimal numbers, and the two help flags.
 */
#include "arguments.h"

#include <cerrno>
#include <cstdlib>

namespace mivoro_cli {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  // Checking the first character turns away a sign or leading space, which strtoull would
  // otherwise accept.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool AsksForHelp(const std::string& first_argument) {
  return first_argument == "--help" || first_argument == "-h";
}

}  // namespace mivoro_cli
