// The copy and tree wrappers under the directory sync: whole-or-nothing
// copies, links kept as links, and the GBK texts.
#include "runtime/tee_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "runtime/posix/tee_dir_below_posix.h"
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

// Permission bits come across whatever the umask takes away; set-id bits
// never do.
TEST_F(TeeCopyTest, PermissionBitsDespiteTheUmask) {
  const struct {
    mode_t src, want;
  } cases[] = {{0751, 0751}, {0444, 0444}, {0600, 0600}, {04755, 0755}, {01777, 01777}};
  const mode_t old_mask = umask(077);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string from = src_ + "/m" + std::to_string(n);
    const std::string to = src_ + "/c" + std::to_string(n++);
    Write(from, "mode");
    ASSERT_EQ(chmod(from.c_str(), c.src), 0);
    int error = 0;
    ASSERT_EQ(tee_copy_file(from.c_str(), to.c_str(), nullptr, nullptr, &error), 0) << error;
    struct stat st;
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(Read(to), "mode");
  }
  umask(old_mask);
}

// The copy takes as much as the source held when it was opened: a source
// that shrinks meanwhile ends the copy early, one that grows is copied at its
// old length (its newer time makes the next sync copy it again).
struct Reshape {
  std::string path;
  bool grow;
  off_t keep;  // when shrinking
};

int ReshapeAtStart(uint64_t, uint64_t, int reason, void* user) {
  auto* r = static_cast<Reshape*>(user);
  if (reason == TEE_COPY_STREAM_START) {
    if (r->grow) {
      std::ofstream(r->path, std::ios::binary | std::ios::app) << std::string(5000, 'g');
    } else {
      EXPECT_EQ(truncate(r->path.c_str(), r->keep), 0);
    }
  }
  return TEE_COPY_CONTINUE;
}

TEST_F(TeeCopyTest, CopiesWhatTheSourceHeldWhenOpened) {
  std::string data(300000, 'x');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
  const Reshape cases[] = {{src_ + "/grow", true, 0},
                           {src_ + "/shrink", false, 1000},
                           {src_ + "/emptied", false, 0}};
  for (Reshape r : cases) {
    SCOPED_TRACE(r.path);
    Write(r.path, data);
    int error = 0;
    ASSERT_EQ(tee_copy_file(r.path.c_str(), (r.path + ".copy").c_str(), ReshapeAtStart, &r,
                            &error, 65536),
              0)
        << error;
    EXPECT_EQ(Read(r.path + ".copy"), r.grow ? data : data.substr(0, r.keep));
  }
}

// An empty file still gets one progress call; a cancel before or during the
// copy of a new file leaves nothing under the name nor any temporary.
TEST_F(TeeCopyTest, EmptyFilesReportOnceAndCancelledNewFilesLeaveNothing) {
  Write(src_ + "/empty", "");
  Calls calls;
  int error = 0;
  ASSERT_EQ(tee_copy_file((src_ + "/empty").c_str(), (dst_ + "x").c_str(), Count, &calls, &error),
            0);
  EXPECT_EQ(calls.starts, 1);
  EXPECT_EQ(calls.chunks, 1);
  EXPECT_EQ(calls.last_done, 0u);
  EXPECT_TRUE(fs::is_regular_file(dst_ + "x"));
  EXPECT_EQ(fs::file_size(dst_ + "x"), 0u);

  Write(src_ + "/big", std::string(300000, 'b'));
  for (int cancel_at : {1, 3}) {
    SCOPED_TRACE(cancel_at);
    fs::create_directories(dst_);
    Calls c;
    c.cancel_at_chunk = cancel_at;
    EXPECT_EQ(tee_copy_file((src_ + "/big").c_str(), (dst_ + "/new").c_str(), Count, &c, &error,
                            65536),
              -1);
    EXPECT_EQ(error, ECANCELED);
    EXPECT_TRUE(Listing(dst_).empty());
  }
}

// Copies named below open directories, with the directory part in the name
// too; links are recreated the same way. A listing below an open directory
// does not follow a link at the name it is given.
TEST_F(TeeCopyTest, CopiesRelativeToOpenDirectories) {
  Write(src_ + "/a/b/f.txt", "relative");
  fs::create_symlink("f.txt", src_ + "/a/b/lnk");
  fs::create_directories(dst_ + "/x/y");
  fs::create_directory_symlink(src_ + "/a", src_ + "/to_a");
  int error = 0;
  const tee_dir_t from = tee_dir_open(src_.c_str(), &error);
  const tee_dir_t to = tee_dir_open_at(TEE_DIR_CWD, (dst_ + "/x").c_str(), &error);
  ASSERT_NE(from, TEE_NO_DIR);
  ASSERT_NE(to, TEE_NO_DIR);
  EXPECT_EQ(tee_copy_file_at(from, "a/b/f.txt", to, "y/f.txt", nullptr, nullptr, &error), 0);
  EXPECT_EQ(tee_copy_link_at(from, "a/b/lnk", to, "y/lnk", &error), 0);
  EXPECT_EQ(Read(dst_ + "/x/y/f.txt"), "relative");
  EXPECT_EQ(fs::read_symlink(dst_ + "/x/y/lnk"), "f.txt");
  // Missing source, missing target directory, empty names.
  for (const auto& [s, d] : {std::pair<const char*, const char*>{"a/none", "y/n"},
                             {"a/b/f.txt", "none/f.txt"},
                             {"", "y/e"},
                             {"a/b/f.txt", ""}}) {
    SCOPED_TRACE(std::string(s) + " -> " + d);
    EXPECT_EQ(tee_copy_file_at(from, s, to, d, nullptr, nullptr, &error), -1);
    EXPECT_NE(error, 0);
  }
  EXPECT_EQ(Listing(dst_ + "/x"), (std::set<std::string>{"y/", "y/f.txt", "y/lnk"}));

  std::vector<tee_list_entry> entries;
  EXPECT_EQ(tee_list_dir_at(from, "a/b", &entries, &error), 0);
  EXPECT_EQ(entries.size(), 2u);
  entries.clear();
  // With the listed directory's own entry: its times, and subdirectories
  // named only.
  SetTime(src_ + "/a", 1400000000);
  tee_list_entry self;
  self.name = "stale";
  ASSERT_EQ(tee_list_dir_at(from, "a", &entries, &error, &self), 0);
  EXPECT_EQ(self.name, "");
  EXPECT_EQ(self.attributes, TEE_ATTR_DIRECTORY);
  EXPECT_EQ(self.last_write_time, tee_filetime_from_unix_ns(1400000000ll * 1000000000));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "b");
  EXPECT_EQ(entries[0].attributes, TEE_ATTR_DIRECTORY);
  EXPECT_EQ(entries[0].last_write_time, 0u);
  entries.clear();
  EXPECT_EQ(tee_list_dir_at(from, "to_a", &entries, &error), -1);
  EXPECT_TRUE(entries.empty());
  // A whole path given to tee_list_dir may end in a link (a root that is one).
  EXPECT_EQ(tee_list_dir((src_ + "/to_a").c_str(), &entries, &error), 0);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(tee_dir_open_at(from, "a/none", &error), TEE_NO_DIR);
  EXPECT_EQ(error, ENOENT);
  tee_dir_close(from);
  tee_dir_close(to);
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

// Opening a directory inside a tree: plain directories open, anything that
// would follow a link or leave the base fails. Both ways of opening (openat2
// and the name-by-name walk of kernels without it) behave alike.
TEST_F(TeeCopyTest, OpenBelowNeverFollowsLinksNorLeavesTheBase) {
  fs::create_directories(src_ + "/a/b");
  Write(src_ + "/file", "f");
  fs::create_directory_symlink("a", src_ + "/link_dir");
  fs::create_directory_symlink(base_, src_ + "/a/up");
  struct Case {
    const char* rel;
    const char* opens;  // the directory it must open, relative to src_; null: fails
  } cases[] = {
      {"a", "a"},           {"a/b", "a/b"},       {"a/b/", "a/b"},
      {"a//b", "a/b"},      {"link_dir", nullptr}, {"link_dir/b", nullptr},
      {"a/up", nullptr},    {"a/up/src", nullptr}, {"file", nullptr},
      {"..", nullptr},      {"../src", nullptr},   {"/usr", nullptr},
      {"missing", nullptr}, {"", nullptr},
  };
  using Opener = tee_dir_t (*)(tee_dir_t, const char*, int*);
  const std::pair<const char*, Opener> openers[] = {
      {"openat2", &tee_dir_open_below}, {"by name", &tee_dir_open_below_by_components}};
  int error = 0;
  const tee_dir_t base = tee_dir_open(src_.c_str(), &error);
  ASSERT_NE(base, TEE_NO_DIR);
  for (const auto& [how, open_below] : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(how) + " \"" + c.rel + "\"");
      error = 0;
      const tee_dir_t dir = open_below(base, c.rel, &error);
      if (!c.opens) {
        EXPECT_EQ(dir, TEE_NO_DIR);
        EXPECT_NE(error, 0);
        continue;
      }
      ASSERT_NE(dir, TEE_NO_DIR) << error;
      struct stat opened, expected;
      ASSERT_EQ(fstat(dir, &opened), 0);
      ASSERT_EQ(stat((src_ + "/" + c.opens).c_str(), &expected), 0);
      EXPECT_EQ(opened.st_ino, expected.st_ino);
      tee_dir_close(dir);
    }
  }
  tee_dir_close(base);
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
  // A link to a directory is not one.
  fs::create_directory_symlink(src_ + "/a", src_ + "/link");
  EXPECT_EQ(tee_make_dirs((src_ + "/link").c_str(), &error), -1);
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
