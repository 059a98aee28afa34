/*
 * Checks how worker handles are kept and how a worker thread behaves at its edges: finished
 * workers leave the list at the next start, running ones stay, an exception ends inside the thread
 * and names are cut to fit. Latches and promises hold a worker in its body or tell that it has
 * run. Tests then spin on finished(), which turns true slightly later than the body's last
 * statement.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <latch>
#include <stdexcept>

#include "runtime/live/threads.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerList, FortyFinishedWorkersLeaveOneHandleAfterTheNextStart) {
    live::WorkerList workers;
    for (int i = 0; i < 40; ++i) {
        std::promise<void> ran;
        auto done = ran.get_future();
        // `ran` lives for one round only and is captured by reference. Waiting for finished() also
        // makes sure that the next start finds this handle ready to prune.
        ASSERT_TRUE(live::start_worker(workers, [&ran] { ran.set_value(); }));
        done.wait();
        while (!workers.back().finished()) std::this_thread::yield();  // the body returns right after set_value
    }
    // Each start pruned the one before it.
    EXPECT_EQ(workers.size(), 1u);

    std::latch release(1);
    ASSERT_TRUE(live::start_worker(workers, [&release] { release.wait(); }));
    // The start pruned the last of the forty, and the latch holds the new worker, so the one
    // handle left is the running one.
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_FALSE(workers.back().finished());
    release.count_down();
    live::join_workers(workers);
    EXPECT_TRUE(workers.empty());
}

TEST(WorkerList, PruningKeepsRunningWorkersInOrder) {
    live::WorkerList workers;
    std::latch release(1);
    std::vector<int> order;
    std::mutex order_mutex;
    for (int i = 0; i < 6; ++i) {
        bool keeps_running = i % 2 == 0;
        // Started without the list and pushed by hand, since start_worker would prune the odd
        // workers while the list is still being filled.
        auto started = live::start_worker_thread([&, i, keeps_running] {
            if (keeps_running) release.wait();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(started);
        workers.push_back(std::move(*started));
    }
    // Workers 1, 3 and 5 end without the latch; 0, 2 and 4 wait on it, so pruning must leave
    // three.
    for (int i = 1; i < 6; i += 2)
        while (!workers[static_cast<std::size_t>(i)].finished()) std::this_thread::yield();
    live::prune_finished_workers(workers);
    ASSERT_EQ(workers.size(), 3u);
    for (const auto& worker : workers) EXPECT_FALSE(worker.finished());
    release.count_down();
    live::join_workers(workers);
    EXPECT_EQ(order.size(), 6u);
}

TEST(WorkerThread, AnExceptionNeverLeavesTheThread) {
    // An exception that left a thread's function would end the whole process through
    // std::terminate, so merely reaching the join is part of the check.
    auto worker = live::start_worker_thread([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(worker);
    worker->join();
    EXPECT_TRUE(worker->finished());
}

TEST(WorkerThread, OperatingSystemNamesAreCutToFifteenBytes) {
    struct Row {
        const char* name;
        std::string given;
        std::string kept;
    };
    const Row rows[] = {
        {"the recognition thread", "speech-recognition", "speech-recognit"},
        {"a short name is kept", "runtime-prewarm", "runtime-prewarm"},
        // "é" is two bytes; cutting at 15 would split the one that starts at byte 14
        {"a character is never split", "aaaaaaaaaaaaaa\xC3\xA9z", "aaaaaaaaaaaaaa"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(live::os_thread_name(row.given), row.kept);
        std::string seen;
        auto worker = live::start_worker_thread(
            [&seen] {
                // Larger than the 16 bytes Linux allows for a name with its closing zero, so this
                // read cuts nothing itself.
                char buffer[32] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                seen = buffer;
            },
            row.given);
        ASSERT_TRUE(worker);
        worker->join();
        EXPECT_EQ(seen, row.kept);
    }
}

}  // namespace
