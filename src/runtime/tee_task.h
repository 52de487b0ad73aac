// Tasks: threads with a name, a numeric ID and a bounded message queue,
// registered in one process-wide table. Other threads talk to a task only by
// posting messages to its ID. Also the primitives the runtime is built from:
// zero-filled memory, owner-remembering mutexes, counting semaphores, threads.
//
// Every function here is safe to call from any thread. Failures are negative
// return values (-1 unless stated); nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- memory -------------------------------------------------------------
void* tee_get_mem(size_t size);  // zero-filled, or null
void tee_free_mem(void* block);  // ignores null

// ---- mutexes (recursive; remember the owner's task ID) ------------------
constexpr int TEE_MUTEX_FULL = 0;   // created unlocked
constexpr int TEE_MUTEX_EMPTY = 1;  // created locked by the caller
struct tee_mutex;
tee_mutex* tee_mutex_init(int mode);
int tee_mutex_lock(tee_mutex* m);    // 0, -1 for null
int tee_mutex_unlock(tee_mutex* m);  // 0, -1 for null
void tee_mutex_destroy(tee_mutex* m);
uint32_t tee_mutex_owner(const tee_mutex* m);  // owner task ID, 0 when free

// ---- counting semaphores ------------------------------------------------
constexpr uint32_t TEE_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr int TEE_WAIT_TIMEOUT = 258;
struct tee_sem;
tee_sem* tee_sem_create(uint32_t initial);
int tee_sem_give(tee_sem* s);                       // 0, -1 for null
int tee_sem_take(tee_sem* s, uint32_t timeout_ms);  // 0, TEE_WAIT_TIMEOUT or -1
int tee_sem_destroy(tee_sem* s);                    // 0

// ---- plain threads (every thread gets a 16 MiB stack) ---------------------
struct tee_thread;
using tee_thread_fn = void (*)(void* arg);
// Prints the "Thread====..." line on success; null on failure.
tee_thread* TaskCreate(uint32_t stack_size, tee_thread_fn fn, void* arg);
// Detaches from a thread that cannot be stopped safely and frees the record:
// 0 when the thread had already ended, -1 when it was left running.
int TaskKill(tee_thread* thread);
// 0 when the thread ended within timeout_ms (negative: forever) and the
// record was freed, else -1 (the record stays valid).
int TaskJoin(tee_thread* thread, int32_t timeout_ms);
uint32_t tee_thread_id(const tee_thread* thread);  // kernel thread ID, 0 until it runs
uint32_t tee_current_thread_id();                  // kernel thread ID of the caller
int tee_sleep(uint32_t ms);  // 0

// ---- messages ---------------------------------------------------------------
// A task message: this header, then `length` payload bytes. Owned by the
// poster until posted, by the receiver afterwards (the receiver frees it).
struct alignas(8) tee_msg {
  uint32_t code;      // producer-defined (network events put their code here)
  uint32_t type;      // message type
  uint32_t sender;    // set by the send operation
  uint32_t receiver;  // set by the send operation
  uint32_t length;    // payload length
  uint32_t kind;      // producer-defined (socket kind, remote address)
  uint32_t extra;     // producer-defined (remote port, seed length)
  // Called when the message is thrown away unread (its queue was closed or
  // deleted with it inside), so what the payload owns is released too.
  // Null for payloads that own nothing. A receiver never calls it.
  void (*on_drop)(tee_msg* m);
};
inline unsigned char* tee_msg_data(tee_msg* m) { return reinterpret_cast<unsigned char*>(m + 1); }
inline const unsigned char* tee_msg_data(const tee_msg* m) {
  return reinterpret_cast<const unsigned char*>(m + 1);
}

constexpr uint32_t TEE_EVENT_TASK_INIT = 0xFEFA;
constexpr uint32_t TEE_EVENT_TASK_EXIT = 0xFEFB;
constexpr uint32_t TEE_EVENT_TIMER = 0xFAFE;
constexpr uint32_t TEE_NET_SOCKET_MSG = 0x100;
constexpr uint32_t TEE_NET_EVENT_MSG = 0x10A;

tee_msg* tee_msg_alloc(uint32_t payload_length);  // type 0, zero payload; or null
int tee_msg_free(tee_msg* m);                      // 0; ignores null

// ---- message queues -------------------------------------------------------
struct tee_msg_q;
tee_msg_q* tee_create_msg_Q(uint32_t capacity);  // null for capacity 0
int tee_delete_msg_Q(tee_msg_q* q);              // frees queued messages; -1 for null
int tee_msgQsend(tee_msg_q* q, tee_msg* m);         // 0, -2 full, -1 null; never waits
int tee_msgQsend_urgent(tee_msg_q* q, tee_msg* m);  // same, but to the front
int tee_msgQrecv(tee_msg_q* q, tee_msg** out, uint32_t timeout_ms);  // 0, or -1
uint32_t tee_msgQ_used(tee_msg_q* q);
uint32_t tee_msgQ_free_slots(tee_msg_q* q);

// ---- tasks ------------------------------------------------------------------
constexpr uint32_t TEE_FIRST_AUTO_TASK_ID = 0x3000;
using tee_msg_handler = int (*)(tee_msg* msg, void* user);  // TEE_EVENT_TASK_EXIT ends the task
using tee_task_fn = void (*)(void* user);

struct tee_task;  // task record, owned by the task table

int tee_task_lib_init();    // 0; -1 when already initialised
int tee_task_lib_deinit();  // force-deletes every task; 0
int tee_msg_task_create(uint32_t id, const char* name, tee_msg_handler handler, void* user,
                        uint32_t stack_size, uint32_t queue_capacity);  // 0, or -1
uint32_t tee_msg_task_spawn(const char* name, tee_msg_handler handler, void* user,
                            uint32_t stack_size, uint32_t queue_capacity);  // ID, or 0
int tee_thread_task_create(uint32_t id, const char* name, tee_task_fn fn, void* user,
                           uint32_t stack_size, int priority, uint32_t queue_capacity);
uint32_t tee_thread_task_spawn(const char* name, tee_task_fn fn, void* user);  // ID, or 0
// 0; -1 (library not initialised, null message, no such task); -2 queue full.
// On failure the caller still owns and frees the message.
int tee_task_send_msg(tee_msg* m, uint32_t receiver);
int tee_task_recv_msg(uint32_t id, tee_msg** out, uint32_t timeout_ms);  // 0, or -1
bool tee_task_exists(uint32_t id);
uint32_t tee_task_current_id();
// True on a task thread whose task was asked to stop or was deleted by force.
// A thread task that does not read its queue polls this to end in time.
bool tee_task_stop_requested();
int tee_task_stop(uint32_t id);          // 0
int tee_task_force_delete(uint32_t id);  // 0, -1 when no such task
void tee_task_list_dump();
// Set by the timer library so the task list can show its thread.
void tee_task_set_timer_thread(tee_thread* thread);
