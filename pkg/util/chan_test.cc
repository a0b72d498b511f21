/*
 * Tests Chan, a bounded queue, and Select over several receive cases. The tests cover FIFO order
 * with move-only elements, Send blocking on a full queue, giving up on a stop token or a deadline,
 * fair choice among ready channels, timeout and stopped results, and waking on another thread's
 * Send. Sleeps only make blocking observable; no check depends on exact durations. A stress test
 * runs four producers against plain Recv consumers and Select consumers, then checks count and sum
 * to show that every element arrived exactly once.
 */
#include "pkg/util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vornik::util {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Passed to Select wherever no time limit is wanted.
constexpr auto kNoDeadline = SteadyClock::time_point::max();

TEST(ChanTest, FifoTryRecvAndMoveOnlyElements) {
  Chan<std::unique_ptr<int>> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  // On an empty channel, TryRecv returns an empty optional instead of blocking.
  EXPECT_FALSE(ch.TryRecv().has_value());
  for (int i = 0; i < 3; ++i) ch.Send(std::make_unique<int>(i));
  EXPECT_EQ(ch.Len(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto v = ch.TryRecv();
    ASSERT_TRUE(v.has_value());
    // Elements come out in sending order; unique_ptr can't be copied, so each one is moved through
    // the queue.
    EXPECT_EQ(**v, i);
  }
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, SendIntoFullQueueWaitsForReceiver) {
  Chan<int> ch(10);
  for (int i = 0; i < 10; ++i) ch.Send(i);
  std::atomic<bool> sent{false};
  // This eleventh Send on a capacity-10 channel has to block until a Recv frees a slot.
  std::jthread sender([&] {
    ch.Send(10);
    sent = true;
  });
  // Cannot fail spuriously: a wrongly non-blocking Send would only make it
  // more likely to be seen.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  // Recv takes the oldest element, 0, which lets the blocked 10 in behind 1..9.
  EXPECT_EQ(ch.Recv(), 0);
  sender.join();
  EXPECT_TRUE(sent.load());
  // The queue is full again: 1..9 followed by 10.
  EXPECT_EQ(ch.Len(), 10u);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(ch.Recv(), i);
}

TEST(ChanTest, SendAndRecvGiveUpOnStop) {
  Chan<int> full(1);
  full.Send(1);
  std::stop_source stopped;
  stopped.request_stop();
  // The queue is full and stop was already requested, so Send returns false at once.
  EXPECT_FALSE(full.Send(2, stopped.get_token()));

  std::atomic<int> result{-1};
  std::jthread sender([&](std::stop_token st) { result = full.Send(3, st) ? 1 : 0; });
  // Stop may arrive before or during the thread's Send; either way the result is 0 and the queue
  // keeps its single element.
  sender.request_stop();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(full.Len(), 1u);
  EXPECT_EQ(full.TryRecv(), 1);

  // A deadline ends the wait for room; room before it lets the value in.
  std::stop_source never;
  full.Send(8);
  auto soon = std::chrono::steady_clock::now() + 50ms;
  // The queue is still full, so Send waits out the 50ms deadline and then returns false.
  EXPECT_FALSE(full.Send(4, never.get_token(), soon));
  EXPECT_GE(std::chrono::steady_clock::now(), soon);
  EXPECT_EQ(full.TryRecv(), 8);
  EXPECT_EQ(full.Len(), 0u);
  full.Send(5);
  std::jthread drainer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(full.Recv(), 5);
  });
  // The drainer frees room after about 20ms, long before the 30s deadline, so the value gets in.
  EXPECT_TRUE(full.Send(6, never.get_token(), std::chrono::steady_clock::now() + 30s));
  drainer.join();
  EXPECT_EQ(full.TryRecv(), 6);

  Chan<int> empty(1);
  std::optional<int> got = 7;
  // got starts as 7, so the check below shows that Recv overwrote it with an empty optional.
  std::jthread receiver([&](std::stop_token st) { got = empty.Recv(st); });
  receiver.request_stop();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(SelectTest, PicksUniformlyAmongReadyChannels) {
  constexpr int kRounds = 3000;
  // Capacity kRounds lets every Send finish without a receiver; empty never gets an element, so
  // index 2 must never be picked.
  Chan<int> a(kRounds), b(kRounds), empty(1), c(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    a.Send(i);
    b.Send(i);
    c.Send(i);
  }
  int counts[4] = {};
  for (int i = 0; i < kRounds; ++i) {
    std::optional<int> va, vb, ve, vc;
    // Select returns the index of the case that received and fills only that case's optional.
    int idx = Select(kNoDeadline, RecvCase(a, &va), RecvCase(b, &vb), RecvCase(empty, &ve),
                     RecvCase(c, &vc));
    ASSERT_GE(idx, 0);
    ++counts[idx];
    EXPECT_EQ(va.has_value() + vb.has_value() + ve.has_value() + vc.has_value(), 1);
  }
  EXPECT_EQ(counts[2], 0);
  // Expected 1000 each; a fixed order would give 3000/0/0.
  for (int i : {0, 1, 3}) {
    // 700..1300 leaves a wide margin around the expected 1000 for a fair random pick.
    EXPECT_GT(counts[i], 700) << i;
    EXPECT_LT(counts[i], 1300) << i;
  }
}

TEST(SelectTest, DeadlineAndStop) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  std::optional<int> va;
  std::optional<std::string> vb;
  // The deadline has already passed and no case is ready, so Select returns kSelectTimeout without
  // waiting.
  EXPECT_EQ(Select(SteadyClock::now() - 1s, RecvCase(a, &va), RecvCase(b, &vb)), kSelectTimeout);
  EXPECT_EQ(Select(SteadyClock::now() + 20ms, RecvCase(a, &va), RecvCase(b, &vb)), kSelectTimeout);

  std::stop_source stop;
  // The stopper may run before or during Select; both must give kSelectStopped.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(Select(stop.get_token(), kNoDeadline, RecvCase(a, &va), RecvCase(b, &vb)),
            kSelectStopped);
  EXPECT_FALSE(va.has_value());
  EXPECT_FALSE(vb.has_value());

  // A ready element is taken even at an expired deadline or after stop.
  b.Send("x");
  EXPECT_EQ(Select(stop.get_token(), SteadyClock::now() - 1s, RecvCase(a, &va), RecvCase(b, &vb)),
            1);
  EXPECT_EQ(vb, "x");
}

TEST(SelectTest, WakesOnSendFromAnotherThread) {
  Chan<int> a(1), b(1);
  std::optional<int> va, vb;
  std::jthread sender([&] { b.Send(42); });
  EXPECT_EQ(Select(SteadyClock::now() + 60s, RecvCase(a, &va), RecvCase(b, &vb)), 1);
  EXPECT_EQ(vb, 42);
  EXPECT_FALSE(va.has_value());
}

TEST(ChanStressTest, NoElementLostWithManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // 4 * 2000 = 8000 elements.
  constexpr int64_t kTotal = int64_t{kProducers} * kPerProducer;
  Chan<int> first(10), second(10);
  std::atomic<int64_t> received{0}, sum{0};
  std::stop_source done;
  auto account = [&](int v) {
    sum += v;
    // Whichever consumer accounts for the last element requests stop, which releases every
    // consumer still blocked in Recv or Select.
    if (++received == kTotal) done.request_stop();
  };
  std::vector<std::jthread> consumers;
  for (int i = 0; i < 2; ++i) {
    consumers.emplace_back([&, i] {
      // Each iteration adds one Recv consumer on one channel and one Select consumer on both, so
      // the two receive paths compete.
      Chan<int>& mine = i == 0 ? first : second;
      while (auto v = mine.Recv(done.get_token())) account(*v);
    });
    consumers.emplace_back([&] {
      for (;;) {
        std::optional<int> x, y;
        int idx = Select(done.get_token(), kNoDeadline, RecvCase(first, &x), RecvCase(second, &y));
        if (idx == kSelectStopped) return;
        account(idx == 0 ? *x : *y);
      }
    });
  }
  {
    // Even p sends to first, odd p to second; leaving the block destroys the vector, which joins
    // all producers.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) (p % 2 == 0 ? first : second).Send(i);
      });
    }
  }
  consumers.clear();  // joins once everything was received
  EXPECT_EQ(received.load(), kTotal);
  // Each producer sends 1..2000, summing to 2000*2001/2 = 2001000, and four give 8004000; a lost
  // or duplicated element changes the count or the sum.
  EXPECT_EQ(sum.load(), int64_t{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_EQ(first.Len() + second.Len(), 0u);
}

}  // namespace
}  // namespace vornik::util
