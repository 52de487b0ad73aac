// The download tests' helpers (game_dir_support), built into the share tests as
// they are, so both directories use one copy.
#include "download/game_dir_support.cpp"
