// A fixed set of threads running queued tasks in order of arrival.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace com {
namespace zelto {
namespace agent {

class WorkerPool {
  public:
    explicit WorkerPool(int threads);
    // Stops: see stop().
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task`; ignored once stopping. Tasks must not throw.
    void post(std::function<void()> task);
    // Lets running tasks finish, drops queued ones and joins the threads. Idempotent; never
    // call it from a task.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
