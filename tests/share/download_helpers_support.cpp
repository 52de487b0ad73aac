// The download tests' helpers (download_support), built into the share tests as
// they are, so both directories use one copy.
#include "download/download_support.cpp"
