// Unbounded multi-producer, single-consumer channel. The receiver sees the channel closed once
// every sender has been released and the queue is empty; a send fails once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace halvo::recap {

// A run of signed 16-bit mono samples at 48 kHz, as one source delivered it.
using Frame = std::vector<std::int16_t>;

enum class RecvStatus { kItem, kTimeout, kClosed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // A send wakes the receiver only once this many items are queued; a waiting receive that times
  // out still takes whatever is there.
  std::size_t wake_at = 1;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { acquire(); }
  Sender(const Sender& o) : s_(o.s_) { acquire(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the item is dropped) or this sender was released.
  bool send(T item) const {
    if (!s_) return false;
    bool wake;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(item));
      wake = s_->items.size() >= s_->wake_at;
    }
    if (wake) s_->cv.notify_one();
    return true;
  }

  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    release();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits up to `timeout` for an item (for the wake threshold's worth of items, when one is set).
  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout,
                    [&] { return s_->items.size() >= s_->wake_at || s_->senders == 0; });
    return take(out);
  }

  // Lets senders wake a waiting receive only once `n` (at least 1) items are queued, so that a
  // consumer that handles items in batches is woken once per batch. Closing always wakes it.
  void set_wake_threshold(std::size_t n) {
    std::lock_guard lock(s_->mu);
    s_->wake_at = n > 0 ? n : 1;
  }

  RecvStatus try_recv(T& out) {
    std::lock_guard lock(s_->mu);
    return take(out);
  }

  // Waits until an item arrives or the channel closes.
  RecvStatus recv(T& out) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->items.size() >= s_->wake_at || s_->senders == 0; });
    return take(out);
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  RecvStatus take(T& out) {
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return RecvStatus::kItem;
    }
    return s_->senders == 0 ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::deque<T> dropped;
    std::lock_guard lock(s->mu);
    s->receiver_alive = false;
    dropped.swap(s->items);
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace halvo::recap
