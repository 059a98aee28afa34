// mpmc_queue.h: a bounded multi-producer, multi-consumer lock-free queue (Vyukov's sequence cells).
// try_push and try_pop never lock, wait or allocate, so the device callbacks may use them. Any capacity
// works, not only powers of two, so the capacities the mixer promises are exact.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace audio::detail {

template <class T>
class MpmcQueue {
    static_assert(std::is_nothrow_move_assignable_v<T> && std::is_nothrow_default_constructible_v<T>);

public:
    explicit MpmcQueue(std::size_t capacity) : m_capacity(capacity), m_cells(new Cell[capacity]) {
        for (std::size_t i = 0; i < capacity; ++i) m_cells[i].sequence.store(i, std::memory_order_relaxed);
    }
    MpmcQueue(const MpmcQueue&) = delete;
    MpmcQueue& operator=(const MpmcQueue&) = delete;

    std::size_t capacity() const noexcept { return m_capacity; }

    // False when the queue is full; the value is left untouched then.
    bool try_push(T& value) noexcept {
        std::size_t pos = m_tail.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = m_cells[pos % m_capacity];
            std::size_t seq = cell.sequence.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(seq - pos);
            if (diff == 0) {
                if (m_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.value = std::move(value);
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = m_tail.load(std::memory_order_relaxed);
            }
        }
    }
    bool try_push(T&& value) noexcept { return try_push(value); }

    bool try_pop(T& out) noexcept {
        std::size_t pos = m_head.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = m_cells[pos % m_capacity];
            std::size_t seq = cell.sequence.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
            if (diff == 0) {
                if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    out = std::move(cell.value);
                    cell.sequence.store(pos + m_capacity, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = m_head.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        T value{};
    };
    const std::size_t m_capacity;
    std::unique_ptr<Cell[]> m_cells;
    alignas(64) std::atomic<std::size_t> m_tail{0};
    alignas(64) std::atomic<std::size_t> m_head{0};
};

}  // namespace audio::detail
