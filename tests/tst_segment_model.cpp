// Segmentation quality with the real model on real photographs (scaled-down public-domain
// fixtures, see THIRD_PARTY.md). The model is read once for the whole process.
#include "EdgeRefine.h"
#include "ModelSegmenter.h"
#include "ParvelError.h"
#include "SubjectAnalysis.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QTest>
#include <future>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace {

QImage photo(const QString& name) {
    QImage image(TestSupport::fixture(name));
    return image.convertToFormat(QImage::Format_RGBA8888);
}

// The model's own output for an opaque photo smaller than its input, scaled to the photo,
// computed apart from ModelSegmenter: its own net, and the model's input made the plain way
// (RGB enlarged bilinearly to 1024 x 1024, value / 255 - 0.5).
cv::Mat rawOutput(const QImage& image) {
    static cv::dnn::Net net = cv::dnn::readNetFromONNX(ModelSegmenter::locateModel().toStdString());
    QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    const cv::Mat pixels(rgb.height(), rgb.width(), CV_8UC3, rgb.bits(),
                         std::size_t(rgb.bytesPerLine()));
    cv::Mat square;
    cv::resize(pixels, square, {1024, 1024}, 0, 0, cv::INTER_LINEAR);
    net.setInput(cv::dnn::blobFromImage(square, 1.0 / 255.0, {}, cv::Scalar::all(127.5), false));
    const cv::Mat output = net.forward();
    const cv::Mat plane(1024, 1024, CV_32FC1, const_cast<uchar*>(output.data));
    cv::Mat scaled;
    cv::resize(plane, scaled, cv::Size(image.width(), image.height()), 0, 0, cv::INTER_LINEAR);
    return scaled;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat inA = a > 0.5f, inB = b > 0.5f;
    return double(cv::countNonZero(inA & inB)) / double(cv::countNonZero(inA | inB));
}

// The coin pair on top, the plain background continued below it to twice the height.
QImage coinsOnTop() {
    const QImage pair = photo(QStringLiteral("coins-pair.png"));
    QImage tall(pair.width(), pair.height() * 2, QImage::Format_RGBA8888);
    for (int y = 0; y < tall.height(); ++y)
        std::memcpy(tall.scanLine(y), pair.constScanLine(std::min(y, pair.height() - 1)),
                    std::size_t(pair.bytesPerLine()));
    return tall;
}

} // namespace

class SegmentModelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(!ModelSegmenter::locateModel().isEmpty(), "no model: run make first");
        QVERIFY(ModelSegmenter::shared()->supportsInstances());
    }

    void allSubjectsMaskIsTheModelsOutput_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("minimumSubjects");
        QTest::newRow("coffee cup") << "coffee.jpg" << 1;
        QTest::newRow("rocket and towers, with specks") << "rocket.jpg" << 2;
    }

    void allSubjectsMaskIsTheModelsOutput() {
        QFETCH(QString, fixture);
        QFETCH(int, minimumSubjects);
        const QImage image = photo(fixture);
        const auto analysis = SubjectAnalysis::analyze(image, ModelSegmenter::shared());
        QVERIFY(int(analysis->instances().size()) >= minimumSubjects);
        const Mask mask = analysis->mask(std::nullopt);
        QCOMPARE(mask.size(), image.size());

        // Refined on the photo's edges as every mask is, the refinement's reach being two
        // cells of the model's grid, and its raises kept where they reach the subject.
        const Mask model(rawOutput(image));
        const int radius = EdgeRefine::radiusFor(image.size(), {1024, 1024});
        const cv::Mat raw = EdgeRefine::connectedRaises(EdgeRefine::refine(model, image, radius),
                                                        model, 2 * EdgeRefine::reachOf(radius))
                                .plane();
        const double overlap = iou(mask.plane(), raw);
        QVERIFY2(overlap >= 0.99, qPrintable(QStringLiteral("IoU %1").arg(overlap)));
        // Soft edges too: nothing is cut away or added.
        const double difference = cv::mean(cv::abs(mask.plane() - raw))[0];
        QVERIFY2(difference < 0.01,
                 qPrintable(QStringLiteral("mean difference %1").arg(difference)));
    }

    void separatedCoinsAreTwoSubjectsTopRowFirst() {
        const QImage image = coinsOnTop(); // 144 x 190
        const auto analysis = SubjectAnalysis::analyze(image, ModelSegmenter::shared());
        QCOMPARE(analysis->instances(), (std::set<qint64>{1, 2}));
        QVERIFY(analysis->labels());

        // The larger coin (right) is subject 1, the smaller (left) subject 2.
        const QPointF large(94.0 / 144, 43.0 / 190), small(36.0 / 144, 52.0 / 190);
        QCOMPARE(analysis->label(large), 1);
        QCOMPARE(analysis->label(small), 2);
        QCOMPARE(analysis->label({7.0 / 144, 9.0 / 190}), 0);
        // Mirrored to the bottom half there is only background: nothing is flipped.
        QCOMPARE(analysis->label({large.x(), 1.0 - large.y()}), 0);
        QCOMPARE(analysis->label({small.x(), 1.0 - small.y()}), 0);

        // Each subject's mask holds its own coin and not the other.
        const Mask first = analysis->mask(1), second = analysis->mask(2);
        QCOMPARE(first.size(), image.size());
        QVERIFY(first.at(94, 43) > 0.9f && first.at(36, 52) < 0.01f);
        QVERIFY(second.at(36, 52) > 0.9f && second.at(94, 43) < 0.01f);
    }

    void uniformImageHasNoSubject_data() {
        QTest::addColumn<QColor>("colour");
        QTest::newRow("grey") << QColor(128, 128, 128);
        QTest::newRow("white") << QColor(Qt::white);
        QTest::newRow("black") << QColor(Qt::black);
    }

    void uniformImageHasNoSubject() {
        QFETCH(QColor, colour);
        QImage wall(640, 480, QImage::Format_RGBA8888);
        wall.fill(colour);
        QVERIFY_THROWS_EXCEPTION(ParvelError,
                                 SubjectAnalysis::analyze(wall, ModelSegmenter::shared()));
    }

    // The mirror image's reading lies over the image, whether its scaled square was kept from
    // the image's reading just before or made anew after another image's.
    void theMirrorImagesReadingLiesOverTheImage() {
        const auto segmenter = ModelSegmenter::shared();
        const QImage image = photo(QStringLiteral("rocket.jpg"));
        cv::Mat expected;
        cv::flip(segmenter->reading(image.mirrored(true, false), false, {}), expected, 1);
        segmenter->reading(image, false, {});
        const cv::Mat kept = segmenter->reading(image, true, {});
        segmenter->reading(photo(QStringLiteral("coffee.jpg")), false, {});
        const cv::Mat anew = segmenter->reading(image, true, {});
        QCOMPARE(cv::norm(kept, anew, cv::NORM_INF), 0.0);
        const double mean = cv::norm(kept, expected, cv::NORM_L1) / double(kept.total());
        QVERIFY2(mean < 1e-3, qPrintable(QString::number(mean)));
        cv::Mat unflipped;
        cv::flip(kept, unflipped, 1);
        QVERIFY(cv::norm(unflipped, expected, cv::NORM_L1) / double(kept.total()) > 10 * mean);
    }

    // A batch makes its next images' inputs while a forward runs: each reading is the one the
    // image gives unprepared, the image's own, whether its input was made ahead, pushed out
    // by later ones, or made of pixels changed since.
    void preparedReadingsAreTheImagesOwn() {
        const auto segmenter = ModelSegmenter::shared();
        const QImage rocket = photo(QStringLiteral("rocket.jpg"));
        const QImage coffee = photo(QStringLiteral("coffee.jpg"));
        QImage changed = rocket.copy();
        const cv::Mat ofRocket = segmenter->reading(rocket, false, {});
        const cv::Mat ofCoffee = segmenter->reading(coffee, false, {});
        const cv::Mat ofRocketMirrored = segmenter->reading(rocket, true, {});
        QImage darkened = rocket.copy();
        darkened.fill(Qt::black);
        const cv::Mat ofDarkened = segmenter->reading(darkened, false, {});

        segmenter->prepareReading(changed);
        changed.fill(Qt::black); // after its input was made: that input is not its own now
        QCOMPARE(cv::norm(segmenter->reading(changed, false, {}), ofDarkened, cv::NORM_INF), 0.0);

        segmenter->prepareReading(rocket);
        segmenter->prepareReading(coffee);
        segmenter->prepareReading(darkened); // the rocket's goes, the oldest of three
        QCOMPARE(cv::norm(segmenter->reading(coffee, false, {}), ofCoffee, cv::NORM_INF), 0.0);
        QCOMPARE(cv::norm(segmenter->reading(rocket, false, {}), ofRocket, cv::NORM_INF), 0.0);
        QCOMPARE(cv::norm(segmenter->reading(rocket, true, {}), ofRocketMirrored, cv::NORM_INF),
                 0.0);
        QVERIFY(cv::norm(ofRocket, ofCoffee, cv::NORM_INF) > 0.5);
    }

    void concurrentAnalysesAgree() {
        // The forwards are serialised inside the service; callers need no lock of their own.
        const QImage image = photo(QStringLiteral("coins-pair.png"));
        const auto alone = SubjectAnalysis::analyze(image, ModelSegmenter::shared());
        std::vector<std::future<std::shared_ptr<const SubjectAnalysis>>> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(std::async(std::launch::async, [&] {
                return SubjectAnalysis::analyze(image, ModelSegmenter::shared());
            }));
        for (auto& run : runs) {
            const auto analysis = run.get();
            QCOMPARE(analysis->instances(), alone->instances());
            QVERIFY(analysis->labels() == alone->labels());
        }
    }
};

PARVEL_TEST_GUILESS_MAIN(SegmentModelTest)
#include "tst_segment_model.moc"
