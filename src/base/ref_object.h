// CRefObject: the base of objects shared between threads (sockets, seed
// descriptions, task records). The count starts at 1; AddRef and Release are
// atomic, and the Release that takes the count to 0 (or below) destroys the
// object through Destroy(), which by default deletes it.
//
// Thread safety: AddRef, Release and RefCount may be called from any thread.
// Objects must be created with new unless Release is never called on them.
#pragma once

#include <atomic>
#include <cstdint>

class CRefObject {
 public:
  CRefObject() = default;
  virtual ~CRefObject() = default;
  CRefObject(const CRefObject&) = delete;
  CRefObject& operator=(const CRefObject&) = delete;

  // Returns the new count.
  int32_t AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Returns the new count; at 0 or less the object is gone afterwards.
  virtual int32_t Release() {
    // acq_rel: every write made through other references happens before
    // the destruction run by the last releaser.
    int32_t left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left <= 0) Destroy();
    return left;
  }

  int32_t RefCount() const { return m_nRef.load(std::memory_order_acquire); }

 protected:
  // Called once by the last Release. Derived classes that live in a pool or
  // need an orderly shutdown override it.
  virtual void Destroy() { delete this; }

 private:
  std::atomic<int32_t> m_nRef{1};
};
