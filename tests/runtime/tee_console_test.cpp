// Console lines from standard input (a pipe here): line ends, lines that
// fill the buffer exactly, over-long lines and the last line of the input.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string>

#include "runtime/tee_console.h"

namespace {

// Standard input replaced by a pipe holding `text`, already closed for
// writing, so reads end with the end of input.
#ifdef _WIN32
class StdinWith {
 public:
  explicit StdinWith(const std::string& text) {
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_, &write_end, nullptr, static_cast<DWORD>(text.size() + 4096)));
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &written,
                          nullptr));
    EXPECT_EQ(written, text.size());
    CloseHandle(write_end);
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~StdinWith() {
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(read_);
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE saved_ = nullptr;
};
#else
class StdinWith {
 public:
  explicit StdinWith(const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~StdinWith() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};
#endif

TEST(TeeConsole, ReadsLineByLineUpToTheEndOfInput) {
  const std::string fits(254, 'a');  // with its line end: 255 characters
  const std::string too_long(256, 'b');
  StdinWith input("one\n\n" + fits + "\n" + too_long + "\ntwo\nlast");
  char buf[256];
  struct Want {
    int result;
    std::string text;
  };
  const Want wants[] = {
      {TEE_CONSOLE_LINE, "one\n"},
      {TEE_CONSOLE_LINE, "\n"},
      {TEE_CONSOLE_LINE, fits + "\n"},
      {TEE_CONSOLE_TOO_LONG, std::string(255, 'b')},
      {TEE_CONSOLE_LINE, "two\n"},  // nothing of the long line is left over
      {TEE_CONSOLE_LINE, "last"},
      {TEE_CONSOLE_EOF, ""},
      {TEE_CONSOLE_EOF, ""},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(tee_console_read_line(buf, sizeof buf), w.result) << w.text;
    EXPECT_EQ(std::string(buf), w.text);
  }
  EXPECT_EQ(tee_console_read_line(nullptr, 10), TEE_CONSOLE_ERROR);
  EXPECT_EQ(tee_console_read_line(buf, 0), TEE_CONSOLE_ERROR);
}

TEST(TeeConsole, AFullLineWithoutRoomForItsEndIsNotTooLong) {
  StdinWith input(std::string(255, 'c') + "\nnext\n");
  char buf[256];
  EXPECT_EQ(tee_console_read_line(buf, sizeof buf), TEE_CONSOLE_LINE);
  EXPECT_EQ(std::string(buf), std::string(255, 'c'));
  EXPECT_EQ(tee_console_read_line(buf, sizeof buf), TEE_CONSOLE_LINE);
  EXPECT_EQ(std::string(buf), "next\n");
}

}  // namespace
