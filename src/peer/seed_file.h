// Seeds that arrive for a game no download task wants are kept as files in
// the seed directory, named by their seed name, so a later download can
// start from them.
//
// Threads: the transmitter's loop thread writes seed files; the functions
// keep no state of their own.
#pragma once

#include <cstdint>
#include <string>

class RingBuffer;

// The program directory followed by "/seed"; empty when the program
// directory is unknown.
std::string DefaultSeedDir();

// Writes the first `length` bytes of `seed` (draining them) to
// "<dir>/<name>", creating the directory when it is missing and replacing
// an older file of that name. The bytes go to "<name>.part" first and are
// renamed into place only when all of them were written, so a failed write
// never leaves a partial seed under the real name.
// 0 written; -1 when the name is not a safe file name, the seed is empty or
// holds fewer bytes than `length`, the directory cannot be created
// ("Create Dir:%s Error\n") or the file cannot be written.
int SaveSeedFile(const std::string& dir, const std::string& name, RingBuffer& seed, uint32_t length);
