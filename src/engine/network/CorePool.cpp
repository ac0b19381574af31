#include "CorePool.h"

#include "ForwardEngine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <thread>
#include <vector>

namespace {

// 0 on threads that are not the pool's; a worker's number from 1.
thread_local int workerNumber = 0;
// Loops this thread is inside: a nested one runs where it is.
thread_local int loopDepth = 0;

// One call of run(): its pieces are handed out one at a time to whoever joins.
struct Loop {
    const std::function<void(int, int)>* body = nullptr;
    int tasks = 0;
    int wanted = 1; // threads it may use, its caller included
    int joined = 1; // threads that took part, its caller included; under the pool's mutex
    int left = 0;   // threads still working on it; under the pool's mutex
    std::atomic<int> next = 0;
    std::exception_ptr failure; // the first piece that threw; under the pool's mutex

    bool open() const { return next.load(std::memory_order_relaxed) < tasks && joined < wanted; }
};

class OpenCvBackend final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        CorePool::instance().run(tasks, [&](int begin, int end) { body(begin, end, data); });
    }
    int getThreadNum() const override { return workerNumber; }
    int getNumThreads() const override { return CorePool::instance().threads(); }
    // The budget is the pool's: set once, from the cores the process may use.
    int setNumThreads(int) override { return CorePool::instance().threads(); }
    const char* getName() const override { return "parvel"; }
};

} // namespace

struct CorePool::Impl {
    int threads = 1;
    std::atomic<int> forwardThreads = 0;
    std::mutex mutex;
    std::condition_variable work, finished;
    std::list<Loop*> loops; // open loops, oldest first
    bool stopping = false;
    std::vector<std::thread> workers;

    // Works on `loop` until its pieces run out, then leaves it. Called with `lock` held;
    // returns with it held.
    void take(Loop& loop, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        ++loopDepth;
        std::exception_ptr failure;
        for (int piece; (piece = loop.next.fetch_add(1, std::memory_order_relaxed)) < loop.tasks;) {
            try {
                (*loop.body)(piece, piece + 1);
            } catch (...) {
                failure = std::current_exception();
                loop.next.store(loop.tasks, std::memory_order_relaxed); // no more pieces
            }
        }
        --loopDepth;
        lock.lock();
        if (failure && !loop.failure)
            loop.failure = failure;
        if (--loop.left == 0)
            finished.notify_all();
    }

    void serve(int number) {
        workerNumber = number;
        std::unique_lock lock(mutex);
        // Pieces are taken without the lock, so a loop found open may have run out since: the
        // one to join is the one the wait found.
        Loop* found = nullptr;
        const auto openLoop = [&] {
            const auto it = std::find_if(loops.begin(), loops.end(),
                                         [](const Loop* loop) { return loop->open(); });
            found = it == loops.end() ? nullptr : *it;
            return found != nullptr;
        };
        for (;;) {
            work.wait(lock, [&] { return stopping || openLoop(); });
            if (stopping)
                return;
            ++found->joined;
            ++found->left;
            take(*found, lock);
        }
    }
};

CorePool& CorePool::instance() {
    static CorePool pool(ForwardEngine::usableCores());
    return pool;
}

void CorePool::install() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        cv::parallel::setParallelForBackend(std::make_shared<OpenCvBackend>(), false);
    });
}

CorePool::CorePool(int threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->threads = std::max(1, threads);
    for (int number = 1; number < impl_->threads; ++number)
        impl_->workers.emplace_back([this, number] { impl_->serve(number); });
}

CorePool::~CorePool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->work.notify_all();
    for (std::thread& worker : impl_->workers)
        worker.join();
}

int CorePool::threads() const {
    return impl_->threads;
}

int CorePool::threadsNow() const {
    const int forward = impl_->forwardThreads.load(std::memory_order_relaxed);
    return forward > 0 ? std::max(1, impl_->threads - forward) : impl_->threads;
}

void CorePool::run(int tasks, const std::function<void(int, int)>& body) {
    if (tasks <= 0)
        return;
    const int wanted = std::min(tasks, threadsNow());
    if (wanted <= 1 || loopDepth > 0 || workerNumber != 0) {
        ++loopDepth;
        struct Leave {
            ~Leave() { --loopDepth; }
        } leave;
        body(0, tasks);
        return;
    }
    Loop loop;
    loop.body = &body;
    loop.tasks = tasks;
    loop.wanted = wanted;
    loop.left = 1;
    std::unique_lock lock(impl_->mutex);
    impl_->loops.push_back(&loop);
    // Only as many as may join: the others sleep on.
    for (int i = 1; i < wanted; ++i)
        impl_->work.notify_one();
    impl_->take(loop, lock);
    impl_->finished.wait(lock, [&] { return loop.left == 0; });
    impl_->loops.remove(&loop);
    if (loop.failure)
        std::rethrow_exception(loop.failure);
}

CorePool::ForwardRunning::ForwardRunning(int forwardThreads)
    : forwardThreads_(forwardThreads) {
    CorePool::instance().impl_->forwardThreads.fetch_add(forwardThreads, std::memory_order_relaxed);
}

CorePool::ForwardRunning::~ForwardRunning() {
    CorePool::instance().impl_->forwardThreads.fetch_sub(forwardThreads_,
                                                         std::memory_order_relaxed);
}
