// Memory blocks, task messages and bounded message queues.
//
// A queue is a fixed array of slots allocated once: sending and receiving
// never allocate, and a full queue refuses at once (-2) instead of blocking,
// so the network thread never stalls on a slow task. The items semaphore
// counts queued messages exactly: a sender gives after linking its slot and a
// receiver takes before unlinking one, so a successful take always finds a
// message (unless the queue was closed).
#include <cstdlib>
#include <mutex>
#include <new>

#include "runtime/tee_list.h"
#include "runtime/tee_msg_queue_close.h"
#include "runtime/tee_task.h"

void* tee_get_mem(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

void tee_free_mem(void* block) { std::free(block); }

tee_msg* tee_msg_alloc(uint32_t payload_length) {
  auto* m = static_cast<tee_msg*>(tee_get_mem(sizeof(tee_msg) + size_t{payload_length}));
  if (m) m->length = payload_length;
  return m;
}

int tee_msg_free(tee_msg* m) {
  tee_free_mem(m);
  return 0;
}

namespace {
struct Slot {
  tee_list_node link;  // first, so a list node is its slot
  tee_msg* msg;
};
}  // namespace

// Any thread may send or receive; several receivers may share a queue.
struct tee_msg_q {
  std::mutex lock;  // guards both lists and `closed`
  tee_sem* items = nullptr;
  uint32_t capacity = 0;
  bool closed = false;
  tee_list used{};  // queued slots, oldest first
  tee_list free{};  // empty slots
  Slot* slots = nullptr;
};

tee_msg_q* tee_create_msg_Q(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  auto* q = new (std::nothrow) tee_msg_q;
  if (!q) return nullptr;
  q->slots = new (std::nothrow) Slot[capacity];
  q->items = tee_sem_create(0);
  if (!q->slots || !q->items) {
    delete[] q->slots;
    tee_sem_destroy(q->items);
    delete q;
    return nullptr;
  }
  q->capacity = capacity;
  tee_list_init(&q->used);
  tee_list_init(&q->free);
  for (uint32_t i = 0; i < capacity; ++i) {
    q->slots[i].msg = nullptr;
    tee_list_append(&q->free, &q->slots[i].link);
  }
  return q;
}

namespace {

// Frees the queued messages; caller holds q->lock.
void DrainLocked(tee_msg_q* q) {
  while (tee_list_node* n = tee_list_take_first(&q->used)) {
    auto* slot = reinterpret_cast<Slot*>(n);
    if (slot->msg->on_drop) slot->msg->on_drop(slot->msg);
    tee_msg_free(slot->msg);
    slot->msg = nullptr;
    tee_list_append(&q->free, n);
  }
}

int Send(tee_msg_q* q, tee_msg* m, bool urgent) {
  if (!q || !m) return -1;
  {
    std::lock_guard<std::mutex> g(q->lock);
    if (q->closed) return -1;
    tee_list_node* n = tee_list_take_first(&q->free);
    if (!n) return -2;  // full: the sender keeps the message
    reinterpret_cast<Slot*>(n)->msg = m;
    if (urgent) {
      tee_list_insert_after(&q->used, nullptr, n);
    } else {
      tee_list_append(&q->used, n);
    }
  }
  tee_sem_give(q->items);
  return 0;
}

}  // namespace

void tee_msgQ_close(tee_msg_q* q) {
  if (!q) return;
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->closed = true;
    DrainLocked(q);
  }
  tee_sem_give(q->items);  // each woken receiver passes the wake-up on
}

int tee_delete_msg_Q(tee_msg_q* q) {
  if (!q) return -1;
  {
    std::lock_guard<std::mutex> g(q->lock);
    DrainLocked(q);
  }
  tee_sem_destroy(q->items);
  delete[] q->slots;
  delete q;
  return 0;
}

int tee_msgQsend(tee_msg_q* q, tee_msg* m) { return Send(q, m, false); }

int tee_msgQsend_urgent(tee_msg_q* q, tee_msg* m) { return Send(q, m, true); }

int tee_msgQrecv(tee_msg_q* q, tee_msg** out, uint32_t timeout_ms) {
  if (!q || !out) return -1;
  *out = nullptr;
  if (tee_sem_take(q->items, timeout_ms) != 0) return -1;
  std::unique_lock<std::mutex> g(q->lock);
  tee_list_node* n = q->closed ? nullptr : tee_list_take_first(&q->used);
  if (!n) {
    g.unlock();
    tee_sem_give(q->items);  // closed: wake the next receiver too
    return -1;
  }
  auto* slot = reinterpret_cast<Slot*>(n);
  *out = slot->msg;
  slot->msg = nullptr;
  tee_list_append(&q->free, n);
  return 0;
}

uint32_t tee_msgQ_used(tee_msg_q* q) {
  if (!q) return 0;
  std::lock_guard<std::mutex> g(q->lock);
  return static_cast<uint32_t>(q->used.count);
}

uint32_t tee_msgQ_free_slots(tee_msg_q* q) {
  if (!q) return 0;
  std::lock_guard<std::mutex> g(q->lock);
  return static_cast<uint32_t>(q->free.count);
}
