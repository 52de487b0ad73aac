// TCompare: listing both trees at once.
//
// Listing is the whole cost of a sync over an unchanged tree: one look at
// every entry of both trees, mostly spent in the kernel. A few threads share
// the directories still to read of both trees, so the work spreads over the
// processors whichever tree is bigger or whichever thread gets less time.
// The helpers only read the file system and fill lists of their own; the
// lists are merged on the caller's thread before anything is compared or
// changed, all of which stays there. A directory's own figures come from its
// listing (cheaper than a look-up by name in its parent).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/tee_copy.h"
#include "runtime/tee_file.h"
#include "runtime/tee_format.h"
#include "sync/dir_compare.h"

namespace {

constexpr int kSource = 0;
constexpr int kDestination = 1;

// The lists one thread gathered for each tree.
struct Gathered {
  std::vector<TCompItem> files[2], dirs[2];
};

// Directories still to read, shared by the listing threads. Any thread may
// call any method.
class DirQueue {
 public:
  void Push(int tree, std::string rel) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({tree, std::move(rel)});
    ready_.notify_one();
  }
  // Takes the next directory; false when every directory is read (or the
  // listing stopped). `finished` marks the caller's previous one as done.
  bool Next(bool finished, int* tree, std::string* rel) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished && --busy_ == 0 && jobs_.empty()) ready_.notify_all();
    ready_.wait(lock, [&] { return stop_ || !jobs_.empty() || busy_ == 0; });
    if (stop_ || jobs_.empty()) return false;
    *tree = jobs_.back().tree;
    *rel = std::move(jobs_.back().rel);
    jobs_.pop_back();
    ++busy_;
    return true;
  }
  // Ends the listing early; keeps the first failure of each tree.
  void Fail(int tree, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_[tree].empty()) error_[tree] = std::move(text);
    stop_ = true;
    ready_.notify_all();
  }
  void Fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exception_) exception_ = e;
    stop_ = true;
    ready_.notify_all();
  }
  // After every thread is done.
  const std::string& error(int tree) const { return error_[tree]; }
  std::exception_ptr exception() const { return exception_; }

 private:
  struct Job {
    int tree;
    std::string rel;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Job> jobs_;  // a stack: depth first keeps it short
  int busy_ = 0;           // directories being read
  bool stop_ = false;
  std::string error_[2];
  std::exception_ptr exception_;
};

void AddItem(const tee_list_entry& e, std::string path, std::vector<TCompItem>* list) {
  TCompItem& item = list->emplace_back();
  item.path = std::move(path);
  item.size = e.size;
  item.last_write = e.last_write_time;
  item.last_access = e.last_access_time;
  item.creation = e.creation_time;
  item.attributes = e.attributes;
}

// How many threads list: the processors there are, at least two (one per
// tree, as reading a directory is also waiting for the disk) and at most
// four (enough to keep a disk busy; more would only crowd the machine).
unsigned ListingThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace

bool TCompare::ListTrees(std::string* text) {
  const std::string* roots[2] = {&m_strSrcRoot, &m_strDstRoot};
  tee_dir_t root_dirs[2] = {TEE_NO_DIR, TEE_NO_DIR};
  struct CloseRoots {
    tee_dir_t* dirs;
    ~CloseRoots() {
      tee_dir_close(dirs[0]);
      tee_dir_close(dirs[1]);
    }
  } close_roots{root_dirs};
  for (int tree : {kSource, kDestination}) {
    int error = 0;
    root_dirs[tree] = tee_dir_open(roots[tree]->c_str(), &error);
    if (root_dirs[tree] == TEE_NO_DIR) {
      *text = tee_format("FindNextFile[%s]失败,错误码:[%d]", roots[tree]->c_str(), error);
      return false;
    }
  }

  DirQueue queue;
  queue.Push(kSource, std::string());
  queue.Push(kDestination, std::string());
  auto work = [&](Gathered* out) {
    try {
      std::vector<tee_list_entry> entries;
      tee_list_entry self;
      int tree = 0;
      std::string rel;
      for (bool finished = false; queue.Next(finished, &tree, &rel); finished = true) {
        entries.clear();
        int error = 0;
        if (tee_list_dir_at(root_dirs[tree], rel.empty() ? "." : rel.c_str(), &entries, &error,
                            &self) != 0) {
          if (error == ENOENT && !rel.empty()) continue;  // removed while we looked
          const std::string dir = rel.empty() ? *roots[tree] : *roots[tree] + rel + "/";
          queue.Fail(tree, tee_format("FindNextFile[%s]失败,错误码:[%d]", dir.c_str(), error));
          return;
        }
        // A directory's own item comes from its listing; its parent's
        // listing only named it.
        if (!rel.empty()) AddItem(self, rel, &out->dirs[tree]);
        for (tee_list_entry& e : entries) {
          if (e.attributes & TEE_ATTR_DIRECTORY) {
            queue.Push(tree, rel.empty() ? std::move(e.name) : rel + "/" + e.name);
            continue;
          }
          // Pipes, sockets and device nodes in the source are not copied
          // (opening a pipe would block); the destination's are files.
          if (tree == kSource && (e.attributes & TEE_ATTR_DEVICE)) continue;
          if (rel.empty()) {
            AddItem(e, std::move(e.name), &out->files[tree]);
          } else {
            std::string path;
            path.reserve(rel.size() + 1 + e.name.size());
            path.append(rel).append(1, '/').append(e.name);
            AddItem(e, std::move(path), &out->files[tree]);
          }
        }
      }
    } catch (...) {
      queue.Fail(std::current_exception());
    }
  };

  const unsigned threads = ListingThreads();
  std::vector<Gathered> gathered(threads);
  std::vector<std::future<void>> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.push_back(std::async(std::launch::async, work, &gathered[i]));
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer do the work
    }
  }
  work(&gathered[0]);
  for (auto& h : helpers) h.get();
  if (queue.exception()) std::rethrow_exception(queue.exception());
  for (int tree : {kSource, kDestination}) {
    if (!queue.error(tree).empty()) {
      *text = queue.error(tree);
      return false;
    }
  }

  // Merged; directories sorted by path, which puts every directory before
  // its contents (files are matched by a hash join and need no order).
  std::vector<TCompItem>* lists[2][2] = {{&m_srcFiles, &m_srcDirs}, {&m_dstFiles, &m_dstDirs}};
  for (int tree : {kSource, kDestination}) {
    for (int kind : {0, 1}) {
      // The biggest part becomes the list; the others are appended to it.
      std::vector<TCompItem>& list = *lists[tree][kind];
      auto part = [&](Gathered& g) -> std::vector<TCompItem>& {
        return (kind ? g.dirs : g.files)[tree];
      };
      Gathered* biggest = &gathered[0];
      size_t n = 0;
      for (Gathered& g : gathered) {
        n += part(g).size();
        if (part(g).size() > part(*biggest).size()) biggest = &g;
      }
      list = std::move(part(*biggest));
      list.reserve(n);
      for (Gathered& g : gathered)
        if (&g != biggest)
          for (TCompItem& item : part(g)) list.push_back(std::move(item));
    }
  }
  for (std::vector<TCompItem>* dirs : {&m_srcDirs, &m_dstDirs})
    std::sort(dirs->begin(), dirs->end(),
              [](const TCompItem& a, const TCompItem& b) { return a.path < b.path; });
  return true;
}
