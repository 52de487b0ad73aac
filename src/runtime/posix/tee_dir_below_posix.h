// Internal to src/runtime/posix (and its tests): the way tee_dir_open_below
// goes where the kernel lacks openat2, one name at a time.
#pragma once

#include "runtime/tee_copy.h"

tee_dir_t tee_dir_open_below_by_components(tee_dir_t base, const char* rel, int* error);
