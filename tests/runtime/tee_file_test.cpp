#include "runtime/tee_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/os_test_tmpdir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TeeFileTime, KnownConversions) {
  struct Case {
    int64_t unix_ns;
    uint64_t filetime;
  };
  const Case cases[] = {
      {0, 116444736000000000ull},                     // 1970-01-01
      {946684800LL * 1000000000, 125911584000000000ull},  // 2000-01-01
      {-2208988800LL * 1000000000, 94354848000000000ull},  // 1900-01-01
      {1700000000LL * 1000000000 + 123456700, 133444736001234567ull},
      {100, 116444736000000001ull},
      {-100, 116444735999999999ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tee_filetime_from_unix_ns(c.unix_ns), c.filetime) << c.unix_ns;
    EXPECT_EQ(tee_filetime_to_unix_ns(c.filetime), c.unix_ns) << c.filetime;
  }
  // Below 100 ns precision rounds towards the past, on both sides of 1970.
  EXPECT_EQ(tee_filetime_from_unix_ns(199), 116444736000000001ull);
  EXPECT_EQ(tee_filetime_from_unix_ns(-1), 116444735999999999ull);
  // Out of range values clamp instead of wrapping.
  EXPECT_EQ(tee_filetime_to_unix_ns(0xFFFFFFFFFFFFFFFFull), INT64_MAX);
  EXPECT_EQ(tee_filetime_to_unix_ns(0), INT64_MIN);  // 1601 is before int64 ns
}

TEST(TeeFilePath, NativePathAndModulePath) {
  EXPECT_EQ(tee_native_path("a\\b/c\\"), "a/b/c/");
  EXPECT_EQ(tee_native_path(nullptr), "");
  const char* dir = tee_get_module_path();
  ASSERT_NE(dir, nullptr);
#ifdef _WIN32
  char exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
  EXPECT_EQ(std::string(dir), std::filesystem::path(exe).parent_path().string());
  EXPECT_EQ(tee_is_file((std::string(dir) + "\\tee_file_test.exe").c_str()), 1);
#else
  EXPECT_EQ(std::string(dir), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(tee_is_file((std::string(dir) + "\\tee_file_test").c_str()), 1);
#endif
  EXPECT_EQ(tee_get_module_path(), dir);  // computed once
}

TEST(TeeFile, ExistsIsFileIsDir) {
  OsTempDir tmp;
  tmp.Write("sub/file.txt", "x");
  struct Case {
    std::string path;
    int exists, is_file, is_dir;
  };
  const Case cases[] = {
      {tmp / "sub", 1, 0, 1},
      {tmp / "sub\\file.txt", 1, 1, 0},
      {tmp / "sub/missing", 0, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tee_file_exists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(tee_is_file(c.path.c_str()), c.is_file) << c.path;
    EXPECT_EQ(tee_is_dir(c.path.c_str()), c.is_dir) << c.path;
  }
  EXPECT_EQ(tee_file_exists(nullptr), -1);
  EXPECT_EQ(tee_is_file(nullptr), -1);
  EXPECT_EQ(tee_is_dir(nullptr), -1);
}

TEST(TeeFile, OpenFlags) {
  OsTempDir tmp;
  const std::string f = tmp / "f.bin";
  // Missing without create: nothing appears.
  EXPECT_EQ(tee_file_open_ex(f.c_str(), TEE_O_RDWR, 0), TEE_INVALID_FILE);
  EXPECT_EQ(tee_file_open(f.c_str()), TEE_INVALID_FILE);
  EXPECT_EQ(tee_file_exists(f.c_str()), 0);

  // Create (with the ignored 0x400 bit callers pass) and write.
  tee_file_t fd = tee_file_open_ex(f.c_str(), TEE_O_WRONLY | TEE_O_CREAT | 0x400, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_write(fd, "hello", 5), 5);
  // TEE_O_WRONLY opens for reading too.
  char buf[8] = {};
  EXPECT_EQ(tee_seek(fd, 0, TEE_SEEK_SET), 0u);
  EXPECT_EQ(tee_read(fd, buf, sizeof(buf)), 5u);
  EXPECT_STREQ(buf, "hello");
  tee_close_file(fd);

  // Existing file without TRUNC keeps its bytes, with TRUNC becomes empty.
  fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_file_get_fd_size(fd), 5u);
  tee_close_file(fd);
  fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR | TEE_O_TRUNC, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_file_get_fd_size(fd), 0u);
  EXPECT_EQ(tee_write(fd, "abc", 3), 3);
  tee_close_file(fd);

  // Plain open is read-only: writes fail, reads work.
  fd = tee_file_open(f.c_str());
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_write(fd, "zz", 2), -1);
  EXPECT_EQ(tee_read(fd, buf, 3), 3u);
  tee_close_file(fd);
  EXPECT_EQ(Slurp(f), "abc");

  // A directory is not a file to open; null paths fail.
  EXPECT_EQ(tee_file_open(tmp.path().c_str()), TEE_INVALID_FILE);
  EXPECT_EQ(tee_file_open_ex(nullptr, TEE_O_CREAT, 0), TEE_INVALID_FILE);
  EXPECT_EQ(tee_close_file(TEE_INVALID_FILE), 0);
  EXPECT_EQ(tee_read(TEE_INVALID_FILE, buf, 1), 0u);
  EXPECT_EQ(tee_write(TEE_INVALID_FILE, buf, 1), -1);
}

TEST(TeeFile, OffsetReadsAndWrites) {
  OsTempDir tmp;
  const std::string f = tmp / "data";
  tee_file_t fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  // Writing past the end extends the file; the gap reads as zeros.
  EXPECT_EQ(tee_write_file_offset(fd, 6, "6789", 4), 4u);
  EXPECT_EQ(tee_write_file_offset(fd, 0, "0123", 4), 4u);
  EXPECT_EQ(tee_file_get_fd_size(fd), 10u);
  EXPECT_EQ(tee_tell(fd), 0u);  // offset forms leave the position alone

  struct Case {
    uint64_t offset;
    uint32_t count;
    int32_t result;
    const char* bytes;
  };
  const Case cases[] = {
      {0, 4, 4, "0123"},
      {6, 4, 4, "6789"},           // exactly up to the end
      {4, 2, 2, "\0\0"},
      {7, 4, -1, nullptr},         // one byte beyond the end
      {10, 0, 0, ""},              // empty read at the end
      {11, 0, -1, nullptr},        // starts beyond the end
      {0xFFFFFFFFFFFFFFFFull, 2, -1, nullptr},  // offset + count wraps
  };
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tee_read_file_offset(fd, c.offset, buf, c.count), c.result) << c.offset;
    if (c.bytes != nullptr) {
      EXPECT_EQ(std::memcmp(buf, c.bytes, c.count), 0) << c.offset;
    } else {
      EXPECT_EQ(buf[0], 'x') << "nothing read for offset " << c.offset;
    }
  }
  EXPECT_EQ(tee_read_file_offset(TEE_INVALID_FILE, 0, nullptr, 1), -1);
  tee_close_file(fd);
}

TEST(TeeFile, SeekTellAndSetSize) {
  OsTempDir tmp;
  const std::string f = tmp / "s";
  tee_file_t fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_write(fd, "abcdef", 6), 6);
  EXPECT_EQ(tee_tell(fd), 6u);
  EXPECT_EQ(tee_seek(fd, 2, TEE_SEEK_SET), 2u);
  EXPECT_EQ(tee_seek(fd, 1, TEE_SEEK_CUR), 3u);
  EXPECT_EQ(tee_seek(fd, 0, TEE_SEEK_END), 6u);
  EXPECT_EQ(tee_seek(fd, 0, 7), TEE_FILE_FAIL64);
  EXPECT_EQ(tee_seek(TEE_INVALID_FILE, 0, TEE_SEEK_SET), TEE_FILE_FAIL64);
  EXPECT_EQ(tee_tell(TEE_INVALID_FILE), TEE_FILE_FAIL64);

  // Set size moves to the new end: shrink and grow.
  EXPECT_EQ(tee_file_set_size(fd, 3), 0);
  EXPECT_EQ(tee_file_get_fd_size(fd), 3u);
  EXPECT_EQ(tee_tell(fd), 3u);
  EXPECT_EQ(tee_file_set_size(fd, 1 << 20), 0);
  EXPECT_EQ(tee_file_get_fd_size(fd), 1u << 20);
  EXPECT_EQ(tee_file_set_size(TEE_INVALID_FILE, 1), -1);
  EXPECT_EQ(tee_file_sync(fd), 0);
  tee_close_file(fd);
  EXPECT_EQ(tee_file_get_fd_size(TEE_INVALID_FILE), TEE_FILE_FAIL64);
}

TEST(TeeFile, SizeOfExactlyFourGigMinusOneIsTheFailureValue) {
  OsTempDir tmp;
  const std::string f = tmp / "sparse";
  tee_file_t fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  ASSERT_EQ(tee_file_set_size(fd, 4294967295ull), 0);
  // Callers cannot tell this size from a failure: the value is the same.
  EXPECT_EQ(tee_file_get_fd_size(fd), TEE_FILE_FAIL64);
  EXPECT_EQ(tee_seek(fd, 0, TEE_SEEK_END), TEE_FILE_FAIL64);
  // One more byte is an ordinary size again.
  ASSERT_EQ(tee_write_file_offset(fd, 4294967295ull, "z", 1), 1u);
  EXPECT_EQ(tee_file_get_fd_size(fd), 4294967296ull);
  char c = 0;
  EXPECT_EQ(tee_read_file_offset(fd, 4294967295ull, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  tee_close_file(fd);
  uint64_t size = 0;
  EXPECT_EQ(tee_get_file_len(f.c_str(), &size), 0);
  EXPECT_EQ(size, 4294967296ull);
}

TEST(TeeFile, FileTimesRoundTrip) {
  OsTempDir tmp;
  const std::string f = tmp / "t";
  tee_file_t fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_write(fd, "1234", 4), 4);
  const uint64_t when = 133444736001234567ull;  // 2023-11-14, odd 100 ns count
  EXPECT_EQ(tee_set_file_lastwrite_time_fd(fd, when), 0);
  tee_close_file(fd);
  uint64_t got = 0, size = 0;
  EXPECT_EQ(tee_get_file_time(f.c_str(), &got), 0);
  EXPECT_EQ(got, when);
  EXPECT_EQ(tee_get_file_len_time(f.c_str(), &size, &got), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(got, when);

  // Zero leaves a time unchanged.
  const uint64_t later = when + 10000000ull * 3600;
  EXPECT_EQ(tee_set_file_times(f.c_str(), 0, later), 0);
  EXPECT_EQ(tee_get_file_time(f.c_str(), &got), 0);
  EXPECT_EQ(got, later);
  EXPECT_EQ(tee_set_file_times(f.c_str(), later, 0), 0);
  EXPECT_EQ(tee_get_file_time(f.c_str(), &got), 0);
  EXPECT_EQ(got, later);

  EXPECT_EQ(tee_get_file_time((tmp / "missing").c_str(), &got), -1);
  EXPECT_EQ(tee_get_file_len((tmp / "missing").c_str(), &size), -1);
  EXPECT_EQ(tee_set_file_lastwrite_time_fd(TEE_INVALID_FILE, when), -1);
}

TEST(TeeFile, ReadOnlyAndDelete) {
  OsTempDir tmp;
  tmp.Write("ro", "keep me?");
  const std::string f = tmp / "ro";
  ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  EXPECT_EQ(tee_set_readonly(f.c_str(), true), 0);
  EXPECT_EQ(ModeOf(f) & 0222, 0u);
  EXPECT_EQ(tee_set_readonly(f.c_str(), false), 0);
#ifdef _WIN32
  EXPECT_NE(ModeOf(f) & 0200, 0u);  // one read-only flag, no permission bits
#else
  EXPECT_EQ(ModeOf(f), 0644u);  // owner write comes back, group write does not
#endif
  EXPECT_EQ(tee_set_readonly(f.c_str(), true), 0);

  EXPECT_EQ(tee_delete_file(f.c_str()), 0);
  EXPECT_EQ(tee_file_exists(f.c_str()), 0);
  EXPECT_EQ(tee_delete_file(f.c_str()), -1);
  EXPECT_EQ(tee_delete_file(nullptr), -1);
  EXPECT_EQ(tee_set_readonly((tmp / "missing").c_str(), true), -1);
  // A read-only file can be created straight away.
  tee_file_t fd = tee_file_open_ex((tmp / "new_ro").c_str(), TEE_O_RDWR | TEE_O_CREAT,
                                   TEE_ATTR_READONLY);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  tee_close_file(fd);
  EXPECT_EQ(ModeOf(tmp / "new_ro") & 0222, 0u);
}

TEST(TeeFile, DeleteInsideReadOnlyDirectory) {
  // Windows lets a file in a read-only directory be deleted; the wrapper
  // gives the same result where the directory's mode would refuse it.
  OsTempDir tmp;
  tmp.Write("locked/file", "x");
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0555), 0);
  EXPECT_EQ(tee_delete_file((tmp / "locked\\file").c_str()), 0);
  EXPECT_EQ(tee_file_exists((tmp / "locked/file").c_str()), 0);
#ifndef _WIN32
  EXPECT_EQ(ModeOf(tmp / "locked"), 0555u);  // the directory's mode is put back
#endif
}

TEST(TeeFile, MkdirWalk) {
  OsTempDir tmp;
  std::string back = tmp.path();
  // Three levels below an existing root, written with backslashes.
  const std::string three = back + "\\a\\b\\c";
  EXPECT_EQ(tee_mkdir(three.c_str()), 0);
  EXPECT_EQ(tee_is_dir((tmp / "a/b/c").c_str()), 1);
  EXPECT_EQ(tee_mkdir(three.c_str()), 0);  // already there

  // A trailing separator: every level up to it, nothing more.
  EXPECT_EQ(tee_mkdir((back + "\\x\\y\\").c_str()), 0);
  EXPECT_EQ(tee_is_dir((tmp / "x/y").c_str()), 1);
  // Mixed and doubled separators.
  EXPECT_EQ(tee_mkdir((back + "/m\\\\n//o").c_str()), 0);
  EXPECT_EQ(tee_is_dir((tmp / "m/n/o").c_str()), 1);

  // A file in the way is a failure, not success.
  tmp.Write("file", "x");
  EXPECT_EQ(tee_mkdir((tmp / "file").c_str()), -1);
  EXPECT_EQ(tee_mkdir((tmp / "file/below").c_str()), -1);
  EXPECT_EQ(tee_mkdir(nullptr), -1);
  EXPECT_EQ(tee_mkdir(""), -1);
}

TEST(TeeFile, CreatePathMakesParents) {
  OsTempDir tmp;
  const std::string f = tmp.path() + "\\p\\q\\file.dat";
  tee_file_t fd = tee_file_create_path(f.c_str());
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_write(fd, "ok", 2), 2);
  tee_close_file(fd);
  EXPECT_EQ(Slurp(tmp / "p/q/file.dat"), "ok");
  // An existing file opens without truncation.
  fd = tee_file_create_path(f.c_str());
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_file_get_fd_size(fd), 2u);
  tee_close_file(fd);
  tmp.Write("blocker", "x");
  EXPECT_EQ(tee_file_create_path((tmp / "blocker/sub/f").c_str()), TEE_INVALID_FILE);
}

TEST(TeeFile, RenameAndFreeSpace) {
  OsTempDir tmp;
  tmp.Write("from", "new");
  tmp.Write("to", "old");
  EXPECT_EQ(tee_rename((tmp / "from").c_str(), (tmp / "to").c_str()), 0);
  EXPECT_EQ(Slurp(tmp / "to"), "new");
  EXPECT_EQ(tee_file_exists((tmp / "from").c_str()), 0);
  EXPECT_EQ(tee_rename((tmp / "from").c_str(), (tmp / "to").c_str()), -1);

  const uint64_t here = tee_disk_free_space(tmp.path().c_str());
  EXPECT_NE(here, TEE_FILE_FAIL64);
  EXPECT_GT(here, 0u);
  // A path not made yet is judged by its nearest existing ancestor.
  EXPECT_NE(tee_disk_free_space((tmp / "not/yet/there").c_str()), TEE_FILE_FAIL64);
  EXPECT_EQ(tee_disk_free_space(nullptr), TEE_FILE_FAIL64);
}

TEST(TeeFile, Links) {
  OsTempDir tmp;
  tmp.Write("to", "old");
  const int made = tee_make_link("to", (tmp / "link").c_str());
#ifdef _WIN32
  // Wine answers success without making a link; tee_make_link tells.
  if (made != 0 && tee_get_last_error() == ERROR_NOT_SUPPORTED) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }
#endif
  EXPECT_EQ(made, 0);
  std::string target;
  EXPECT_EQ(tee_read_link((tmp / "link").c_str(), &target), 0);
  EXPECT_EQ(target, "to");
  EXPECT_EQ(tee_read_link((tmp / "to").c_str(), &target), -1);
  // A dangling link still exists as an entry.
  EXPECT_EQ(tee_make_link("nowhere", (tmp / "dangling").c_str()), 0);
  EXPECT_EQ(tee_file_exists((tmp / "dangling").c_str()), 1);

}

#ifdef _WIN32
uint64_t U64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Times are the system's own FILETIMEs, kept to the 100 ns: what the wrappers
// set is what GetFileTime (and so every other program) sees, and back.
TEST(TeeFile, TimesAreTheSystemsFileTimes) {
  OsTempDir tmp;
  tmp.Write("f", "x");
  const std::string f = tmp / "f";
  const uint64_t when = 0x01D9123456789ABDull;  // odd 100 ns digits
  ASSERT_EQ(tee_set_file_times(f.c_str(), when + 7, when), 0);
  auto system_times = [&f](FILETIME* access, FILETIME* write) {
    HANDLE h = CreateFileA(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetFileTime(h, nullptr, access, write));
    CloseHandle(h);
  };
  FILETIME a, w;
  system_times(&a, &w);
  EXPECT_EQ(U64(w), when);
  EXPECT_EQ(U64(a), when + 7);
  uint64_t size = 0, got = 0;
  EXPECT_EQ(tee_get_file_len_time(f.c_str(), &size, &got), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(got, when);

  // 0 leaves a time as it was; the handle form sets the write time only.
  ASSERT_EQ(tee_set_file_times(f.c_str(), 0, when + 1000), 0);
  system_times(&a, &w);
  EXPECT_EQ(U64(a), when + 7);
  EXPECT_EQ(U64(w), when + 1000);
  tee_file_t fd = tee_file_open_ex(f.c_str(), TEE_O_RDWR, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  EXPECT_EQ(tee_set_file_lastwrite_time_fd(fd, when - 1), 0);
  tee_close_file(fd);
  system_times(&a, &w);
  EXPECT_EQ(U64(w), when - 1);
  EXPECT_EQ(U64(a), when + 7);

  // The Unix conversion and the system clock agree on what "now" is.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const int64_t unix_now = tee_filetime_to_unix_ns(U64(now));
  const int64_t clock_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  EXPECT_LT(std::llabs(unix_now - clock_now), 5 * 1000000000ll);
}
#endif

}  // namespace
