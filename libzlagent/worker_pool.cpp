/*
 * Worker threads sleep on a condition variable until a task is queued or a stop begins; one mutex
 * guards both the queue and the stopping flag.
 */
#include "worker_pool.h"

namespace com {
namespace zelto {
namespace agent {

WorkerPool::WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    // The lock is released by now: a waking worker must take it to see the flag and return, or the
    // join would hang.
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock, so other workers can fetch tasks meanwhile and a task may itself
        // post.
        task();
    }
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
