#include "ModelSegmenter.h"

#include "AreaResize.h"
#include "CorePool.h"
#include "ParallelFor.h"
#include "PremultipliedPixels.h"
#include "SubjectSplit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>

namespace {

const QString kMissing = QStringLiteral(
    "The segmentation model is missing. Run make in the Parvel source folder to set it up.");

// Throws SegmenterError unless the file at `path` has the SHA-256 `sha256`. A damaged model
// can crash the loaders, so nothing reads it before this. A file that passed is not read again
// while its size and modification time stay: hashing the model takes over a second. Throws
// Stopped once `stop` asks.
void checkModelFile(const QString& path, const QByteArray& sha256, const StopToken& stop) {
    struct Stamp {
        std::uintmax_t size;
        std::filesystem::file_time_type modified;
        bool operator==(const Stamp&) const = default;
    };
    static std::mutex mutex;
    static std::map<QString, Stamp> passed;

    const std::filesystem::path file(QFile::encodeName(path).toStdString());
    std::error_code error;
    const Stamp stamp{std::filesystem::file_size(file, error),
                      std::filesystem::last_write_time(file, error)};
    {
        std::lock_guard lock(mutex);
        const auto it = passed.find(path);
        if (!error && it != passed.end() && it->second == stamp)
            return;
    }
    // libcrypto's SHA-256 uses the CPU's SHA instructions: several times Qt's speed.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                       &EVP_MD_CTX_free);
    QFile model(path);
    bool read = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1 &&
                model.open(QIODevice::ReadOnly);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (read) {
        if (stop.stopRequested())
            throw Stopped();
        const qint64 n = model.read(buffer.data(), buffer.size());
        if (n <= 0) {
            read = n == 0;
            break;
        }
        read = EVP_DigestUpdate(hash.get(), buffer.constData(), std::size_t(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    read = read && EVP_DigestFinal_ex(hash.get(), digest, &length) == 1;
    if (!read ||
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex() != sha256.toLower())
        throw SegmenterError(
            QStringLiteral("The segmentation model at %1 is damaged or not the expected one. "
                           "Delete it and run make in the Parvel source folder to set it up "
                           "again.")
                .arg(QDir::toNativeSeparators(path)));
    if (!error) {
        std::lock_guard lock(mutex);
        passed[path] = stamp;
    }
}

QString executableDir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return self.exists() ? QFileInfo(self.symLinkTarget()).path() : QString();
}

} // namespace

std::shared_ptr<ModelSegmenter> ModelSegmenter::shared() {
    static const auto instance = std::make_shared<ModelSegmenter>();
    return instance;
}

ModelSegmenter::ModelSegmenter(QString modelPath, std::optional<ForwardEngine::Kind> kind,
                               std::optional<int> threads, QByteArray sha256)
    : modelPath_(std::move(modelPath))
    , sha256_(std::move(sha256))
    , kind_(kind)
    , threads_(threads) {}

struct ModelSegmenter::Task {
    const std::function<void()>* work = nullptr;
    StopToken stop; // whether its caller still waits for it
    std::exception_ptr failure;
    bool done = false;
};

ModelSegmenter::~ModelSegmenter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (forwarder_.joinable())
        forwarder_.join();
}

void ModelSegmenter::onForwarder(const StopToken& stop, const std::function<void()>& work) {
    Task task{&work, stop, {}, false};
    {
        std::unique_lock lock(mutex_);
        if (!forwarder_.joinable())
            forwarder_ = std::thread([this] { serve(); });
        tasks_.push_back(&task);
        changed_.notify_all();
        done_.wait(lock, [&] { return task.done; });
    }
    if (task.failure)
        std::rethrow_exception(task.failure);
}

void ModelSegmenter::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            Task* task = tasks_.front();
            tasks_.pop_front();
            running_ = task->stop;
            lock.unlock();
            try {
                (*task->work)();
            } catch (...) {
                task->failure = std::current_exception();
            }
            lock.lock();
            running_ = {};
            task->done = true;
            done_.notify_all();
            continue;
        }
        if (stopping_)
            return;
        if (idle_ && engine_) {
            const auto due = lastUse_ + *idle_;
            if (std::chrono::steady_clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            std::unique_ptr<ForwardEngine> released = std::move(engine_);
            lastSquare_.release();
            squareOf_ = 0;
            prepared_.clear();
            lock.unlock();
            released.reset();
            ForwardEngine::returnFreedMemory(); // the weights and activations were large
            lock.lock();
            continue;
        }
        changed_.wait(lock);
    }
}

void ModelSegmenter::prepare(const StopToken& stop) {
    // A forward that is running builds the engine anyway; no need to wait for it.
    if (forwarding_)
        return;
    try {
        onForwarder(stop, [this] {
            engine();
            std::lock_guard lock(mutex_);
            lastUse_ = std::chrono::steady_clock::now();
        });
    } catch (...) {
    }
    changed_.notify_all();
}

bool ModelSegmenter::unwanted() const {
    StopToken running;
    {
        std::lock_guard lock(mutex_);
        running = running_;
    }
    // Asked outside the lock, the task's own first: a token's question may take its time.
    if (!running.stopRequested())
        return false;
    std::vector<StopToken> waiting;
    {
        std::lock_guard lock(mutex_);
        for (const Task* task : tasks_)
            waiting.push_back(task->stop);
    }
    return std::all_of(waiting.begin(), waiting.end(),
                       [](const StopToken& caller) { return caller.stopRequested(); });
}

void ModelSegmenter::setIdleRelease(std::optional<std::chrono::milliseconds> idle) {
    {
        std::lock_guard lock(mutex_);
        idle_ = idle;
    }
    changed_.notify_all();
}

std::size_t ModelSegmenter::waiting() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool ModelSegmenter::engineLoaded() const {
    std::lock_guard lock(mutex_);
    return engine_ != nullptr;
}

std::optional<ForwardEngine::Kind> ModelSegmenter::engineKind() const {
    std::lock_guard lock(mutex_);
    return engine_ ? std::optional(engine_->kind()) : std::nullopt;
}

QString ModelSegmenter::engineDescription() const {
    std::lock_guard lock(mutex_);
    return engine_ ? engine_->describe() : QString();
}

QStringList ModelSegmenter::modelCandidates(const QString& executableDir) {
    const QString name = QStringLiteral(PARVEL_MODEL_NAME);
    QStringList candidates;
    if (!executableDir.isEmpty())
        candidates << QDir::cleanPath(executableDir + QStringLiteral("/../share/parvel/") + name);
    for (const QString& dir :
         {QStringLiteral(PARVEL_INSTALL_MODEL_DIR), QStringLiteral(PARVEL_BUILD_MODEL_DIR)}) {
        const QString path = QDir::cleanPath(dir + QLatin1Char('/') + name);
        if (!candidates.contains(path))
            candidates << path;
    }
    return candidates;
}

QByteArray ModelSegmenter::pinnedSha256() {
    return QByteArrayLiteral(PARVEL_MODEL_SHA256);
}

QString ModelSegmenter::locateModel() {
    for (const QString& path : modelCandidates(executableDir()))
        if (QFileInfo(path).isFile())
            return path;
    return {};
}

ForwardEngine& ModelSegmenter::engine() {
    if (engine_)
        return *engine_;
    const auto keep = [this](std::unique_ptr<ForwardEngine> made) -> ForwardEngine& {
        std::lock_guard lock(mutex_);
        engine_ = std::move(made);
        return *engine_;
    };
    // A missing model is looked for again on the next call, so setting it up needs no restart.
    const QString path = modelPath_.isEmpty() ? locateModel() : modelPath_;
    if (path.isEmpty() || !QFileInfo(path).isFile())
        throw SegmenterError(kMissing);
    // The building stops once no caller waits for it any more (Quit while it loads), and is
    // done again for the next one: the engine is most of a second's work, or more.
    const StopToken stop = StopToken::polling([this] { return unwanted(); });
    // The file is hashed on a thread of its own while our reader parses it (a parse is safe
    // on any bytes); nothing is built from it before the hash has passed.
    const QByteArray sha256 = modelPath_.isEmpty() ? pinnedSha256() : sha256_;
    std::future<void> verified;
    if (!sha256.isEmpty())
        verified = std::async(std::launch::async,
                              [path, sha256, stop] { checkModelFile(path, sha256, stop); });
    std::exception_ptr damaged;
    // Throws SegmenterError for a damaged file, every time it is asked.
    const auto checked = [&verified, &damaged] {
        if (verified.valid()) {
            try {
                verified.get();
            } catch (...) {
                damaged = std::current_exception();
            }
        }
        if (damaged)
            std::rethrow_exception(damaged);
    };
    // Each engine that cannot run here hands over to the next, and says why once per
    // process: the next is slower but gives the same masks.
    static std::once_flag told[3];
    const auto chain = ForwardEngine::fallbacks(kind_.value_or(ForwardEngine::chosen()));
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        try {
            return keep(ForwardEngine::create(chain[i], path, kInputSide,
                                              threads_.value_or(ForwardEngine::forwardThreads()),
                                              checked, stop));
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& e) {
            checked(); // a damaged file is said as such, not handed to the next engine

            const ForwardEngine::Kind next = chain[i + 1];
            std::call_once(told[int(chain[i])], [&] {
                qWarning("Parvel: the %s engine cannot run the segmentation model (%s); using %s "
                         "instead",
                         qPrintable(ForwardEngine::name(chain[i])), e.what(),
                         next == ForwardEngine::Kind::opencv
                             ? "OpenCV DNN"
                             : qPrintable(
                                   QStringLiteral("the %1 engine").arg(ForwardEngine::name(next))));
            });
        }
    }
    return keep(ForwardEngine::create(chain.back(), path, kInputSide, 0, checked, stop));
}

cv::Mat ModelSegmenter::inputSquare(const QImage& image) {
    constexpr int side = kInputSide;
    // The channels are scaled each on its own, so the image's own byte order will do: converting
    // the whole image first took longer than the scaling.
    const PremultipliedPixels pixels(image);
    const QImage& rgba = pixels.image;
    const cv::Mat source(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                         std::size_t(rgba.bytesPerLine()));
    // Area averaging when shrinking, so fine detail does not alias (ours, a third faster than
    // OpenCV's at these uneven factors); bilinear when enlarging, as the network was trained.
    const bool shrinking = rgba.width() >= side && rgba.height() >= side;
    cv::Mat square(side, side, CV_8UC4);
    if (shrinking)
        areaResize(source, square);
    else
        cv::resize(source, square, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    if (pixels.bgra())
        cv::cvtColor(square, square, cv::COLOR_BGRA2RGBA);
    return square;
}

cv::Mat ModelSegmenter::blobOf(const cv::Mat& square) {
    constexpr int side = kInputSide;
    const int sizes[] = {1, 3, side, side};
    cv::Mat blob(4, sizes, CV_32F);
    // On all the cores: it lies between the drop and the forward, 12 MB of new pages.
    parallelFor(
        cv::Range(0, side),
        [&](const cv::Range& rows) {
            float* red = blob.ptr<float>() + std::size_t(rows.start) * side;
            float* green = red + side * side;
            float* blue = green + side * side;
            for (int y = rows.start; y < rows.end; ++y) {
                const std::uint8_t* pixel = square.ptr<std::uint8_t>(y);
                for (int x = 0; x < side; ++x, pixel += 4, ++red, ++green, ++blue) {
                    // Premultiplied colour plus the uncovered part in white: the image over white.
                    const float white = float(255 - pixel[3]);
                    *red = (float(pixel[0]) + white) / 255.0f - 0.5f;
                    *green = (float(pixel[1]) + white) / 255.0f - 0.5f;
                    *blue = (float(pixel[2]) + white) / 255.0f - 0.5f;
                }
            }
        },
        32.0);
    return blob;
}

cv::Mat ModelSegmenter::inputBlob(const QImage& image) {
    return blobOf(inputSquare(image));
}

cv::Mat ModelSegmenter::probability(const QImage& image, const StopToken& stop) {
    return reading(image, false, stop);
}

void ModelSegmenter::prepareReading(const QImage& image) {
    if (image.isNull())
        return;
    Prepared input{image.cacheKey(), inputSquare(image), {}};
    input.blob = blobOf(input.square);
    std::lock_guard lock(mutex_);
    std::erase_if(prepared_, [&](const Prepared& p) { return p.of == input.of; });
    prepared_.push_back(std::move(input));
    while (prepared_.size() > kPreparedInputs)
        prepared_.pop_front();
}

cv::Mat ModelSegmenter::reading(const QImage& image, bool mirrored, const StopToken& stop) {
    if (image.isNull())
        throw SegmenterError(QStringLiteral("There is no image to segment."));
    // The mirror image's reading follows the image's: the scaled square is made once for both.
    cv::Mat square, blob;
    {
        std::lock_guard lock(mutex_);
        if (squareOf_ == image.cacheKey())
            square = lastSquare_;
        if (mirrored || square.empty()) {
            lastSquare_.release();
            squareOf_ = 0;
        }
        const auto ready = std::find_if(prepared_.begin(), prepared_.end(), [&](const Prepared& p) {
            return p.of == image.cacheKey();
        });
        if (ready != prepared_.end()) {
            square = ready->square;
            if (!mirrored)
                blob = ready->blob;
            prepared_.erase(ready);
        }
    }
    if (square.empty())
        square = inputSquare(image);
    if (!mirrored) {
        {
            std::lock_guard lock(mutex_);
            lastSquare_ = square;
            squareOf_ = image.cacheKey();
        }
        return forward(blob.empty() ? blobOf(square) : blob, stop);
    }
    // The square flipped about its vertical axis; the outcome is flipped back.
    cv::Mat flipped;
    cv::flip(square, flipped, 1);
    cv::Mat probability = forward(blobOf(flipped), stop);
    cv::flip(probability, probability, 1);
    return probability;
}

cv::Mat ModelSegmenter::forward(const cv::Mat& blob, const StopToken& stop) {
    cv::Mat probability(kInputSide, kInputSide, CV_32FC1);
    onForwarder(stop, [&] {
        forwarding_ = true;
        const struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{forwarding_};
        try {
            if (stop.stopRequested())
                throw Stopped();
            ForwardEngine& forward = engine();
            const auto start = std::chrono::steady_clock::now();
            {
                // Loops elsewhere keep to the cores the forward leaves.
                const CorePool::ForwardRunning running(forward.threads());
                forward.run(blob, probability, stop);
            }
            const auto end = std::chrono::steady_clock::now();
            forwardNs_ += (end - start).count();
            std::lock_guard lock(mutex_);
            lastUse_ = end;
        } catch (const SegmenterError&) {
            throw;
        } catch (const Stopped&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw SegmenterError(
                QStringLiteral("There is not enough memory to segment this image."));
        } catch (const cv::Exception& e) {
            throw SegmenterError(
                QStringLiteral("Segmentation failed: %1").arg(QString::fromStdString(e.err)));
        } catch (const std::exception& e) {
            throw SegmenterError(QStringLiteral("Segmentation failed: %1").arg(e.what()));
        }
    });
    changed_.notify_all(); // the idle time starts again
    return probability;
}

std::vector<std::shared_ptr<const InstanceObservation>>
ModelSegmenter::segmentInstances(const QImage& image, const StopToken& stop) {
    if (image.isNull())
        return {};
    auto observation = SubjectSplit::split(probability(image, stop), image);
    if (!observation)
        return {};
    return {std::move(observation)};
}

std::optional<cv::Mat> ModelSegmenter::segmentPerson(const QImage& image, const StopToken& stop) {
    if (image.isNull())
        return std::nullopt;
    cv::Mat person;
    probability(image, stop).convertTo(person, CV_8U, 255.0);
    return person;
}
