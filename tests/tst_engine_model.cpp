// Our oneDNN executor against OpenCV's dnn module on the real model and real photographs, and
// the service's life around it: fallback, idle release, threads.
#include "ForwardEngine.h"
#include "ModelSegmenter.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <onnx/onnx_pb.h>
#include <opencv2/imgproc.hpp>
#include <sched.h>
#include <thread>

namespace {

constexpr int kSide = ModelSegmenter::kInputSide;

// The engine of each kind, built once; nullptr, with the reason in `error`, when it cannot be.
ForwardEngine* engine(ForwardEngine::Kind kind, QString* error) {
    static std::map<ForwardEngine::Kind, std::unique_ptr<ForwardEngine>> engines;
    static std::map<ForwardEngine::Kind, QString> errors;
    auto& slot = engines[kind];
    if (!slot && errors[kind].isEmpty()) {
        try {
            slot = ForwardEngine::create(kind, ModelSegmenter::locateModel(), kSide);
        } catch (const std::exception& e) {
            errors[kind] = QString::fromUtf8(e.what());
        }
    }
    *error = errors[kind];
    return slot.get();
}

// The probability, or an empty matrix with the reason in `error`.
cv::Mat forward(ForwardEngine::Kind kind, const cv::Mat& blob, QString* error) {
    ForwardEngine* e = engine(kind, error);
    if (!e)
        return {};
    cv::Mat probability(kSide, kSide, CV_32FC1);
    try {
        e->run(blob, probability, {});
    } catch (const std::exception& failure) {
        *error = QString::fromUtf8(failure.what());
        return {};
    }
    return probability;
}

// A row for an engine this machine cannot run is skipped with the reason.
#define SKIP_UNLESS_RUNNABLE(kind)                                                                 \
    do {                                                                                           \
        if (const auto reason = ForwardEngine::unsupported(kind))                                  \
            QSKIP(qPrintable(*reason));                                                            \
    } while (false)

// An engine error fails the test with its message; the other tests still run.
#define FORWARD(result, kind, blob)                                                                \
    cv::Mat result;                                                                                \
    do {                                                                                           \
        QString error;                                                                             \
        result = forward(kind, blob, &error);                                                      \
        QVERIFY2(!result.empty(), qPrintable(ForwardEngine::name(kind) + ": " + error));           \
    } while (false)

cv::Mat blobOf(const QString& fixture) {
    return ModelSegmenter::inputBlob(
        QImage(TestSupport::fixture(fixture)).convertToFormat(QImage::Format_RGBA8888));
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat inA = a >= 0.5f, inB = b >= 0.5f;
    return double(cv::countNonZero(inA & inB)) / double(std::max(1, cv::countNonZero(inA | inB)));
}

// A model OpenCV runs but our executor refuses (Mul is not among its operators): one
// probability per pixel, sigmoid(2 * mean of the channels).
QString writeModelWithMul(const QDir& dir) {
    onnx::ModelProto model;
    model.set_ir_version(8);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    auto tensor = [&](const char* name, std::vector<std::int64_t> dims, std::vector<float> v) {
        auto* t = graph->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        for (const auto d : dims)
            t->add_dims(d);
        for (const float f : v)
            t->add_float_data(f);
    };
    tensor("w", {1, 3, 1, 1}, {1.0f / 3, 1.0f / 3, 1.0f / 3});
    tensor("two", {1}, {2.0f});
    auto value = [&](onnx::ValueInfoProto* info, const char* name, std::int64_t channels) {
        info->set_name(name);
        auto* type = info->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        for (const auto d : {std::int64_t(1), channels, std::int64_t(kSide), std::int64_t(kSide)})
            type->mutable_shape()->add_dim()->set_dim_value(d);
    };
    value(graph->add_input(), "input", 3);
    value(graph->add_output(), "output", 1);
    auto node = [&](const char* op, std::vector<const char*> in, const char* out) {
        auto* n = graph->add_node();
        n->set_op_type(op);
        n->set_name(std::string(op) + "_node");
        for (const char* i : in)
            n->add_input(i);
        n->add_output(out);
        return n;
    };
    auto* kernel = node("Conv", {"input", "w"}, "mean")->add_attribute();
    kernel->set_name("kernel_shape"); // OpenCV wants it said
    kernel->set_type(onnx::AttributeProto::INTS);
    kernel->add_ints(1);
    kernel->add_ints(1);
    node("Mul", {"mean", "two"}, "scaled");
    node("Sigmoid", {"scaled"}, "output");
    const QString path = dir.filePath("mul.onnx");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArray::fromStdString(model.SerializeAsString()));
    return path;
}

} // namespace

class EngineModelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(!ModelSegmenter::locateModel().isEmpty(), "run make first"); }

    // bf16 rows run only where oneDNN has bf16 kernels for this processor. bf16's rounding
    // moves the probability by up to about 0.01, so on the rocket, whose thin towers put an
    // eighth of the subject within 0.05 of the threshold, a few hundred undecided pixels
    // change side; no decided pixel may.
    void sameProbabilityAsOpenCv_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<ForwardEngine::Kind>("kind");
        QTest::addColumn<double>("meanDifference");
        QTest::addColumn<double>("minimumIoU");
        for (const char* fixture : {"coffee.jpg", "rocket.jpg", "coins-pair.png"}) {
            const bool undecided = QByteArray(fixture) == "rocket.jpg";
            QTest::addRow("%s fp32", fixture)
                << fixture << ForwardEngine::Kind::fp32 << 1e-4 << 0.999;
            QTest::addRow("%s bf16", fixture)
                << fixture << ForwardEngine::Kind::bf16 << 3e-3 << (undecided ? 0.99 : 0.999);
        }
    }
    void sameProbabilityAsOpenCv() {
        QFETCH(QString, fixture);
        QFETCH(ForwardEngine::Kind, kind);
        QFETCH(double, meanDifference);
        QFETCH(double, minimumIoU);
        SKIP_UNLESS_RUNNABLE(kind);
        const cv::Mat blob = blobOf(fixture);
        FORWARD(reference, ForwardEngine::Kind::opencv, blob);
        FORWARD(ours, kind, blob);
        QString error;
        QCOMPARE(engine(kind, &error)->kind(), kind);
        const double difference = cv::mean(cv::abs(ours - reference))[0];
        QVERIFY2(difference <= meanDifference, qPrintable(QString::number(difference)));
        const double overlap = iou(ours, reference);
        QVERIFY2(overlap >= minimumIoU, qPrintable(QString::number(overlap)));
        const cv::Mat decided = cv::abs(reference - 0.5f) >= 0.02f;
        const cv::Mat changedSide = (ours >= 0.5f) != (reference >= 0.5f);
        QCOMPARE(cv::countNonZero(changedSide & decided), 0);
        double low = 0, high = 0;
        cv::minMaxLoc(ours, &low, &high);
        QVERIFY(low >= 0.0 && high <= 1.0);
        QVERIFY(cv::countNonZero(reference >= 0.5f) > 1000); // a subject, not an empty map
    }

    // Asked for bf16, a model our executor cannot run goes down the chain, bf16, then fp32,
    // then OpenCV DNN, and still segments; each step is told once per process, with its reason.
    void fallsBackThroughTheChain() {
        QTemporaryDir dir;
        const QString path = writeModelWithMul(QDir(dir.path()));
        QVERIFY(!path.isEmpty());
        ModelSegmenter segmenter(path, ForwardEngine::Kind::bf16);
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("bf16 engine cannot run .*; using the fp32 engine"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("fp32 engine cannot run .*Mul.*OpenCV DNN"));
        QImage grey(64, 64, QImage::Format_RGBA8888);
        grey.fill(QColor(255, 255, 255));
        const cv::Mat probability = segmenter.probability(grey);
        QCOMPARE(segmenter.engineKind(), ForwardEngine::Kind::opencv);
        // White is 0.5 after the model's normalisation: sigmoid(2 * 0.5).
        QVERIFY(std::abs(probability.at<float>(500, 500) - 1.0f / (1.0f + std::exp(-1.0f))) <
                1e-5f);

        QTest::failOnWarning(QRegularExpression("engine cannot run"));
        ModelSegmenter again(path, ForwardEngine::Kind::bf16);
        again.prepare({});
        QCOMPARE(again.engineKind(), ForwardEngine::Kind::opencv);
        // The real model asked for in bf16 runs in fp32 where bf16 cannot, not in OpenCV.
        ModelSegmenter real({}, ForwardEngine::Kind::bf16);
        real.prepare({});
        QCOMPARE(real.engineKind(), ForwardEngine::unsupported(ForwardEngine::Kind::bf16)
                                        ? ForwardEngine::Kind::fp32
                                        : ForwardEngine::Kind::bf16);
    }

    // A model other than the pinned one is refused before either engine reads it: OpenCV
    // crashes on the real graph with its weights removed.
    void modelWithoutWeightsIsRefusedUnread_data() {
        QTest::addColumn<ForwardEngine::Kind>("kind");
        QTest::newRow("opencv") << ForwardEngine::Kind::opencv;
        QTest::newRow("fp32") << ForwardEngine::Kind::fp32;
    }
    void modelWithoutWeightsIsRefusedUnread() {
        QFETCH(ForwardEngine::Kind, kind);
        onnx::ModelProto model;
        {
            std::ifstream in(ModelSegmenter::locateModel().toStdString(), std::ios::binary);
            QVERIFY(model.ParseFromIstream(&in));
        }
        QVERIFY(model.graph().initializer_size() > 0);
        model.mutable_graph()->clear_initializer();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("weightless.onnx"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(model.SerializeAsString()));
        file.close();

        ModelSegmenter segmenter(path, kind, std::nullopt, ModelSegmenter::pinnedSha256());
        QImage grey(64, 64, QImage::Format_RGBA8888);
        grey.fill(Qt::gray);
        try {
            segmenter.probability(grey);
            QFAIL("a model without weights was run");
        } catch (const SegmenterError& error) {
            QCOMPARE(error.description(),
                     QStringLiteral("The segmentation model at %1 is damaged or not the expected "
                                    "one. Delete it and run make in the Parvel source folder to "
                                    "set it up again.")
                         .arg(path));
        }
        QVERIFY(!segmenter.engineLoaded());
    }

    // A model that passed its check is not taken on trust once the file changes.
    void changedModelIsCheckedAgain() {
        QTemporaryDir dir;
        const QString path = writeModelWithMul(QDir(dir.path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = file.readAll();
        const QByteArray sha256 =
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        QImage grey(64, 64, QImage::Format_RGBA8888);
        grey.fill(Qt::gray);
        ModelSegmenter(path, ForwardEngine::Kind::opencv, std::nullopt, sha256).probability(grey);

        QByteArray changed = bytes;
        changed[changed.size() - 1] = char(changed.back() ^ 1);
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(changed), bytes.size());
        QVERIFY(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(10),
                                 QFileDevice::FileModificationTime));
        file.close();
        ModelSegmenter again(path, ForwardEngine::Kind::opencv, std::nullopt, sha256);
        QVERIFY_THROWS_EXCEPTION(SegmenterError, again.probability(grey));
        QVERIFY(!again.engineLoaded());
    }

    // An idle service gives its memory back and builds the engine again when asked.
    void releasedWhenIdleAndBuiltAgain() {
        ModelSegmenter segmenter({}, ForwardEngine::Kind::fp32);
        const QImage coffee =
            QImage(TestSupport::fixture("coffee.jpg")).convertToFormat(QImage::Format_RGBA8888);
        segmenter.setIdleRelease(std::chrono::milliseconds(300));
        QVERIFY(!segmenter.engineLoaded());
        segmenter.prepare({});
        QVERIFY(segmenter.engineLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(!segmenter.engineLoaded(), 20000);
        const cv::Mat first = segmenter.probability(coffee);
        QVERIFY(segmenter.engineLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(!segmenter.engineLoaded(), 20000);
        const cv::Mat second = segmenter.probability(coffee);
        QCOMPARE(cv::norm(first, second, cv::NORM_INF), 0.0);
        segmenter.setIdleRelease(std::nullopt); // kept from now on
        QTest::qWait(600);
        QVERIFY(segmenter.engineLoaded());
    }

    // A forward asked to stop stops at its next layer and says so; the engine stays and
    // the next forward is whole.
    void aForwardStopsWhenAsked() {
        ModelSegmenter segmenter({}, ForwardEngine::Kind::fp32);
        segmenter.prepare({});
        QVERIFY(segmenter.engineLoaded());
        const QImage coffee =
            QImage(TestSupport::fixture("coffee.jpg")).convertToFormat(QImage::Format_RGBA8888);
        const StopToken before = StopToken::create();
        before.requestStop();
        QVERIFY_THROWS_EXCEPTION(Stopped, segmenter.probability(coffee, before));
        QCOMPARE(segmenter.forwardTime().count(), 0);

        const StopToken during = StopToken::create();
        std::atomic<bool> stopped = false;
        std::thread caller([&] {
            try {
                segmenter.probability(coffee, during);
            } catch (const Stopped&) {
                stopped = true;
            }
        });
        QTRY_VERIFY(segmenter.forwarding());
        during.requestStop();
        caller.join();
        QVERIFY(stopped);
        QVERIFY(segmenter.engineLoaded());
        QVERIFY(cv::countNonZero(segmenter.probability(coffee) >= 0.5f) > 1000);
    }

    // Readying the engine stops at its next step once its caller no longer wants it, unless a
    // forward waits for the engine; the next forward builds it.
    void aBuildStopsOnceNoOneWantsIt() {
        const QImage coffee =
            QImage(TestSupport::fixture("coffee.jpg")).convertToFormat(QImage::Format_RGBA8888);
        const auto found = [](const cv::Mat& probability) {
            return cv::countNonZero(probability >= 0.5f) > 1000;
        };
        {
            ModelSegmenter segmenter({}, ForwardEngine::Kind::fp32);
            std::atomic<int> asked = 0;
            segmenter.prepare(StopToken::polling([&] { return ++asked >= 3; }));
            QVERIFY(!segmenter.engineLoaded());
            // The build and the model's hash each ask at most once more.
            QVERIFY2(asked <= 4, qPrintable(QString::number(asked)));
            QVERIFY(found(segmenter.probability(coffee)));
            QVERIFY(segmenter.engineLoaded());
        }
        {
            ModelSegmenter segmenter({}, ForwardEngine::Kind::fp32);
            std::atomic<int> asked = 0;
            std::atomic<bool> queued = false, forwarded = false;
            std::thread forward;
            // At the second question a forward comes to wait for the engine; from then on
            // the preparation's caller no longer wants it.
            segmenter.prepare(StopToken::polling([&] {
                if (++asked == 2) {
                    forward =
                        std::thread([&] { forwarded = found(segmenter.probability(coffee)); });
                    while (segmenter.waiting() == 0)
                        std::this_thread::yield();
                    queued = true;
                }
                return queued.load();
            }));
            QVERIFY(segmenter.engineLoaded());
            QVERIFY(asked > 4);
            forward.join();
            QVERIFY(forwarded);
        }
    }

    // The executor's threads are the cores the process may use, but one left for the GUI
    // thread where there are more than two.
    void threadsFollowTheAffinity() {
        cpu_set_t all;
        QCOMPARE(sched_getaffinity(0, sizeof(all), &all), 0);
        if (CPU_COUNT(&all) < 2)
            QSKIP("needs two cores");
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        QCOMPARE(sched_setaffinity(0, sizeof(two), &two), 0);
        QCOMPARE(ForwardEngine::usableCores(), 2);
        QCOMPARE(ForwardEngine::forwardThreads(), 2);
        ModelSegmenter segmenter({}, ForwardEngine::Kind::fp32);
        segmenter.prepare({});
        const QString description = segmenter.engineDescription();
        sched_setaffinity(0, sizeof(all), &all);
        QVERIFY2(description.contains("2 threads"), qPrintable(description));
        QCOMPARE(ForwardEngine::usableCores(), CPU_COUNT(&all));
        QCOMPARE(ForwardEngine::forwardThreads(),
                 CPU_COUNT(&all) > 2 ? CPU_COUNT(&all) - 1 : CPU_COUNT(&all));
    }
};

PARVEL_TEST_GUILESS_MAIN(EngineModelTest)
#include "tst_engine_model.moc"
