// channel.h: an unbounded multi-producer, single-consumer channel between threads. Senders are
// copyable; a send to a dropped receiver fails quietly, and the receiver learns when every sender is
// gone. Not for real-time callbacks: it takes a lock and allocates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;        // guarded by mutex
    std::size_t senders = 0;    // guarded by mutex
    bool receiver_alive = true;  // guarded by mutex
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) { attach(); }
    Sender(const Sender& other) : m_state(other.m_state) { attach(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (or this sender is empty); the value is then dropped.
    bool send(T value) {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) return false;
            m_state->items.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }

private:
    void attach() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void detach() noexcept {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->items.clear();
    }

    std::optional<T> try_recv() { return recv_until(std::chrono::steady_clock::time_point::min()); }
    // Waits for a value; nullopt once the channel is empty and every sender is gone.
    std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }
    std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }
    // Empty and no sender left: nothing will ever arrive.
    bool closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->items.empty() && m_state->senders == 0;
    }

private:
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_state->mutex);
        auto has_news = [&] { return !m_state->items.empty() || m_state->senders == 0; };
        if (deadline == std::chrono::steady_clock::time_point::max())
            m_state->ready.wait(lock, has_news);
        else if (deadline != std::chrono::steady_clock::time_point::min())
            m_state->ready.wait_until(lock, deadline, has_news);
        if (m_state->items.empty()) return std::nullopt;
        T value = std::move(m_state->items.front());
        m_state->items.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base
