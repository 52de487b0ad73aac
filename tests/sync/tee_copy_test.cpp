// The copy and tree wrappers under the directory sync: whole-or-nothing
// copies, links kept as links, and the GBK texts.
#include "runtime/tee_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "runtime/tee_codepage.h"
#include "runtime/tee_file.h"
#include "sync_tree_fixture.h"

namespace {

using sync_test::TreeTest;
namespace fs = std::filesystem;

class TeeCopyTest : public TreeTest {};

struct Calls {
  int starts = 0, chunks = 0;
  uint64_t last_done = 0;
  int cancel_at_chunk = 0;
};

int Count(uint64_t, uint64_t done, int reason, void* user) {
  auto* c = static_cast<Calls*>(user);
  if (reason == TEE_COPY_STREAM_START) {
    ++c->starts;
    return TEE_COPY_CONTINUE;
  }
  c->last_done = done;
  return ++c->chunks == c->cancel_at_chunk ? TEE_COPY_CANCEL : TEE_COPY_CONTINUE;
}

TEST_F(TeeCopyTest, CopiesDataModeAndTimesInChunks) {
  const std::string data(300000, 'x');
  Write(src_ + "/f", data);
  chmod((src_ + "/f").c_str(), 0751);
  SetTime(src_ + "/f", 1500000000);
  Calls calls;
  int error = -1;
  ASSERT_EQ(tee_copy_file((src_ + "/f").c_str(), (src_ + "/g").c_str(), Count, &calls, &error,
                          65536),
            0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Read(src_ + "/g"), data);
  EXPECT_EQ(calls.starts, 1);
  EXPECT_EQ(calls.chunks, 5);  // 300000 bytes in 64 KiB steps
  EXPECT_EQ(calls.last_done, data.size());
  struct stat st;
  ASSERT_EQ(stat((src_ + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(Listing(src_), (std::set<std::string>{"f", "g"}));  // no temporary left
}

TEST_F(TeeCopyTest, CancelOrFailureKeepsTheOldTarget) {
  Write(src_ + "/f", std::string(200000, 'n'));
  Write(src_ + "/old", "old");
  Calls calls;
  calls.cancel_at_chunk = 2;
  int error = 0;
  EXPECT_EQ(tee_copy_file((src_ + "/f").c_str(), (src_ + "/old").c_str(), Count, &calls, &error,
                          65536),
            -1);
  EXPECT_EQ(error, ECANCELED);
  EXPECT_EQ(Read(src_ + "/old"), "old");
  // A source that is missing, a directory, or a pipe fails at once.
  mkfifo((src_ + "/pipe").c_str(), 0600);
  for (const char* name : {"missing", "", "pipe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tee_copy_file((src_ + "/" + name).c_str(), (src_ + "/old").c_str(), nullptr,
                            nullptr, &error),
              -1);
    EXPECT_NE(error, 0);
  }
  EXPECT_EQ(Read(src_ + "/old"), "old");
  EXPECT_EQ(Listing(src_), (std::set<std::string>{"f", "old", "pipe"}));
}

TEST_F(TeeCopyTest, ListingAndLinksNeverFollowLinks) {
  Write(src_ + "/file", "12345");
  fs::create_directory(src_ + "/dir");
  fs::create_directory_symlink("/usr", src_ + "/to_usr");
  mkfifo((src_ + "/pipe").c_str(), 0600);
  std::vector<tee_list_entry> entries;
  int error = 0;
  ASSERT_EQ(tee_list_dir(src_.c_str(), &entries, &error), 0);
  std::map<std::string, tee_list_entry> by_name;
  for (auto& e : entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["file"].size, 5u);
  EXPECT_EQ(by_name["dir"].attributes, TEE_ATTR_DIRECTORY);
  EXPECT_EQ(by_name["to_usr"].attributes, TEE_ATTR_SYMLINK);
  EXPECT_EQ(by_name["pipe"].attributes, TEE_ATTR_DEVICE);
  EXPECT_EQ(tee_list_dir((src_ + "/none").c_str(), &entries, &error), -1);
  EXPECT_EQ(error, ENOENT);

  ASSERT_EQ(tee_copy_link((src_ + "/to_usr").c_str(), (src_ + "/copy").c_str(), &error), 0);
  EXPECT_EQ(fs::read_symlink(src_ + "/copy"), "/usr");
  EXPECT_EQ(tee_copy_link((src_ + "/file").c_str(), (src_ + "/copy").c_str(), &error), -1);
  EXPECT_EQ(tee_set_entry_readonly((src_ + "/copy").c_str(), true, &error), -1);
  EXPECT_EQ(tee_remove_entry((src_ + "/copy").c_str(), &error), 0);
  EXPECT_TRUE(fs::is_directory("/usr/include"));
}

TEST_F(TeeCopyTest, MakeDirsWithParents) {
  int error = 0;
  EXPECT_EQ(tee_make_dirs((src_ + "/a/b/c/").c_str(), &error), 0);
  EXPECT_TRUE(fs::is_directory(src_ + "/a/b/c"));
  EXPECT_EQ(tee_make_dirs((src_ + "/a/b").c_str(), &error), 0);  // exists: fine
  Write(src_ + "/file", "f");
  EXPECT_EQ(tee_make_dirs((src_ + "/file/sub").c_str(), &error), -1);
  EXPECT_EQ(tee_make_dirs((src_ + "/file").c_str(), &error), -1);
  EXPECT_EQ(error, EEXIST);
}

TEST(TeeCodepage, ConvertsBothWaysAndMarksWhatItCannot) {
  const struct {
    std::string utf8, gbk;
  } cases[] = {
      {"", ""},
      {"plain ascii/path.txt", "plain ascii/path.txt"},
      {"源目录", "\xD4\xB4\xC4\xBF\xC2\xBC"},
      {"拷贝文件:[a] 失败", "\xBF\xBD\xB1\xB4\xCE\xC4\xBC\xFE:[a] \xCA\xA7\xB0\xDC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tee_utf8_to_gbk(c.utf8), c.gbk) << c.utf8;
    EXPECT_EQ(tee_gbk_to_utf8(c.gbk), c.utf8) << c.utf8;
  }
  // No GBK form (an emoji), an invalid UTF-8 byte, a lone GBK lead byte.
  EXPECT_EQ(tee_utf8_to_gbk("a\xF0\x9F\x98\x80z"), "a?z");
  EXPECT_EQ(tee_utf8_to_gbk("a\xFFz"), "a?z");
  EXPECT_EQ(tee_gbk_to_utf8("ab\xD4"), "ab?");
}

}  // namespace
