// The download tests' helpers (loopback_node_support), built into the share tests as
// they are, so both directories use one copy.
#include "download/loopback_node_support.cpp"
