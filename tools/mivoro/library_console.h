// The library's console lines (its standard output and standard error),
// captured through a pipe: every byte still goes where standard output went
// before (the log file, or the terminal with --verbose), and the program
// watches for the lines it cares about.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace mivoro_cli {

class LibraryConsole {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  // Starts capturing; `handler` runs on the capture thread for every line.
  explicit LibraryConsole(LineHandler handler);
  // Stops capturing (restores the streams) and waits for the last line.
  ~LibraryConsole();
  LibraryConsole(const LibraryConsole&) = delete;
  LibraryConsole& operator=(const LibraryConsole&) = delete;

  bool ok() const { return ok_; }

 private:
  void Pump();

  LineHandler handler_;
  bool ok_ = false;
  int read_fd_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::thread pump_;
};

}  // namespace mivoro_cli
