// The process's core pool: every piece of a loop runs once, from any number of callers at a
// time, nested loops run where they are, a piece that throws reaches the caller, and while a
// forward runs a loop keeps to the cores it leaves. OpenCV's own loops run on it too.
#include "CorePool.h"
#include "ForwardEngine.h"
#include "ParallelFor.h"
#include "TestMain.h"

#include <QTest>
#include <atomic>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// Runs a loop of `tasks` pieces and tells which threads worked on it and how often each piece
// ran. Each piece takes a moment, so that the pool's threads all have a chance to join.
struct Census {
    std::vector<std::atomic<int>> runs;
    std::mutex mutex;
    std::set<std::thread::id> threads;

    explicit Census(int tasks)
        : runs(std::size_t(tasks)) {}

    void take(int tasks) {
        CorePool::instance().run(tasks, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                ++runs[std::size_t(i)];
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        });
    }
    bool eachOnce() const {
        return std::all_of(runs.begin(), runs.end(), [](const auto& n) { return n == 1; });
    }
};

} // namespace

class CorePoolTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(CorePool::instance().threads(), ForwardEngine::usableCores()); }

    void everyPieceOnceFromManyCallers() {
        constexpr int kCallers = 6, kTasks = 300;
        std::vector<std::unique_ptr<Census>> censuses;
        for (int i = 0; i < kCallers; ++i)
            censuses.push_back(std::make_unique<Census>(kTasks));
        std::vector<std::thread> callers;
        for (auto& census : censuses)
            callers.emplace_back([&census] { census->take(kTasks); });
        for (auto& caller : callers)
            caller.join();
        for (const auto& census : censuses)
            QVERIFY(census->eachOnce());
    }

    void nestedLoopsRunWhereTheyAre() {
        std::atomic<int> inner = 0;
        std::atomic<bool> moved = false;
        CorePool::instance().run(8, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                const auto outer = std::this_thread::get_id();
                CorePool::instance().run(16, [&](int b, int e) {
                    inner += e - b;
                    if (std::this_thread::get_id() != outer)
                        moved = true;
                });
            }
        });
        QCOMPARE(inner.load(), 8 * 16);
        QVERIFY(!moved);
    }

    void aPieceThatThrowsReachesTheCaller() {
        std::atomic<int> ran = 0;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, CorePool::instance().run(64, [&](int, int) {
            if (++ran == 3)
                throw std::runtime_error("piece 3");
        }));
        // And the pool still works.
        Census census(100);
        census.take(100);
        QVERIFY(census.eachOnce());
    }

    // While a forward runs, loops keep to the cores it leaves; after it, all come back.
    void aForwardLeavesTheRestOfTheCores() {
        CorePool& pool = CorePool::instance();
        if (pool.threads() < 3)
            QSKIP("needs three cores to leave some to a forward");
        const int forward = pool.threads() - 1;
        {
            const CorePool::ForwardRunning running(forward);
            QCOMPARE(pool.threadsNow(), 1);
            Census census(200);
            census.take(200);
            QVERIFY(census.eachOnce());
            QCOMPARE(int(census.threads.size()), 1);
        }
        QCOMPARE(pool.threadsNow(), pool.threads());
        Census census(400);
        census.take(400);
        QVERIFY(census.eachOnce());
        QVERIFY2(census.threads.size() > 1, "the loop ran on one thread with the pool free");
    }

    // OpenCV's own loops go through the pool once it is installed (TestMain installs it).
    void openCvsLoopsRunOnThePool() {
        if (CorePool::instance().threads() < 3)
            QSKIP("needs three cores to leave some to a forward");
        cv::Mat big(2000, 2000, CV_32FC1, cv::Scalar(1)), out;
        {
            const CorePool::ForwardRunning running(CorePool::instance().threads() - 1);
            QCOMPARE(cv::getNumThreads(), CorePool::instance().threads());
            std::set<std::thread::id> seen;
            std::mutex mutex;
            cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
            QCOMPARE(int(seen.size()), 1);
        }
        cv::GaussianBlur(big, out, cv::Size(0, 0), 3.0);
        QCOMPARE(out.at<float>(1000, 1000), 1.0f);
    }

    void parallelForCoversTheRangeInPieces_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<double>("stripes");
        QTest::newRow("one an element") << 5 << 37 << -1.0;
        QTest::newRow("fewer stripes than elements") << 0 << 1000 << 7.0;
        QTest::newRow("more stripes than elements") << 3 << 6 << 50.0;
        QTest::newRow("a fraction of a stripe") << 0 << 10 << 0.3;
        QTest::newRow("empty") << 4 << 4 << 4.0;
    }
    void parallelForCoversTheRangeInPieces() {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(double, stripes);
        std::vector<std::atomic<int>> seen(std::size_t(std::max(end, 1)));
        std::atomic<int> pieces = 0;
        std::atomic<bool> strayPiece = false; // QVERIFY belongs to the test's own thread
        parallelFor(
            cv::Range(start, end),
            [&](const cv::Range& part) {
                if (part.start < start || part.end > end || part.start >= part.end)
                    strayPiece = true;
                ++pieces;
                for (int i = part.start; i < part.end; ++i)
                    ++seen[std::size_t(i)];
            },
            stripes);
        QVERIFY(!strayPiece);
        for (int i = 0; i < int(seen.size()); ++i)
            QCOMPARE(seen[std::size_t(i)].load(), i >= start && i < end ? 1 : 0);
        const int expected = end == start  ? 0
                             : stripes > 0 ? std::clamp(int(std::ceil(stripes)), 1, end - start)
                                           : end - start;
        QCOMPARE(pieces.load(), expected);
    }
};

PARVEL_TEST_GUILESS_MAIN(CorePoolTest)
#include "tst_core_pool.moc"
