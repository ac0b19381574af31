#pragma once

#include <functional>
#include <memory>

// The one owner of the process's cores for parallel loops. OpenCV's parallel_for_, its own
// and ours, runs on these threads instead of TBB's (install() makes it OpenCV's backend), so
// that there is one pool, sized once, whose hand-overs ThreadSanitizer sees. While a forward
// runs on oneDNN's OpenMP team, loops keep to the cores the forward leaves: a composite on the
// GUI thread or a batch's writer then runs beside the forward instead of stalling its threads.
class CorePool {
public:
    // The pool of the process: as many threads as the cores it may use (its affinity when
    // first asked), the caller of a loop counting as one.
    static CorePool& instance();
    // Makes the pool OpenCV's parallel backend; once per process, before heavy OpenCV work.
    static void install();

    // Runs body(begin, end) over [0, tasks) in pieces on the pool and the calling thread, and
    // returns when all are done. Nested calls run on the calling thread.
    void run(int tasks, const std::function<void(int begin, int end)>& body);

    int threads() const;
    // The threads loops use now: all of them, or while a forward runs, the cores it leaves
    // (at least the caller's).
    int threadsNow() const;

    // While one lives, a forward runs on `forwardThreads` cores.
    class ForwardRunning {
    public:
        explicit ForwardRunning(int forwardThreads);
        ~ForwardRunning();
        ForwardRunning(const ForwardRunning&) = delete;
        ForwardRunning& operator=(const ForwardRunning&) = delete;

    private:
        int forwardThreads_;
    };

    ~CorePool();
    CorePool(const CorePool&) = delete;
    CorePool& operator=(const CorePool&) = delete;

private:
    explicit CorePool(int threads);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
