// SubjectAnalysis on both paths, driven by test segmenters: the instance path with chosen
// observations, and the person path, which the real (instance-offering) service never takes.
#include "ParvelError.h"
#include "SubjectAnalysis.h"
#include "TestMain.h"
#include "TestSegmenters.h"

#include <QTest>
#include <opencv2/imgproc.hpp>
#include <thread>

namespace {

QImage blankImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(Qt::gray);
    return image;
}

// A 64 x 48 observation: subject 1 owns the left half, subject 2 the right; the probability
// rises from 0 at the left edge to 1 at the right, so every column is told apart.
std::shared_ptr<const InstanceObservation> twoHalves() {
    cv::Mat probability(48, 64, CV_32FC1);
    for (int x = 0; x < 64; ++x)
        probability.col(x).setTo(float(x) / 63.0f);
    cv::Mat owners(48, 64, CV_8UC1, cv::Scalar(1));
    owners.colRange(32, 64).setTo(2);
    return std::make_shared<const InstanceObservation>(probability, owners, std::set<qint64>{1, 2});
}

std::shared_ptr<const SubjectAnalysis> analyzed(std::shared_ptr<const InstanceObservation> obs,
                                                QSize size = {640, 480}) {
    auto segmenter = std::make_shared<InstanceTestSegmenter>(
        std::vector<std::shared_ptr<const InstanceObservation>>{std::move(obs)});
    return SubjectAnalysis::analyze(blankImage(size.width(), size.height()), segmenter);
}

// One subject of probability `grid` (64 x 48) on the instance path, or as the person mask.
std::shared_ptr<Segmenter> segmenterFor(const cv::Mat& grid, bool instancePath) {
    if (instancePath)
        return std::make_shared<InstanceTestSegmenter>(
            std::vector<std::shared_ptr<const InstanceObservation>>{
                std::make_shared<const InstanceObservation>(
                    grid, cv::Mat(48, 64, CV_8UC1, cv::Scalar(1)), std::set<qint64>{1})});
    cv::Mat person;
    grid.convertTo(person, CV_8U, 255.0);
    return std::make_shared<PersonOnlyTestSegmenter>(person);
}

void addPathRows() {
    QTest::addColumn<bool>("instancePath");
    QTest::newRow("instances") << true;
    QTest::newRow("person") << false;
}

enum class Outcome { noSubject, serviceError };

} // namespace

Q_DECLARE_METATYPE(cv::Rect)

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(ParvelError)

class SubjectAnalysisTest : public QObject {
    Q_OBJECT
private slots:
    // The texts the user reads, exactly, with the plain apostrophe.
    // Two readings meet in logit space: a confident one outweighs a doubtful one, opposite
    // certainties cancel, and probabilities of 0 and 1 stay finite.
    void combineReadings_data() {
        QTest::addColumn<float>("first");
        QTest::addColumn<float>("second");
        QTest::addColumn<float>("combined");
        QTest::newRow("equal") << 0.8f << 0.8f << 0.8f;
        QTest::newRow("opposite") << 0.9f << 0.1f << 0.5f;
        QTest::newRow("confident and doubtful") << 0.99f << 0.4f << 0.8904f; // not their mean
        QTest::newRow("one and zero") << 1.0f << 0.0f << 0.5f;
        QTest::newRow("one and a doubt") << 1.0f << 0.2f << 0.9980f;
        QTest::newRow("both zero") << 0.0f << 0.0f << 1e-6f;
    }
    void combineReadings() {
        QFETCH(float, first);
        QFETCH(float, second);
        QFETCH(float, combined);
        const cv::Mat a(4, 6, CV_32FC1, cv::Scalar(first)), b(2, 3, CV_32FC1, cv::Scalar(second));
        // Either order, and the second stretched to the first's grid.
        for (const auto& [p, q] : {std::pair{a, b}, std::pair{b, a}}) {
            const cv::Mat out = SubjectAnalysis::combineReadings(p, q);
            QCOMPARE(out.size(), p.size());
            double low = 0, high = 0;
            cv::minMaxLoc(out, &low, &high);
            QVERIFY2(std::abs(low - combined) < 1e-4 && std::abs(high - combined) < 1e-4,
                     qPrintable(QString::number(low, 'g', 6)));
        }
    }

    // Agreement is the IoU of the two masks at one half; two empty masks agree.
    void maskAgreement_data() {
        QTest::addColumn<cv::Rect>("first");
        QTest::addColumn<cv::Rect>("second");
        QTest::addColumn<double>("agreement");
        QTest::newRow("the same") << cv::Rect(2, 2, 10, 10) << cv::Rect(2, 2, 10, 10) << 1.0;
        QTest::newRow("half of it") << cv::Rect(0, 0, 10, 10) << cv::Rect(0, 0, 5, 10) << 0.5;
        QTest::newRow("apart") << cv::Rect(0, 0, 5, 5) << cv::Rect(10, 10, 5, 5) << 0.0;
        QTest::newRow("both empty") << cv::Rect() << cv::Rect() << 1.0;
        QTest::newRow("one empty") << cv::Rect(0, 0, 4, 4) << cv::Rect() << 0.0;
    }
    void maskAgreement() {
        QFETCH(cv::Rect, first);
        QFETCH(cv::Rect, second);
        QFETCH(double, agreement);
        // Inside at 0.5 exactly, outside just below it.
        cv::Mat a(20, 20, CV_32FC1, cv::Scalar(0.49f)), b = a.clone();
        a(first).setTo(0.5f);
        b(second).setTo(0.5f);
        QCOMPARE(SubjectAnalysis::maskAgreement(a, b), agreement);
        QCOMPARE(SubjectAnalysis::maskAgreement(b, a), agreement);
    }

    void errorTexts_data() {
        QTest::addColumn<ParvelError>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("failed") << ParvelError::failed("No image found on the clipboard.")
                                << "No image found on the clipboard.";
        QTest::newRow("noSubject")
            << ParvelError::noSubject() << "No subject was found in this image.";
        QTest::newRow("loadFailed") << ParvelError::loadFailed() << "Couldn't read that image.";
    }

    void errorTexts() {
        QFETCH(ParvelError, error);
        QFETCH(QString, text);
        QCOMPARE(error.description(), text);
    }

    void analyzeFails_data() {
        QTest::addColumn<bool>("instancePath");
        QTest::addColumn<bool>("observation");
        QTest::addColumn<bool>("subjects");
        QTest::addColumn<QString>("serviceError");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("instances: no observation")
            << true << false << false << "" << Outcome::noSubject;
        QTest::newRow("instances: no subject") << true << true << false << "" << Outcome::noSubject;
        QTest::newRow("instances: service fails")
            << true << true << true << "The model broke." << Outcome::serviceError;
        QTest::newRow("person: no mask") << false << false << false << "" << Outcome::noSubject;
        QTest::newRow("person: service fails")
            << false << true << true << "No person service." << Outcome::serviceError;
    }

    void analyzeFails() {
        QFETCH(bool, instancePath);
        QFETCH(bool, observation);
        QFETCH(bool, subjects);
        QFETCH(QString, serviceError);
        QFETCH(Outcome, outcome);

        std::shared_ptr<Segmenter> segmenter;
        if (instancePath) {
            std::vector<std::shared_ptr<const InstanceObservation>> observations;
            if (observation) {
                auto instances = subjects ? std::set<qint64>{1} : std::set<qint64>{};
                observations.push_back(std::make_shared<const InstanceObservation>(
                    cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)), cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)),
                    instances));
            }
            auto service = std::make_shared<InstanceTestSegmenter>(observations);
            if (!serviceError.isEmpty())
                service->failWith(serviceError);
            segmenter = service;
        } else {
            auto service = std::make_shared<PersonOnlyTestSegmenter>(
                observation ? std::optional(cv::Mat(4, 4, CV_8UC1, cv::Scalar(255)))
                            : std::nullopt);
            if (!serviceError.isEmpty())
                service->failWith(serviceError);
            segmenter = service;
        }

        try {
            SubjectAnalysis::analyze(blankImage(8, 8), segmenter);
            QFAIL("analyze returned");
        } catch (const ParvelError& error) {
            QCOMPARE(outcome, Outcome::noSubject);
            QCOMPARE(error, ParvelError::noSubject());
            QCOMPARE(error.description(), QStringLiteral("No subject was found in this image."));
        } catch (const SegmenterError& error) {
            QCOMPARE(outcome, Outcome::serviceError);
            QCOMPARE(error.description(), serviceError); // unchanged
        }
    }

    void instancePathKeepsSubjectsAndLabels() {
        const auto analysis = analyzed(twoHalves());
        QCOMPARE(analysis->instances(), (std::set<qint64>{1, 2}));
        QVERIFY(analysis->labels());
        QCOMPARE(analysis->labels()->width, 64);
        QCOMPARE(analysis->labels()->height, 48);
        QCOMPARE(analysis->label({0.1, 0.5}), 1);
        QCOMPARE(analysis->label({0.9, 0.5}), 2);
    }

    void masksOfSubjectsAtImageSize() {
        const auto analysis = analyzed(twoHalves());
        const Mask all = analysis->mask(std::nullopt);
        const Mask first = analysis->mask(1);
        const Mask second = analysis->mask(2);
        const Mask unknown = analysis->mask(7); // passed on unchanged, owns nothing
        for (const Mask* mask : {&all, &first, &second, &unknown})
            QCOMPARE(mask->size(), QSize(640, 480));

        // Far from the cut between the subjects each mask is the probability or nothing; where
        // the probability says subject, far from where it stops saying so, the subject is solid.
        for (const int x : {20, 200, 440, 620}) {
            const float probability = all.at(x, 240);
            QVERIFY2(std::abs(probability - (x < 320 ? float(x) / 640.0f : 1.0f)) < 0.02f,
                     qPrintable(QString::number(x)));
            QCOMPARE(first.at(x, 240), x < 320 ? probability : 0.0f);
            QCOMPARE(second.at(x, 240), x < 320 ? 0.0f : probability);
            QCOMPARE(unknown.at(x, 240), 0.0f);
        }
        // At the cut the two share the probability out between them.
        for (int x = 300; x < 340; ++x)
            QVERIFY(std::abs(first.at(x, 10) + second.at(x, 10) - all.at(x, 10)) < 0.01f);
    }

    // A 640 x 480 image, dark left of column 320, with the model's edge blurred over three
    // cells of a 64 x 48 grid and 6 px (most of a cell) to the left of it: both paths hand out the
    // mask with its edge on the image's, a selected subject's mask too, and far from the edge the
    // model's values.
    void masksFollowTheImagesEdge_data() { addPathRows(); }

    void masksFollowTheImagesEdge() {
        QFETCH(bool, instancePath);
        QImage image = blankImage(640, 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 320; ++x)
                image.setPixelColor(x, y, QColor(40, 30, 20));
        cv::Mat grid(48, 64, CV_32FC1, cv::Scalar(0));
        grid.colRange(0, 30).setTo(1.0f);
        grid.col(30).setTo(0.8f);
        grid.col(31).setTo(0.45f);
        grid.col(32).setTo(0.1f);

        const std::shared_ptr<Segmenter> segmenter = segmenterFor(grid, instancePath);
        const auto analysis = SubjectAnalysis::analyze(image, segmenter);
        for (const std::optional<qint64> selected :
             {std::optional<qint64>(), std::optional<qint64>(1)}) {
            const Mask mask = analysis->mask(selected);
            for (const int y : {0, 240, 479}) {
                QVERIFY2(mask.at(318, y) > 0.5f && mask.at(321, y) < 0.5f,
                         qPrintable(QStringLiteral("row %1: %2 %3 %4 %5")
                                        .arg(y)
                                        .arg(mask.at(316, y))
                                        .arg(mask.at(318, y))
                                        .arg(mask.at(321, y))
                                        .arg(mask.at(323, y))));
                QCOMPARE(mask.at(100, y), 1.0f);
                QCOMPARE(mask.at(500, y), 0.0f);
            }
        }
    }

    // The model unsure over a whole subject (0.8 on a 24 x 20 block of its 64 x 48 grid): on
    // both paths the subject comes out opaque inside and as the model gave it at its edge.
    void unsureSubjectIsSolidInside_data() { addPathRows(); }

    void unsureSubjectIsSolidInside() {
        QFETCH(bool, instancePath);
        cv::Mat grid(48, 64, CV_32FC1, cv::Scalar(0));
        grid(cv::Rect(20, 14, 24, 20)).setTo(0.8f);
        const std::shared_ptr<Segmenter> segmenter = segmenterFor(grid, instancePath);
        const Mask mask = SubjectAnalysis::analyze(blankImage(640, 480), segmenter)->mask(1);
        QCOMPARE(mask.at(320, 240), 1.0f);
        // The block spans columns 200 to 440: its edge keeps the model's soft values.
        QVERIFY(std::abs(mask.at(206, 240) - 0.8f) < 0.02f);
        QCOMPARE(mask.at(100, 240), 0.0f);
    }

    void unreadableLabelsLeaveNoLabelMap() {
        // An empty label grid is a buffer that could not be read: no selection, masks still.
        const auto analysis = analyzed(std::make_shared<const InstanceObservation>(
            cv::Mat(48, 64, CV_32FC1, cv::Scalar(1)), cv::Mat(48, 64, CV_8UC1, cv::Scalar(1)),
            cv::Mat(), std::set<qint64>{1}));
        QVERIFY(!analysis->labels());
        QCOMPARE(analysis->label({0.5, 0.5}), 0);
        QCOMPARE(analysis->mask(1).at(320, 240), 1.0f);
    }

    void planesOfDifferentResolutions() {
        // Probability finer than the owner grid: each is scaled to the image on its own. Below
        // a half, so that no solid interior is made of it.
        cv::Mat probability(300, 400, CV_32FC1, cv::Scalar(0.25));
        cv::Mat owners(3, 4, CV_8UC1, cv::Scalar(0));
        owners.at<std::uint8_t>(0, 0) = 1;
        const auto analysis = analyzed(
            std::make_shared<const InstanceObservation>(probability, owners, std::set<qint64>{1}),
            {80, 60});
        const Mask mask = analysis->mask(1);
        QCOMPARE(mask.size(), QSize(80, 60));
        QCOMPARE(mask.at(5, 5), 0.25f);
        QCOMPARE(mask.at(75, 55), 0.0f);
        QCOMPARE(analysis->label({0.1, 0.1}), 1);
        QCOMPARE(analysis->label({0.9, 0.9}), 0);
    }

    // A 512 x 384 label map for a 2048 x 1536 image, each cell holding a value that tells its
    // column and row apart, read through a padded buffer (row distance 600 bytes).
    void label_data() {
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<int>("column"); // -1: no label at all
        QTest::addColumn<int>("row");
        QTest::newRow("centre-ish") << QPointF(0.5, 0.25) << 256 << 96;
        QTest::newRow("top-left") << QPointF(0, 0) << 0 << 0;
        QTest::newRow("bottom-right corner") << QPointF(1.0, 1.0) << 511 << 383;
        QTest::newRow("just left") << QPointF(-0.02, 0.5) << 0 << 192;
        QTest::newRow("below and right") << QPointF(1.02, 1.7) << 511 << 383;
        QTest::newRow("far above") << QPointF(0.3, -1e300) << 153 << 0;
        QTest::newRow("near the top") << QPointF(0.999, 0.001) << 511 << 0;
        QTest::newRow("not a number") << QPointF(qQNaN(), 0.5) << -1 << -1;
    }

    void label() {
        QFETCH(QPointF, point);
        QFETCH(int, column);
        QFETCH(int, row);
        const auto value = [](int x, int y) { return 1 + x % 16 + 16 * (y % 15); };
        cv::Mat padded(384, 600, CV_8UC1, cv::Scalar(0xEE));
        cv::Mat labels = padded.colRange(0, 512);
        for (int y = 0; y < 384; ++y)
            for (int x = 0; x < 512; ++x)
                labels.at<std::uint8_t>(y, x) = std::uint8_t(value(x, y));
        const auto analysis =
            analyzed(std::make_shared<const InstanceObservation>(
                         cv::Mat(384, 512, CV_32FC1, cv::Scalar(1)), labels, std::set<qint64>{1}),
                     {2048, 1536});
        QCOMPARE(analysis->label(point), column < 0 ? 0 : value(column, row));
    }

    void readLabelsDropsRowPadding() {
        const std::uint8_t rows[] = {1, 2, 3, 99, 99, //
                                     4, 5, 6, 99, 99};
        const auto map = SubjectAnalysis::readLabels({rows, 3, 2, 5});
        QVERIFY(map);
        QCOMPARE(map->width, 3);
        QCOMPARE(map->height, 2);
        QCOMPARE(map->data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
        QVERIFY(!SubjectAnalysis::readLabels({nullptr, 3, 2, 5}));
    }

    void personPath() {
        // 512 x 512 mask for a 2560 x 1920 image: stretched by 5 across and 3.75 down, top
        // row first. The person fills the block x < 256, y < 128.
        cv::Mat person(512, 512, CV_8UC1, cv::Scalar(0));
        person(cv::Rect(0, 0, 256, 128)).setTo(255);
        const auto analysis = SubjectAnalysis::analyze(
            blankImage(2560, 1920), std::make_shared<PersonOnlyTestSegmenter>(person));
        QVERIFY(analysis->instances().empty());
        QVERIFY(!analysis->labels());
        QCOMPARE(analysis->label({0.05, 0.05}), 0);

        const Mask all = analysis->mask(std::nullopt);
        QCOMPARE(all.size(), QSize(2560, 1920));
        QCOMPARE(all.at(1270, 470), 1.0f);
        QCOMPARE(all.at(1290, 470), 0.0f);
        QCOMPARE(all.at(1270, 490), 0.0f);
        QCOMPARE(all.at(100, 1800), 0.0f);
        // The person mask covers everyone at once: a selection changes nothing.
        const Mask selected = analysis->mask(2);
        QCOMPARE(cv::norm(selected.plane(), all.plane(), cv::NORM_INF), 0.0);
    }

    void personPathWithoutPeopleSucceeds() {
        const auto analysis = SubjectAnalysis::analyze(
            blankImage(40, 30),
            std::make_shared<PersonOnlyTestSegmenter>(cv::Mat(20, 20, CV_8UC1, cv::Scalar(0))));
        const Mask mask = analysis->mask(std::nullopt);
        QCOMPARE(mask.size(), QSize(40, 30));
        QCOMPARE(cv::countNonZero(mask.plane()), 0);
    }

    void maskWithoutEitherPathHasNoSubject() {
        // The service stops offering instances after the analysis: no person mask to fall
        // back on.
        auto segmenter = std::make_shared<InstanceTestSegmenter>(
            std::vector<std::shared_ptr<const InstanceObservation>>{twoHalves()});
        const auto analysis = SubjectAnalysis::analyze(blankImage(64, 48), segmenter);
        segmenter->withdrawInstances();
        QVERIFY_THROWS_EXCEPTION(ParvelError, analysis->mask(std::nullopt));
    }

    void fit_data() {
        QTest::addColumn<QSize>("mask");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("same size") << QSize(640, 480) << QSize(640, 480) << true;
        QTest::newRow("within 0.01 %") << QSize(20001, 2) << QSize(20000, 2) << true;
        QTest::newRow("0.1 % wider") << QSize(1001, 2) << QSize(1000, 2) << false;
        QTest::newRow("other aspect") << QSize(512, 512) << QSize(2560, 1920) << false;
        QTest::newRow("smaller") << QSize(300, 200) << QSize(30, 20) << false;
    }

    void fit() {
        QFETCH(QSize, mask);
        QFETCH(QSize, target);
        QFETCH(bool, unchanged);
        const Mask source(cv::Mat(mask.height(), mask.width(), CV_32FC1, cv::Scalar(0.5)));
        const Mask fitted = SubjectAnalysis::fit(source, target);
        QCOMPARE(fitted.plane().data == source.plane().data, unchanged);
        QCOMPARE(fitted.size(), unchanged ? mask : target);
        QCOMPARE(fitted.at(fitted.width() - 1, fitted.height() - 1), 0.5f);
    }

    void readsFromSeveralThreads() {
        const auto analysis = analyzed(twoHalves());
        const cv::Mat expected = analysis->mask(2).plane().clone();
        std::vector<std::thread> threads;
        std::atomic<int> mismatches = 0;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    if (cv::norm(analysis->mask(2).plane(), expected, cv::NORM_INF) != 0.0 ||
                        analysis->label({0.9, 0.1}) != 2)
                        ++mismatches;
                }
            });
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(mismatches.load(), 0);
    }
};

PARVEL_TEST_GUILESS_MAIN(SubjectAnalysisTest)
#include "tst_subject_analysis.moc"
