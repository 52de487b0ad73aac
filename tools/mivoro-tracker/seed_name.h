// Seed names as nodes ask for them ("/seed/<game number>-<40 hex digits>")
// and the file names the name server keeps seeds under.
//
// A seed is stored in the seed directory as "<game number>-<HEX>": the game
// number in decimal without leading zeros, a hyphen, and the game's CGameId
// as 40 upper-case hexadecimal digits, no extension (for example
// "17-0123456789ABCDEF0123456789ABCDEF01234567").
//
// A requested name must be exactly decimal digits, a hyphen and 40
// hexadecimal digits (either case); nothing else is accepted, so no request
// can name a path outside the seed directory. A game number above 2^31 - 1
// printed as a signed number ("-1294967296-...") is taken as the same
// unsigned number, since nodes print the 32-bit number with "%d".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tracker {

// True and the normalised file name for a valid seed name; false otherwise.
bool SeedFileName(std::string_view seedName, std::string* fileName);

}  // namespace tracker
