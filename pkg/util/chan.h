// Bounded queues with a select over several of them.
//
// Chan<T> is a FIFO of fixed capacity shared by any number of senders and
// receivers. Elements move in and out: the receiver owns what it takes.
// Every blocking call either waits indefinitely or takes a stop_token.
//
// Select waits on several channels plus a deadline (and optionally a
// stop_token) and receives from one ready channel, picked uniformly at random
// among the ready ones. It sleeps on one condition variable registered with
// each channel; no polling.
//
//   std::optional<Batch> batch;
//   std::optional<Result> result;
//   switch (Select(stop, deadline, RecvCase(batches, &batch), RecvCase(results, &result))) {
//     case 0: ...; case 1: ...; case kSelectTimeout: ...; case kSelectStopped: ...
//   }
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornik::util {

inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectStopped = -2;

template <class T>
class RecvCase;

namespace chan_internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// The wake-up flag of one Select call, registered on every channel it waits
// on. Channels call Notify while holding their own mutex, so once a Select has
// detached from a channel (under that mutex) the channel no longer touches it.
class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_one();
  }

  // Returns after a Notify (clearing it), at the deadline or on stop.
  void Wait(SteadyTime deadline, const std::stop_token* stop) {
    std::unique_lock lock(mu_);
    auto notified = [this] { return ready_; };
    const bool forever = deadline == SteadyTime::max();
    if (stop != nullptr) {
      if (forever) {
        cv_.wait(lock, *stop, notified);
      } else {
        cv_.wait_until(lock, *stop, deadline, notified);
      }
    } else if (forever) {
      cv_.wait(lock, notified);
    } else {
      cv_.wait_until(lock, deadline, notified);
    }
    ready_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ = false;  // guarded by mu_
};

class CaseBase {
 public:
  virtual bool TryRecv() = 0;
  virtual void Attach(Waiter* w) = 0;
  virtual void Detach(Waiter* w) = 0;

 protected:
  ~CaseBase() = default;
};

inline uint64_t NextRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

inline int SelectImpl(std::span<CaseBase* const> cases, const std::stop_token* stop,
                      SteadyTime deadline) {
  constexpr size_t kMaxCases = 16;
  assert(cases.size() <= kMaxCases);
  std::array<uint8_t, kMaxCases> order;
  const size_t n = cases.size();
  // Tries the cases in a fresh random order: the first ready one in a uniform
  // permutation is uniform among the ready ones.
  auto try_all = [&]() -> int {
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint8_t>(i);
    for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[NextRandom() % i]);
    for (size_t i = 0; i < n; ++i) {
      if (cases[order[i]]->TryRecv()) return order[i];
    }
    return -1;
  };
  if (int i = try_all(); i >= 0) return i;

  Waiter waiter;
  for (CaseBase* c : cases) c->Attach(&waiter);
  int result;
  for (;;) {
    // Attached before this check, so a send after it is never missed.
    if ((result = try_all()) >= 0) break;
    if (stop != nullptr && stop->stop_requested()) {
      result = kSelectStopped;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = kSelectTimeout;
      break;
    }
    waiter.Wait(deadline, stop);
  }
  for (CaseBase* c : cases) c->Detach(&waiter);
  return result;
}

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  // `capacity` must be at least 1.
  explicit Chan(size_t capacity) : cap_(capacity) { assert(capacity >= 1); }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Appends `value`, waiting while the queue is full.
  void Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return q_.size() < cap_; });
    PushLocked(std::move(value));
  }

  // As Send, but gives up when stop is requested while the queue is full;
  // returns whether the value was queued.
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [this] { return q_.size() < cap_; })) return false;
    PushLocked(std::move(value));
    return true;
  }

  // As Send, but also gives up once `deadline` passes with the queue full.
  bool Send(T value, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_until(lock, stop, deadline, [this] { return q_.size() < cap_; })) {
      return false;
    }
    PushLocked(std::move(value));
    return true;
  }

  // Takes the oldest element, waiting while the queue is empty.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return !q_.empty(); });
    return PopLocked();
  }

  // As Recv; nullopt when stop is requested while the queue is empty.
  std::optional<T> Recv(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [this] { return !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // The oldest element, or nullopt at once when empty.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  friend class RecvCase<T>;

  void PushLocked(T value) {
    q_.push_back(std::move(value));
    not_empty_.notify_one();
    for (chan_internal::Waiter* w : waiters_) w->Notify();
  }

  std::optional<T> PopLocked() {
    std::optional<T> value(std::move(q_.front()));
    q_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void Attach(chan_internal::Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }

  void Detach(chan_internal::Waiter* w) {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;         // waited on with mu_
  std::condition_variable_any not_empty_;        // waited on with mu_
  std::deque<T> q_;                              // guarded by mu_
  std::vector<chan_internal::Waiter*> waiters_;  // Selects waiting; guarded by mu_
};

// One receive of a Select: on success the element is moved into *out.
template <class T>
class RecvCase final : public chan_internal::CaseBase {
 public:
  RecvCase(Chan<T>& chan, std::optional<T>* out) : chan_(chan), out_(out) {}

  bool TryRecv() override {
    std::optional<T> v = chan_.TryRecv();
    if (!v) return false;
    *out_ = std::move(v);
    return true;
  }
  void Attach(chan_internal::Waiter* w) override { chan_.Attach(w); }
  void Detach(chan_internal::Waiter* w) override { chan_.Detach(w); }

 private:
  Chan<T>& chan_;
  std::optional<T>* out_;
};

template <class C>
concept SelectCase = std::is_base_of_v<chan_internal::CaseBase, std::remove_cvref_t<C>>;

// Receives from one ready case (uniformly random among the ready ones),
// waiting until one is ready or `deadline` passes (time_point::max(): no
// deadline). Returns the index of the case that received, or kSelectTimeout.
// At most 16 cases.
template <SelectCase... Cases>
int Select(std::chrono::steady_clock::time_point deadline, Cases&&... cases) {
  static_assert(sizeof...(Cases) >= 1 && sizeof...(Cases) <= 16);
  std::array<chan_internal::CaseBase*, sizeof...(Cases)> list{&cases...};
  return chan_internal::SelectImpl(list, nullptr, deadline);
}

// As above; also returns kSelectStopped when stop is requested and no case is
// ready.
template <SelectCase... Cases>
int Select(std::stop_token stop, std::chrono::steady_clock::time_point deadline, Cases&&... cases) {
  static_assert(sizeof...(Cases) >= 1 && sizeof...(Cases) <= 16);
  std::array<chan_internal::CaseBase*, sizeof...(Cases)> list{&cases...};
  return chan_internal::SelectImpl(list, &stop, deadline);
}

}  // namespace vornik::util
