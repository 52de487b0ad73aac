// The watcher of file calls: each call that decides what survives a power
// cut is reported after it succeeded, with the file's own path; failed
// calls and calls made after the watcher is removed are not.
#include "runtime/tee_file_observer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/os_test_tmpdir.h"
#include "runtime/tee_file.h"

namespace {

struct Seen {
  TeeFileEvent event;
  std::string path;
  std::string from;
  uint64_t offset;
  uint64_t count;
};

void Record(const TeeFileCall& call, void* context) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      Seen{call.event, call.path, call.from ? call.from : "", call.offset, call.count});
}

TEST(TeeFileObserver, ReportsWritesFlushesRenamesAndTimesOfTheFileTheyTouched) {
  OsTempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  const std::string part = dir / "state.part";
  std::vector<Seen> seen;
  tee_file_set_observer(&Record, &seen);

  tee_file_t fd = tee_file_open_ex(part.c_str(), TEE_O_RDWR | TEE_O_CREAT, 0);
  ASSERT_NE(fd, TEE_INVALID_FILE);
  const char bytes[] = "0123456789";
  EXPECT_EQ(tee_write_file_offset(fd, 5, bytes, 10), 10u);
  EXPECT_EQ(tee_file_datasync(fd), 0);
  EXPECT_EQ(tee_file_sync(fd), 0);
  EXPECT_EQ(tee_set_file_lastwrite_time_fd(fd, tee_filetime_from_unix_ns(1000000000000000000)), 0);
  tee_close_file(fd);
  EXPECT_EQ(tee_rename(part.c_str(), (dir / "state").c_str()), 0);
  // Failed calls promise nothing.
  EXPECT_NE(tee_rename((dir / "missing").c_str(), (dir / "other").c_str()), 0);
  EXPECT_NE(tee_file_datasync(TEE_INVALID_FILE), 0);

  tee_file_set_observer(nullptr, nullptr);
  fd = tee_file_open_ex((dir / "state").c_str(), TEE_O_RDWR, 0);
  EXPECT_EQ(tee_write_file_offset(fd, 0, bytes, 1), 1u);
  EXPECT_EQ(tee_file_sync(fd), 0);
  tee_close_file(fd);

  struct Want {
    TeeFileEvent event;
    std::string path;
    std::string from;
    uint64_t offset;
    uint64_t count;
  };
  const Want want[] = {
      {TeeFileEvent::kWrite, real + "/state.part", "", 5, 10},
      {TeeFileEvent::kSync, real + "/state.part", "", 0, 0},
      {TeeFileEvent::kSync, real + "/state.part", "", 0, 0},
      {TeeFileEvent::kSetTime, real + "/state.part", "", 0, 0},
      {TeeFileEvent::kRename, real + "/state", part, 0, 0},
  };
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(seen[i].event, want[i].event);
    // Windows names a file with '\\' where the test joins with '/'.
    EXPECT_EQ(tee_native_path(seen[i].path.c_str()), tee_native_path(want[i].path.c_str()));
    EXPECT_EQ(seen[i].from, want[i].from);
    EXPECT_EQ(seen[i].offset, want[i].offset);
    EXPECT_EQ(seen[i].count, want[i].count);
  }
}

}  // namespace
