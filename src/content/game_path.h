// Names of files inside a game directory, and how they reach the disk.
//
// Seed names are relative, begin with a backslash and use backslashes
// ("\data\a.pak"); they compare case-insensitively over the ASCII letters
// only. Linux file systems are case-sensitive, so a seed name is resolved
// here, in one place, to the spelling that exists on disk; components that do
// not exist yet keep the seed's spelling. Seeds come from the network, so
// every name is checked to stay inside the game directory.
//
// Thread safety: plain functions without shared state; callable from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace game_path {

// Lower-cases the ASCII letters A-Z only; other bytes (UTF-8) stay as they are.
std::string LowerAscii(std::string_view text);

// The key under which names are compared: lower-cased, '/' turned into '\'.
std::string NameKey(std::string_view name);

bool EqualsNoCase(std::string_view a, std::string_view b);

// True when `name` cannot leave the game directory: it begins with '\' or
// '/', and no component is empty, ".", "..", holds a ':' (drive or stream
// prefix) or a NUL byte. `why` (optional) receives the reason of a refusal.
bool IsSafeRelativeName(std::string_view name, std::string* why = nullptr);

// Removes one trailing '\' or '/'.
std::string StripTrailingSeparator(std::string_view dir);

// Resolves `rel` (a seed name) under `game_dir` into a path for the file
// layer: each existing component takes its on-disk spelling (matched
// case-insensitively), missing ones the seed's. 0, or -1 for an unsafe name.
int Resolve(const std::string& game_dir, std::string_view rel, std::string* out);

// As Resolve, for paths about to be written, cut, time-stamped or created:
// also -1 when any existing component below the game directory is a
// symbolic link, so a write never follows a link out of the game.
int ResolveForWrite(const std::string& game_dir, std::string_view rel, std::string* out);

}  // namespace game_path
