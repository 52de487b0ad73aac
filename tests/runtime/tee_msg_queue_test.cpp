/*
 * Tests the message queue, its messages, the counting semaphore and the zero-filled memory
 * helpers. A message is allocated by the sender, handed over by a successful send and owned by
 * whoever receives it, while a refused send leaves it with the sender. The tests cover a bounded
 * capacity that refuses instead of blocking, urgent messages jumping the line, receive timeouts,
 * wakeups across threads, many concurrent senders and the on_drop hook for messages thrown away
 * unread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/tee_msg_queue_close.h"
#include "runtime/tee_task.h"

namespace {

// A four-byte payload is allocated but only the code field is used, to tell messages apart.
tee_msg* Msg(uint32_t code) {
  tee_msg* m = tee_msg_alloc(sizeof(uint32_t));
  m->code = code;
  return m;
}

// Receives one message and returns its code (freeing it), or -1.
int64_t RecvCode(tee_msg_q* q, uint32_t timeout_ms) {
  tee_msg* m = nullptr;
  // Any nonzero status, whether timeout or error, maps to -1, which cannot clash with a real code
  // because codes are unsigned 32-bit values widened to 64 bits.
  if (tee_msgQrecv(q, &m, timeout_ms) != 0) return -1;
  int64_t code = m->code;
  tee_msg_free(m);
  return code;
}

TEST(TeeMsg, AllocZeroFillsAndSetsLength) {
  tee_msg* m = tee_msg_alloc(64);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 64u);
  EXPECT_EQ(m->type, 0u);
  EXPECT_EQ(m->code, 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(tee_msg_data(m)[i], 0) << i;
  EXPECT_EQ(tee_msg_free(m), 0);
  EXPECT_EQ(tee_msg_free(nullptr), 0);
}

TEST(TeeMsgQueue, FullQueueRefusesWithoutWaitingAndRecoversAfterReceive) {
  tee_msg_q* q = tee_create_msg_Q(2);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(tee_msgQsend(q, Msg(1)), 0);
  EXPECT_EQ(tee_msgQsend(q, Msg(2)), 0);
  tee_msg* third = Msg(3);
  // With both slots taken, normal and urgent sends alike return -2 at once instead of waiting for
  // room.
  EXPECT_EQ(tee_msgQsend(q, third), -2);
  EXPECT_EQ(tee_msgQsend_urgent(q, third), -2);
  EXPECT_EQ(tee_msgQ_used(q), 2u);
  EXPECT_EQ(tee_msgQ_free_slots(q), 0u);
  EXPECT_EQ(RecvCode(q, 0), 1);
  EXPECT_EQ(tee_msgQsend(q, third), 0);  // the refused message is still the sender's
  EXPECT_EQ(RecvCode(q, 0), 2);
  EXPECT_EQ(RecvCode(q, 0), 3);
  EXPECT_EQ(tee_msgQ_free_slots(q), 2u);
  EXPECT_EQ(tee_delete_msg_Q(q), 0);
}

TEST(TeeMsgQueue, UrgentMessageGoesBeforeEarlierOnes) {
  tee_msg_q* q = tee_create_msg_Q(8);
  ASSERT_EQ(tee_msgQsend(q, Msg(1)), 0);
  ASSERT_EQ(tee_msgQsend(q, Msg(2)), 0);
  ASSERT_EQ(tee_msgQsend_urgent(q, Msg(3)), 0);
  ASSERT_EQ(tee_msgQsend_urgent(q, Msg(4)), 0);
  std::vector<int64_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(RecvCode(q, 0));
  // Each urgent message goes to the very front, so a later urgent one overtakes an earlier one: 4,
  // then 3, then 1 and 2 in their send order.
  EXPECT_EQ(got, (std::vector<int64_t>{4, 3, 1, 2}));
  tee_delete_msg_Q(q);
}

TEST(TeeMsgQueue, ZeroTimeoutOnEmptyQueueReturnsAtOnceAndTimeoutWaits) {
  tee_msg_q* q = tee_create_msg_Q(4);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvCode(q, 0), -1);
  // The two-second bound only checks that a zero timeout does not block.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(RecvCode(q, 50), -1);
  // 45 rather than 50 ms leaves slack for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  tee_delete_msg_Q(q);
}

TEST(TeeMsgQueue, BlockedReceiverWakesOnSend) {
  tee_msg_q* q = tee_create_msg_Q(4);
  std::atomic<int64_t> got{-2};
  // got starts at -2 so a receiver that never finished is told apart from one that failed with -1.
  std::thread receiver([&] { got = RecvCode(q, TEE_WAIT_FOREVER); });
  // The pause lets the receiver block inside tee_msgQrecv before the message arrives, so the
  // wakeup path is what gets tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(tee_msgQsend(q, Msg(77)), 0);
  receiver.join();
  EXPECT_EQ(got.load(), 77);
  tee_delete_msg_Q(q);
}

TEST(TeeMsgQueue, RefusesBadArguments) {
  EXPECT_EQ(tee_create_msg_Q(0), nullptr);
  tee_msg* m = Msg(1);
  tee_msg* out = nullptr;
  EXPECT_EQ(tee_msgQsend(nullptr, m), -1);
  EXPECT_EQ(tee_msgQsend_urgent(nullptr, m), -1);
  EXPECT_EQ(tee_msgQrecv(nullptr, &out, 0), -1);
  EXPECT_EQ(tee_delete_msg_Q(nullptr), -1);
  tee_msg_q* q = tee_create_msg_Q(1);
  EXPECT_EQ(tee_msgQsend(q, nullptr), -1);
  tee_delete_msg_Q(q);
  // The refused sends left m with the caller, so it is freed here.
  tee_msg_free(m);
}

TEST(TeeMsgQueue, DeleteFreesQueuedMessages) {
  // Leaks would be reported by the leak checker at exit.
  tee_msg_q* q = tee_create_msg_Q(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tee_msgQsend(q, tee_msg_alloc(1000)), 0);
  EXPECT_EQ(tee_delete_msg_Q(q), 0);
}

TEST(TeeMsgQueue, ConcurrentSendersLoseNothing) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  // Capacity 64 against 80000 messages keeps the queue full most of the time, so senders spin on
  // -2 and yield until the receiver frees a slot.
  tee_msg_q* q = tee_create_msg_Q(64);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([q, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // Each code packs sender and sequence: sender 2, message 5003 is 2*20000+5003 = 45003,
        // which the receive loop splits back by division and remainder.
        tee_msg* m = Msg(static_cast<uint32_t>(s * kPerSender + i));
        while (tee_msgQsend(q, m) == -2) std::this_thread::yield();
      }
    });
  }
  std::vector<int> seen(kSenders * kPerSender, 0);
  std::vector<int> last(kSenders, -1);
  bool in_order = true;
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    // A 30 s timeout stops a lost message from hanging the test while leaving room for slow
    // machines.
    int64_t code = RecvCode(q, 30000);
    ASSERT_GE(code, 0) << "lost after " << n;
    ++seen[code];
    int s = static_cast<int>(code / kPerSender), i = static_cast<int>(code % kPerSender);
    // A sequence number not above the last one seen from the same sender means that sender's
    // messages were reordered.
    if (i <= last[s]) in_order = false;
    last[s] = i;
  }
  for (auto& t : senders) t.join();
  for (int count : seen) ASSERT_EQ(count, 1);
  EXPECT_TRUE(in_order) << "messages of one sender must keep their order";
  EXPECT_EQ(RecvCode(q, 0), -1);
  tee_delete_msg_Q(q);
}

TEST(TeeSemaphore, CountNeverPassesItsMaximum) {
  tee_sem* s = tee_sem_create(2);
  ASSERT_NE(s, nullptr);
  // The count starts at its maximum, so the first give is refused.
  EXPECT_EQ(tee_sem_give(s), -1);  // already at its maximum of 2
  EXPECT_EQ(tee_sem_take(s, 0), 0);
  EXPECT_EQ(tee_sem_take(s, 0), 0);
  EXPECT_EQ(tee_sem_take(s, 0), TEE_WAIT_TIMEOUT);
  EXPECT_EQ(tee_sem_take(s, 30), TEE_WAIT_TIMEOUT);
  EXPECT_EQ(tee_sem_give(s), 0);
  EXPECT_EQ(tee_sem_give(s), 0);
  EXPECT_EQ(tee_sem_give(s), -1);
  EXPECT_EQ(tee_sem_destroy(s), 0);

  // A maximum of 0 starts the count at zero and accepts at least 1000 gives, which exactly 1000
  // takes then use up.
  tee_sem* unlimited = tee_sem_create(0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tee_sem_give(unlimited), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tee_sem_take(unlimited, 0), 0);
  EXPECT_EQ(tee_sem_take(unlimited, 0), TEE_WAIT_TIMEOUT);
  tee_sem_destroy(unlimited);

  EXPECT_EQ(tee_sem_give(nullptr), -1);
  EXPECT_EQ(tee_sem_take(nullptr, 0), -1);
  // Destroying null reports success, unlike give and take on null.
  EXPECT_EQ(tee_sem_destroy(nullptr), 0);
}

TEST(TeeSemaphore, WaiterWakesOnGive) {
  tee_sem* s = tee_sem_create(0);
  std::atomic<int> rc{-5};
  std::thread waiter([&] { rc = tee_sem_take(s, TEE_WAIT_FOREVER); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tee_sem_give(s), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  tee_sem_destroy(s);
}

TEST(TeeMemory, ZeroFilledAndNullSafe) {
  auto* p = static_cast<unsigned char*>(tee_get_mem(256));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(p[i], 0);
  tee_free_mem(p);
  tee_free_mem(nullptr);
}

}  // namespace

namespace {

std::atomic<int> g_dropped{0};
// Counts on_drop calls; it is reset at the start of each round of the test below.
void CountDrop(tee_msg*) { g_dropped.fetch_add(1); }

}  // namespace

// A message's payload may own things (a packet, a buffer); when the message
// is thrown away unread, its on_drop releases them. A received message is
// the receiver's, and closing the queue later never drops it again.
TEST(TeeMsgQueue, MessagesThrownAwayUnreadAreDroppedOnce) {
  for (bool close_first : {false, true}) {
    g_dropped.store(0);
    tee_msg_q* q = tee_create_msg_Q(4);
    ASSERT_NE(q, nullptr);
    tee_msg* taken = tee_msg_alloc(0);
    taken->on_drop = &CountDrop;
    ASSERT_EQ(tee_msgQsend(q, taken), 0);
    for (int i = 0; i < 2; ++i) {
      tee_msg* m = tee_msg_alloc(0);
      m->on_drop = &CountDrop;
      ASSERT_EQ(tee_msgQsend(q, m), 0);
    }
    tee_msg* plain = tee_msg_alloc(0);
    ASSERT_EQ(tee_msgQsend(q, plain), 0);

    tee_msg* got = nullptr;
    ASSERT_EQ(tee_msgQrecv(q, &got, 0), 0);
    ASSERT_EQ(got, taken);
    // The received message is freed by its receiver and is not counted, plain has no hook, so only
    // the two unread messages with on_drop make up the expected 2.
    tee_msg_free(got);
    if (close_first) tee_msgQ_close(q);
    tee_delete_msg_Q(q);
    EXPECT_EQ(g_dropped.load(), 2) << (close_first ? "closed, then deleted" : "deleted");
  }
}
