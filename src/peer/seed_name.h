// Seed names: the text after "seed/" in a seed request's path,
// "<game number>-<40 hexadecimal digits>[-<number>]". The same text names
// the seed's file in the seed directory.
//
// Plain functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CGameId;

// Splits a seed name. The game number is the decimal number before the
// hyphen that ends it (a leading "-" makes it negative, as "%d" prints game
// numbers above 2^31 - 1), cut to 32 bits; the id must start with 40
// hexadecimal digits of either case. With `extra` given and a further
// hyphen after the first, the decimal number after it goes there.
// 0, or -1 for a null text, a null id or a text without this form (the
// outputs are then unspecified).
int ParseSeedName(const char* name, uint32_t* gameNumber, CGameId* game, uint64_t* extra = nullptr);

// The seed name of a request path: the text after its first "seed/".
// False when the path has no "seed/".
bool SeedNameOfPath(std::string_view path, std::string* name);

// Whether a seed name may name a file in the seed directory: not empty, no
// path separator ("/" or "\"), no "..", no control character.
bool IsSafeSeedFileName(std::string_view name);
