// Linked into every test program: the library's console prints are shown
// for the whole test process, as with MIVORO_CONSOLE=1, so that tests can
// read what the console shows. A test of the hidden console releases this
// hold (tee_console_output_release) and takes it again when it is done.
#include "runtime/tee_console.h"

namespace {
const bool g_console_shown = [] {
  tee_console_output_hold();
  return true;
}();
}  // namespace
