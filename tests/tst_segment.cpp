// The segmentation service without its model: splitting a soft map into subjects, the
// model's input, and what the user is told when the model is missing or broken.
#include "ModelSegmenter.h"
#include "SubjectAnalysis.h"
#include "SubjectSplit.h"
#include "TestMain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <opencv2/imgproc.hpp>

Q_DECLARE_METATYPE(cv::Mat)

namespace {

// A soft map with a large disc (with a faint halo), a smaller disc, and a speck close to the
// smaller one, 200 x 100: the grid of a 200 x 100 image.
cv::Mat discs() {
    cv::Mat map(100, 200, CV_32FC1, cv::Scalar(0.0));
    cv::circle(map, {50, 50}, 40, 0.3, cv::FILLED);
    cv::circle(map, {50, 50}, 30, 1.0, cv::FILLED);
    cv::circle(map, {150, 50}, 15, 0.9, cv::FILLED);
    cv::rectangle(map, cv::Rect(172, 50, 2, 2), 0.8, cv::FILLED); // 4 cells, under 0.1 %
    return map;
}

int labelAt(const InstanceObservation& observation, int x, int y) {
    return observation.labels().at<std::uint8_t>(y, x);
}

int ownerAt(const InstanceObservation& observation, int x, int y) {
    return observation.owners().at<std::uint8_t>(y, x);
}

} // namespace

// Where a test image is see-through.
enum Alpha { opaque, everywhere, lastPixel };

class SegmentTest : public QObject {
    Q_OBJECT
private slots:
    void gridSize_data() {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("grid");
        QTest::newRow("landscape") << QSize(2560, 1920) << QSize(1024, 768);
        QTest::newRow("portrait") << QSize(1920, 2560) << QSize(768, 1024);
        QTest::newRow("small keeps its size") << QSize(300, 200) << QSize(300, 200);
        QTest::newRow("thin") << QSize(4000, 10) << QSize(1024, 3);
        QTest::newRow("one pixel") << QSize(1, 1) << QSize(1, 1);
    }

    void gridSize() {
        QFETCH(QSize, image);
        QFETCH(QSize, grid);
        QCOMPARE(SubjectSplit::gridSize(image), grid);
    }

    void splitNumbersSubjectsLargestFirst() {
        const auto observation = SubjectSplit::split(discs(), {200, 100});
        QVERIFY(observation);
        QCOMPARE(observation->allInstances(), (std::set<qint64>{1, 2}));
        QCOMPARE(observation->labels().size(), cv::Size(200, 100));
        QCOMPARE(labelAt(*observation, 50, 50), 1);
        QCOMPARE(labelAt(*observation, 150, 50), 2);
        QCOMPARE(labelAt(*observation, 5, 5), 0);
        // The speck and the halo are no subjects of their own; they go with their nearest.
        QCOMPARE(labelAt(*observation, 172, 50), 2);
        QCOMPARE(ownerAt(*observation, 172, 50), 2);
        QCOMPARE(labelAt(*observation, 50, 15), 0); // halo: not clickable
        QCOMPARE(ownerAt(*observation, 50, 15), 1); // but in subject 1's mask
    }

    void splitMasksLoseNothing() {
        const cv::Mat map = discs();
        const auto observation = SubjectSplit::split(map, {200, 100});
        QVERIFY(observation);
        cv::Mat expected;
        cv::resize(map, expected, {400, 200}, 0, 0, cv::INTER_LINEAR);
        const Mask all = observation->scaledMask({1, 2}, {400, 200});
        QCOMPARE(cv::norm(all.plane(), expected, cv::NORM_INF), 0.0);

        const Mask second = observation->scaledMask({2}, {400, 200});
        QCOMPARE(second.at(100, 100), 0.0f);  // the large disc
        QVERIFY(second.at(300, 100) > 0.89f); // the small disc
        QVERIFY(second.at(345, 101) > 0.5f);  // the speck beside it
        const Mask first = observation->scaledMask({1}, {400, 200});
        QVERIFY(std::abs(first.at(100, 25) - 0.3f) < 1e-6f); // the halo
    }

    void splitFindsNothing_data() {
        QTest::addColumn<double>("level");
        QTest::addColumn<int>("speckSide");
        QTest::newRow("all below the threshold") << 0.49 << 100;
        QTest::newRow("nothing") << 0.0 << 0;
        QTest::newRow("only a speck") << 1.0 << 4;
    }

    void splitFindsNothing() {
        QFETCH(double, level);
        QFETCH(int, speckSide);
        cv::Mat map(100, 200, CV_32FC1, cv::Scalar(0.0));
        map(cv::Rect(0, 0, speckSide, speckSide / 2)).setTo(level);
        QVERIFY(!SubjectSplit::split(map, {200, 100}));
    }

    void splitKeepsAtMost255Subjects() {
        // 400 equal rectangles: the first 255 in raster order are subjects, and the rest still
        // belong to their nearest subject's mask.
        cv::Mat map(400, 800, CV_32FC1, cv::Scalar(0.0));
        for (int row = 0; row < 20; ++row)
            for (int column = 0; column < 20; ++column)
                map(cv::Rect(column * 40 + 5, row * 20 + 2, 30, 15)).setTo(1.0);
        const auto observation = SubjectSplit::split(map, {800, 400});
        QVERIFY(observation);
        QCOMPARE(observation->allInstances().size(), std::size_t(255));
        QCOMPARE(labelAt(*observation, 20, 10), 1);
        QCOMPARE(labelAt(*observation, 60, 10), 2);
        // The last rectangle is nearest to the last subject of the row above the cut-off (row
        // 11, column 19: number 240).
        QCOMPARE(labelAt(*observation, 780, 390), 240);
        std::set<qint64> all(observation->allInstances());
        const Mask mask = observation->scaledMask(all, {800, 400});
        QCOMPARE(cv::norm(mask.plane(), map, cv::NORM_INF), 0.0);
    }

    // Shapes drawn on the grid of a 400 x 300 image, each with the image it came from (grey
    // ground, a little grain); how many subjects each is.
    void splitTellsTouchingSubjectsApart_data() {
        QTest::addColumn<cv::Mat>("map");
        QTest::addColumn<cv::Mat>("image");
        QTest::addColumn<int>("subjects");
        const auto blank = [] { return cv::Mat(300, 400, CV_32FC1, cv::Scalar(0.0)); };
        const auto photo = [] { return cv::Mat(300, 400, CV_8UC3, cv::Scalar(128, 128, 128)); };
        const auto grainy = [](cv::Mat image) {
            cv::Mat grain(image.size(), CV_16SC3);
            cv::theRNG().state = 7;
            cv::randn(grain, 0.0, 4.0);
            cv::Mat noisy;
            cv::add(image, grain, noisy, cv::noArray(), CV_8UC3);
            return noisy;
        };
        const cv::Scalar red(200, 40, 30), blue(40, 60, 190), green(60, 170, 70);

        // One overlaps the other by a tenth of its width.
        const auto pair = [&](cv::Mat& map, cv::Mat& image, cv::Scalar left, cv::Scalar right) {
            map = blank();
            image = photo();
            cv::circle(map, {140, 150}, 70, 1.0, cv::FILLED);
            cv::circle(map, {266, 150}, 70, 1.0, cv::FILLED);
            cv::circle(image, {140, 150}, 70, left, cv::FILLED);
            cv::circle(image, {266, 150}, 70, right, cv::FILLED);
            image = grainy(image);
        };
        cv::Mat map, image;
        pair(map, image, red, blue);
        QTest::newRow("two touching discs of two colours") << map << image << 2;
        QTest::newRow("the same without the image") << map << cv::Mat() << 1;
        // Nothing in the image tells them apart: one thing of that shape (a peanut, a snowman).
        pair(map, image, red, red);
        QTest::newRow("two touching discs of one colour") << map << image << 1;
        cv::Mat flat = photo();
        flat.setTo(red, map >= 0.5);
        QTest::newRow("the same without grain") << map << flat << 1;

        cv::Mat unequal = blank(), unequalImage = photo();
        cv::circle(unequal, {150, 150}, 80, 1.0, cv::FILLED);
        cv::circle(unequal, {268, 150}, 50, 1.0, cv::FILLED);
        cv::circle(unequalImage, {150, 150}, 80, green, cv::FILLED);
        cv::circle(unequalImage, {268, 150}, 50, red, cv::FILLED);
        QTest::newRow("a disc against a smaller one") << unequal << grainy(unequalImage) << 2;

        cv::Mat row = blank(), rowImage = photo();
        for (const auto& [x, colour] : {std::pair{74, red}, {190, blue}, {306, green}}) {
            cv::circle(row, {x, 150}, 64, 1.0, cv::FILLED);
            cv::circle(rowImage, {x, 150}, 64, colour, cv::FILLED);
        }
        QTest::newRow("three in a row") << row << grainy(rowImage) << 3;

        // A bar thinner than a third of the discs' radius joins them: one thing, as a handle
        // or a leash would, whatever its colours.
        cv::Mat dumbbell = blank(), dumbbellImage = photo();
        cv::circle(dumbbell, {90, 150}, 60, 1.0, cv::FILLED);
        cv::circle(dumbbell, {310, 150}, 60, 1.0, cv::FILLED);
        cv::rectangle(dumbbell, cv::Rect(90, 142, 220, 16), 1.0, cv::FILLED);
        cv::rectangle(dumbbellImage, cv::Rect(90, 142, 220, 16), green, cv::FILLED);
        cv::circle(dumbbellImage, {90, 150}, 60, red, cv::FILLED);
        cv::circle(dumbbellImage, {310, 150}, 60, blue, cv::FILLED);
        QTest::newRow("dumbbell with a thin bar") << dumbbell << grainy(dumbbellImage) << 1;

        // Single shapes of one colour whose outline alone has necks.
        const auto alone = [&](const cv::Mat& shape) {
            cv::Mat image = photo();
            image.setTo(blue, shape >= 0.5);
            return grainy(image);
        };
        cv::Mat pill = blank(); // a neck of most of its width is no contact
        cv::ellipse(pill, {200, 150}, {170, 60}, 0, 0, 360, 1.0, cv::FILLED);
        QTest::newRow("elongated") << pill << alone(pill) << 1;

        // A body on four legs with a head: the legs and the head are thinner than the body.
        cv::Mat legged = blank();
        cv::ellipse(legged, {200, 120}, {120, 55}, 0, 0, 360, 1.0, cv::FILLED);
        for (const int x : {110, 150, 250, 290})
            cv::rectangle(legged, cv::Rect(x - 9, 140, 18, 140), 1.0, cv::FILLED);
        cv::circle(legged, {345, 60}, 30, 1.0, cv::FILLED);
        cv::line(legged, {290, 110}, {345, 60}, 1.0, 16);
        QTest::newRow("legged") << legged << alone(legged) << 1;

        cv::Mat person = blank(); // head on a neck over a torso
        cv::circle(person, {200, 60}, 34, 1.0, cv::FILLED);
        cv::rectangle(person, cv::Rect(186, 80, 28, 40), 1.0, cv::FILLED);
        cv::ellipse(person, {200, 200}, {75, 90}, 0, 0, 360, 1.0, cv::FILLED);
        QTest::newRow("head on a torso") << person << alone(person) << 1;

        // Two touching discs of one colour with a dark stripe across one of them: an edge
        // inside a body, not between the discs, confirms no cut.
        pair(map, image, red, red);
        cv::line(image, {266, 80}, {266, 220}, cv::Scalar(20, 20, 20), 6);
        QTest::newRow("one colour, an edge elsewhere") << map << image << 1;
    }

    void splitTellsTouchingSubjectsApart() {
        QFETCH(cv::Mat, map);
        QFETCH(cv::Mat, image);
        QFETCH(int, subjects);
        const auto observation = SubjectSplit::split(map, {400, 300}, image);
        QVERIFY(observation);
        QCOMPARE(int(observation->allInstances().size()), subjects);
        // Every shape cell belongs to a subject, and the subjects cover the shape exactly.
        const cv::Mat shape = map >= SubjectSplit::kThreshold;
        QCOMPARE(cv::countNonZero(shape != (observation->labels() > 0)), 0);
    }

    // A small disc lies deep over a large one: the contact is the small disc's outline, not the
    // neck's narrowest line, and the subjects follow the colours there.
    void splitCutFollowsTheImageEdge() {
        cv::Mat map(300, 400, CV_32FC1, cv::Scalar(0.0));
        cv::Mat image(300, 400, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::circle(map, {150, 150}, 100, 1.0, cv::FILLED);
        cv::circle(map, {295, 150}, 60, 1.0, cv::FILLED);
        cv::circle(image, {150, 150}, 100, cv::Scalar(200, 40, 30), cv::FILLED);
        cv::circle(image, {295, 150}, 60, cv::Scalar(40, 60, 190), cv::FILLED);
        const auto observation = SubjectSplit::split(map, {400, 300}, image);
        QVERIFY(observation);
        QCOMPARE(int(observation->allInstances().size()), 2);
        cv::Mat small(map.size(), CV_8UC1, cv::Scalar(0));
        cv::circle(small, {295, 150}, 60, 255, cv::FILLED);
        const cv::Mat large = (map >= 0.5) & (small == 0);
        const cv::Mat labels = observation->labels();
        // Larger first: the large disc is subject 1. A cell or two of slack where the outlines
        // cross.
        QVERIFY(cv::countNonZero(large & (labels != 1)) <= 0.005 * cv::countNonZero(large));
        QVERIFY(cv::countNonZero(small & (labels != 2)) <= 0.005 * cv::countNonZero(small));
    }

    void observationRefusesWrongPlanes() {
        const cv::Mat probability(4, 4, CV_32FC1, cv::Scalar(1));
        const cv::Mat owners(4, 4, CV_8UC1, cv::Scalar(1));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 InstanceObservation(owners, owners, std::set<qint64>{1}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 InstanceObservation(probability, probability, {1}));
    }

    // The model sees the same square whatever the pixels' format: each is read in its own
    // byte order or converted, shrunk or enlarged. Straight RGBA is read in place only when
    // every pixel is opaque, down to the last.
    void inputIsTheSameInEveryPixelFormat_data() {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<int>("alpha");
        QTest::addColumn<QSize>("size");
        for (const QSize size : {QSize(1500, 1100), QSize(300, 200)}) {
            const QByteArray side = size.width() > 1024 ? "shrunk" : "enlarged";
            QTest::newRow("RGB32 " + side) << QImage::Format_RGB32 << int(opaque) << size;
            QTest::newRow("RGBX8888 " + side) << QImage::Format_RGBX8888 << int(opaque) << size;
            QTest::newRow("ARGB32 premultiplied " + side)
                << QImage::Format_ARGB32_Premultiplied << int(everywhere) << size;
            QTest::newRow("ARGB32 " + side) << QImage::Format_ARGB32 << int(everywhere) << size;
            QTest::newRow("RGB888 " + side) << QImage::Format_RGB888 << int(opaque) << size;
            QTest::newRow("RGBA8888 opaque " + side)
                << QImage::Format_RGBA8888 << int(opaque) << size;
            QTest::newRow("RGBA8888 translucent " + side)
                << QImage::Format_RGBA8888 << int(everywhere) << size;
            QTest::newRow("RGBA8888 last pixel clear " + side)
                << QImage::Format_RGBA8888 << int(lastPixel) << size;
        }
    }
    void inputIsTheSameInEveryPixelFormat() {
        QFETCH(QImage::Format, format);
        QFETCH(int, alpha);
        QFETCH(QSize, size);
        cv::Mat noise(size.height(), size.width(), CV_8UC4);
        cv::randu(noise, 0, 256);
        QImage straight(size, QImage::Format_RGBA8888);
        for (int y = 0; y < size.height(); ++y) {
            std::memcpy(straight.scanLine(y), noise.ptr(y), std::size_t(size.width()) * 4);
            if (alpha != everywhere)
                for (int x = 0; x < size.width(); ++x)
                    straight.scanLine(y)[4 * x + 3] = 255;
        }
        if (alpha == lastPixel) // a bright pixel, so that being taken as opaque would show
            straight.setPixelColor(size.width() - 1, size.height() - 1, QColor(255, 255, 255, 0));
        const cv::Mat expected = ModelSegmenter::inputSquare(
            straight.convertToFormat(QImage::Format_RGBA8888_Premultiplied));
        const cv::Mat square = ModelSegmenter::inputSquare(straight.convertToFormat(format));
        QCOMPARE(square.type(), expected.type());
        QCOMPARE(cv::norm(square, expected, cv::NORM_INF), 0.0);
    }

    void inputIsRgbTopRowFirstOverWhite() {
        // Top row: opaque red, transparent; bottom row: opaque blue, half-covered black.
        QImage image(2, 2, QImage::Format_RGBA8888);
        image.setPixelColor(0, 0, QColor(255, 0, 0));
        image.setPixelColor(1, 0, QColor(0, 0, 0, 0));
        image.setPixelColor(0, 1, QColor(0, 0, 255));
        image.setPixelColor(1, 1, QColor(0, 0, 0, 128));
        const cv::Mat blob = ModelSegmenter::inputBlob(image);
        QCOMPARE(blob.dims, 4);
        QCOMPARE((std::vector<int>(blob.size.p, blob.size.p + 4)),
                 (std::vector<int>{1, 3, 1024, 1024}));
        const auto at = [&](int channel, int x, int y) {
            return blob.ptr<float>(0, channel)[y * 1024 + x];
        };
        const float low = -0.5f, high = 0.5f;
        // Top-left corner: red.
        QCOMPARE(at(0, 10, 10), high);
        QCOMPARE(at(1, 10, 10), low);
        QCOMPARE(at(2, 10, 10), low);
        // Top-right: nothing there, seen as white.
        for (int channel = 0; channel < 3; ++channel)
            QCOMPARE(at(channel, 1013, 10), high);
        // Bottom-left: blue.
        QCOMPARE(at(0, 10, 1013), low);
        QCOMPARE(at(2, 10, 1013), high);
        // Bottom-right: black at half cover over white is mid grey.
        QVERIFY(std::abs(at(1, 1013, 1013)) < 0.01f);
    }

    void missingModelTellsWhatToRun() {
        auto segmenter =
            std::make_shared<ModelSegmenter>(QStringLiteral("/nonexistent/model.onnx"));
        QImage image(32, 32, QImage::Format_RGBA8888);
        image.fill(Qt::white);
        for (int attempt = 0; attempt < 2; ++attempt) { // still missing on the second try
            try {
                SubjectAnalysis::analyze(image, segmenter);
                QFAIL("analyze returned");
            } catch (const SegmenterError& error) {
                QCOMPARE(error.description(),
                         QStringLiteral("The segmentation model is missing. Run make in the "
                                        "Parvel source folder to set it up."));
            }
        }
    }

    void unreadableModelNamesItsFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("broken.onnx"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a model");
        file.close();
        ModelSegmenter segmenter(path);
        QImage image(8, 8, QImage::Format_RGBA8888);
        image.fill(Qt::white);
        try {
            segmenter.segmentInstances(image, {});
            QFAIL("segmentInstances returned");
        } catch (const SegmenterError& error) {
            QVERIFY2(error.description().startsWith(
                         QStringLiteral("The segmentation model at %1 can't be read.").arg(path)),
                     qPrintable(error.description()));
        }
    }

    void modelIsLookedForBesideTheExecutableFirst() {
        const QStringList candidates =
            ModelSegmenter::modelCandidates(QStringLiteral("/opt/p/bin"));
        QCOMPARE(candidates.size(), 3);
        QCOMPARE(candidates[0], QStringLiteral("/opt/p/share/parvel/" PARVEL_MODEL_NAME));
        QCOMPARE(candidates[1], QStringLiteral(PARVEL_INSTALL_MODEL_DIR "/" PARVEL_MODEL_NAME));
        QCOMPARE(candidates[2], QStringLiteral(PARVEL_BUILD_MODEL_DIR "/" PARVEL_MODEL_NAME));
    }
};

PARVEL_TEST_GUILESS_MAIN(SegmentTest)
#include "tst_segment.moc"
