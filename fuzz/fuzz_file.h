// File helpers shared by the fuzz targets that feed inputs through files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace fuzz_file {

// Writes over the file and then cuts it to size: truncating a file to zero
// and filling it again makes ext4 flush it to the disk on close, which would
// make every run wait for the disk.
inline void Write(const std::string& path, const uint8_t* data, size_t size) {
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) out.open(path, std::ios::binary | std::ios::out);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  std::filesystem::resize_file(path, size);
}

// A fresh directory under the system's temporary directory, named after
// `prefix`; aborts when none can be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace fuzz_file
