// mivoro_version and mivoro_version_number: which libmivoro.so a host has
// loaded, against the header it was built with.
#include "mivoro/mivoro_version.h"

const char* MIVORO_CALL mivoro_version(void) { return MIVORO_VERSION; }

uint32_t MIVORO_CALL mivoro_version_number(void) {
  return static_cast<uint32_t>(MIVORO_VERSION_NUMBER);
}
