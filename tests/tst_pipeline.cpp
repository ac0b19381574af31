// The editing model from a new image to its result, selection, re-compositing and status
// texts. A scripted segmenter and a gate before the real foreground estimate (see
// ScriptedServices.h) make the timing of jobs deterministic.
#include "ParvelError.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "SubjectAnalysis.h"
#include "TestMain.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using TestSupport::picture;
using TestSupport::waitUntilIdle;

namespace {

const QSize kSize(120, 80);
const QRect kLeft(10, 20, 30, 30);  // subject 1 in scan order
const QRect kRight(70, 30, 50, 40); // subject 2, touching the right edge
const QRect kMiddle(50, 5, 10, 10); // subject 1 when present: it starts on the top rows

QPointF centreOf(const QRect& r) {
    return {(r.x() + r.width() / 2.0) / kSize.width(), (r.y() + r.height() / 2.0) / kSize.height()};
}

struct Fixture {
    Fixture()
        : segmenter(std::make_shared<ScriptedSegmenter>())
        , estimates(std::make_shared<ScriptedEstimate>())
        , dialogs(std::make_shared<ScriptedDialogs>()) {
        model = std::make_unique<ParvelModel>(
            ParvelModel::Services{segmenter, dialogs, std::make_shared<ScriptedScreenshotTool>(),
                                  clock.scheduler(), ScriptedEstimate::service(estimates)});
    }
    ~Fixture() {
        segmenter->hold(ScriptedSegmenter::segmentation, false);
        segmenter->hold(ScriptedSegmenter::mask, false);
        estimates->hold(false);
        if (model)
            waitUntilIdle(*model);
    }
    // Starts the image and waits for its result.
    bool process(const QImage& image) {
        model->start(image);
        return waitUntilIdle(*model);
    }
    std::shared_ptr<ScriptedSegmenter> segmenter;
    std::shared_ptr<ScriptedEstimate> estimates;
    std::shared_ptr<ScriptedDialogs> dialogs;
    ManualClock clock;
    std::unique_ptr<ParvelModel> model;
};

// Dark enough to be subjects to the scripted segmenter, on white.
const QColor kRed(120, 0, 0), kBlue(0, 0, 120);

// kLeft red and kRight blue, or kRight alone.
QImage redAndBlue(bool withRed = true) {
    QImage image = picture(kSize, {});
    QPainter painter(&image);
    if (withRed)
        painter.fillRect(kLeft, kRed);
    painter.fillRect(kRight, kBlue);
    return image;
}

// The result's straight colour just above a subject, where a feather of 10 reaches into the
// white around it: the subject's own colour once the estimate is in, white before.
QColor justAbove(const ParvelModel& model, const QRect& subject) {
    return model.result()
        ->convertToFormat(QImage::Format_RGBA8888)
        .pixelColor(subject.center().x(), subject.top() - 1);
}

// A rectangle of the picture in normalized coordinates.
QRectF rectIn(const QRect& r) {
    return {double(r.x()) / kSize.width(), double(r.y()) / kSize.height(),
            double(r.width()) / kSize.width(), double(r.height()) / kSize.height()};
}

int alphaAt(const ParvelModel& model, const QRect& subject) {
    return model.result()->pixelColor(subject.center()).alpha();
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 &&
           std::abs(a.blue() - b.blue()) <= 4;
}

// Asks for the result by copy, save (to `path`) or drag; the drag's PNG is returned.
std::shared_future<std::optional<QByteArray>> askExport(Fixture& f, const QString& how,
                                                        const QString& path) {
    if (how == "copy")
        f.model->copyPNG();
    if (how == "save") {
        f.dialogs->answers.push_back(path);
        f.model->savePNG();
    }
    return how == "drag" ? f.model->resultPNG() : std::shared_future<std::optional<QByteArray>>();
}

// What the export asked for by askExport() handed out; empty when nothing was.
QByteArray exported(const QString& how, const QString& path,
                    const std::shared_future<std::optional<QByteArray>>& png) {
    if (how == "copy")
        return QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("image/png"));
    if (how == "save") {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    return png.get().value_or(QByteArray());
}

void verifyProcessing(const ParvelModel& model) {
    QVERIFY(model.original());
    QVERIFY(model.isProcessing());
    QVERIFY(!model.analysis());
    QVERIFY(!model.baseMask());
    QVERIFY(!model.result());
    QVERIFY(!model.selectedInstance());
    QVERIFY(!model.canSelect());
}

void verifyEmpty(const ParvelModel& model) {
    QVERIFY(!model.original());
    QVERIFY(!model.result());
    QVERIFY(!model.isProcessing());
    QVERIFY(!model.analysis());
    QVERIFY(!model.baseMask());
    QVERIFY(!model.selectedInstance());
    QVERIFY(!model.canSelect());
    QVERIFY(!model.errorMessage());
    QVERIFY(!model.statusMessage());
    QVERIFY(!model.showOriginal());
}

} // namespace

class PipelineTest : public QObject {
    Q_OBJECT
private slots:
    void startJobOutcomes_data() {
        QTest::addColumn<QList<QRect>>("subjects");
        QTest::addColumn<bool>("instances");
        QTest::addColumn<QString>("serviceError");
        QTest::addColumn<QString>("error"); // empty: the result is shown
        QTest::addColumn<bool>("canSelect");
        QTest::newRow("two subjects") << QList<QRect>{kLeft, kRight} << true << ""
                                      << "" << true;
        QTest::newRow("one subject") << QList<QRect>{kRight} << true << ""
                                     << "" << false;
        QTest::newRow("no subject") << QList<QRect>{} << true << ""
                                    << "No subject was found in this image." << false;
        QTest::newRow("people only, two of them") << QList<QRect>{kLeft, kRight} << false << ""
                                                  << "" << false;
        QTest::newRow("service error") << QList<QRect>{kLeft} << true << "The model is missing."
                                       << "The model is missing." << false;
    }
    void startJobOutcomes() {
        QFETCH(QList<QRect>, subjects);
        QFETCH(bool, instances);
        QFETCH(QString, serviceError);
        QFETCH(QString, error);
        QFETCH(bool, canSelect);
        Fixture f;
        f.segmenter->offersInstances = instances;
        if (!serviceError.isEmpty())
            f.segmenter->failSegmentation(serviceError);
        f.model->setShowOriginal(true);
        const QImage image = picture(kSize, subjects);
        f.model->start(image);
        QCOMPARE(f.model->job(), 1);
        QVERIFY(!f.model->showOriginal());
        verifyProcessing(*f.model);
        QVERIFY(waitUntilIdle(*f.model));

        QVERIFY(!f.model->isProcessing());
        QCOMPARE(f.model->original()->cacheKey(), image.cacheKey());
        QCOMPARE(f.model->canSelect(), canSelect);
        if (error.isEmpty()) {
            QVERIFY(!f.model->errorMessage());
            QVERIFY(f.model->analysis());
            QVERIFY(f.model->baseMask());
            QCOMPARE(f.model->baseMask()->size(), kSize);
            // The mask in force keeps every subject.
            for (const QRect& subject : subjects)
                QCOMPARE(f.model->baseMask()->at(subject.center().x(), subject.center().y()), 1.f);
            QCOMPARE(f.model->baseMask()->at(0, 0), 0.f);
        } else {
            QCOMPARE(f.model->errorMessage(), std::optional<QString>(error));
            QVERIFY(!f.model->analysis());
            QVERIFY(!f.model->baseMask());
            QVERIFY(!f.model->result());
        }
    }

    // Two images started one after the other, both segmentations held where they began;
    // the second image, or a null one if a segmentation never began.
    static QImage startTwoHeld(Fixture& f) {
        constexpr auto segmentation = ScriptedSegmenter::segmentation;
        f.segmenter->hold(segmentation, true);
        f.model->start(picture(kSize, {kLeft, kRight}));
        if (!f.segmenter->waitForCalls(segmentation, 1))
            return {};
        const QImage second = picture(kSize, {kRight});
        f.model->start(second);
        return f.segmenter->waitForCalls(segmentation, 2) ? second : QImage();
    }

    void onlyTheLastOfTwoQuickImagesIsShown_data() {
        QTest::addColumn<bool>("firstEndsFirst");
        QTest::newRow("first job ends first") << true;
        QTest::newRow("second job ends first") << false;
    }
    void onlyTheLastOfTwoQuickImagesIsShown() {
        QFETCH(bool, firstEndsFirst);
        Fixture f;
        constexpr auto segmentation = ScriptedSegmenter::segmentation;
        const QImage second = startTwoHeld(f);
        QVERIFY(!second.isNull());

        if (firstEndsFirst) {
            // The first result arrives and is dropped: still processing the second.
            f.segmenter->release(segmentation, 0);
            QTRY_COMPARE(f.model->pendingJobs(), 1); // the first job's result was dropped
            verifyProcessing(*f.model);
            f.segmenter->release(segmentation, 1);
        } else {
            f.segmenter->release(segmentation, 1);
            QVERIFY(f.segmenter->waitForCalls(ScriptedSegmenter::mask, 1));
            f.segmenter->release(segmentation, 0);
        }
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->original()->cacheKey(), second.cacheKey());
        QVERIFY(!f.model->isProcessing());
        QCOMPARE(f.model->analysis()->instances(), (std::set<qint64>{1}));
        QVERIFY(!f.model->canSelect());
        QCOMPARE(f.model->job(), 2);
    }

    void resetDuringAnalysisStaysEmpty() {
        Fixture f;
        f.segmenter->hold(ScriptedSegmenter::segmentation, true);
        f.model->start(picture(kSize, {kLeft, kRight}));
        QVERIFY(f.segmenter->waitForCalls(ScriptedSegmenter::segmentation, 1));
        f.model->reset();
        verifyEmpty(*f.model);
        QCOMPARE(f.model->job(), 2);
        // The forward no longer wanted stops without being let through.
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.segmenter->stopped.load(), 1);
        QCOMPARE(f.segmenter->completed.load(), 0);
        verifyEmpty(*f.model);
    }

    // The segmentation is held as a forward that takes long: a second image stops the first
    // one's forward, so its own result comes one forward after it, not two.
    void aSecondImageStopsTheFirstForward() {
        Fixture f;
        constexpr auto segmentation = ScriptedSegmenter::segmentation;
        const QImage second = startTwoHeld(f);
        QVERIFY(!second.isNull());
        QTRY_COMPARE(f.segmenter->stopped.load(), 1);
        QCOMPARE(f.segmenter->completed.load(), 0);
        f.segmenter->release(segmentation, 1);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.segmenter->completed.load(), 1);
        QCOMPARE(f.model->original()->cacheKey(), second.cacheKey());
        QCOMPARE(f.model->analysis()->instances(), (std::set<qint64>{1}));
    }

    // A model taken apart during an analysis (the app quitting) does not wait for the forward
    // to end: it stops. Without the stop this would wait for a release that never comes.
    void aModelGoneDuringAnAnalysisStopsIt() {
        Fixture f;
        f.segmenter->hold(ScriptedSegmenter::segmentation, true);
        f.model->start(picture(kSize, {kLeft, kRight}));
        QVERIFY(f.segmenter->waitForCalls(ScriptedSegmenter::segmentation, 1));
        f.model.reset();
        QCOMPARE(f.segmenter->stopped.load(), 1);
        QCOMPARE(f.segmenter->completed.load(), 0);
    }

    void resetKeepsTheUsersChoicesAndAnnouncesEverything() {
        Fixture f;
        f.model->setFeather(4);
        f.model->setBackground(BackgroundChoice::custom);
        f.model->setCustomColor(Qt::red);
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        QSignalSpy original(f.model.get(), &ParvelModel::originalChanged);
        QSignalSpy processing(f.model.get(), &ParvelModel::isProcessingChanged);
        QSignalSpy feather(f.model.get(), &ParvelModel::featherChanged);
        f.model->reset();
        verifyEmpty(*f.model);
        QCOMPARE(original.count(), 1);
        QCOMPARE(processing.count(), 1); // assigned even though it was already false
        QCOMPARE(feather.count(), 0);
        QCOMPARE(f.model->feather(), 4.0);
        QCOMPARE(f.model->background(), BackgroundChoice(BackgroundChoice::custom));
        QCOMPARE(f.model->customColor(), QColor(Qt::red));
    }

    void tapSelection_data() {
        QTest::addColumn<QList<QRect>>("subjects");
        QTest::addColumn<bool>("instances");
        QTest::addColumn<QList<QPointF>>("taps");
        QTest::addColumn<qint64>("selected");             // 0: none
        const QList<QRect> three{kMiddle, kLeft, kRight}; // labels 1, 2, 3
        QTest::newRow("subject") << three << true << QList<QPointF>{centreOf(kLeft)} << qint64(2);
        QTest::newRow("same subject twice")
            << three << true << QList<QPointF>{centreOf(kLeft), centreOf(kLeft)} << qint64(0);
        QTest::newRow("another subject")
            << three << true << QList<QPointF>{centreOf(kLeft), centreOf(kRight)} << qint64(3);
        QTest::newRow("background keeps the selection")
            << three << true << QList<QPointF>{centreOf(kLeft), {0.01, 0.99}} << qint64(2);
        QTest::newRow("past the edge reads the edge")
            << three << true << QList<QPointF>{{1.02, 0.6}} << qint64(3);
        QTest::newRow("single subject")
            << QList<QRect>{kRight} << true << QList<QPointF>{centreOf(kRight)} << qint64(0);
        QTest::newRow("people only")
            << three << false << QList<QPointF>{centreOf(kLeft)} << qint64(0);
    }
    void tapSelection() {
        QFETCH(QList<QRect>, subjects);
        QFETCH(bool, instances);
        QFETCH(QList<QPointF>, taps);
        QFETCH(qint64, selected);
        Fixture f;
        f.segmenter->offersInstances = instances;
        QVERIFY(f.process(picture(kSize, subjects)));
        for (QPointF point : taps) {
            f.model->tap(point);
            QVERIFY(waitUntilIdle(*f.model));
        }
        QCOMPARE(f.model->selectedInstance().value_or(0), selected);
        // The mask in force follows the selection.
        for (int i = 0; i < subjects.size(); ++i) {
            const bool kept = selected == 0 || selected == i + 1;
            const QPoint c = subjects[i].center();
            QCOMPARE(f.model->baseMask()->at(c.x(), c.y()), kept ? 1.f : 0.f);
        }
    }

    void selectionChangesAtOnceAndTheMaskFollows() {
        Fixture f;
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        const Mask all = *f.model->baseMask();
        constexpr auto mask = ScriptedSegmenter::mask;
        f.segmenter->hold(mask, true);
        const int before = f.segmenter->calls(mask);
        f.model->tap(centreOf(kRight));
        QCOMPARE(f.model->selectedInstance(), std::optional<qint64>(2));
        QVERIFY(f.segmenter->waitForCalls(mask, before + 1));
        QCOMPARE(f.model->baseMask()->plane().data, all.plane().data); // not yet
        f.segmenter->release(mask, before);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->baseMask()->at(kLeft.center().x(), kLeft.center().y()), 0.f);

        f.model->showAllSubjects();
        QVERIFY(!f.model->selectedInstance());
        f.segmenter->release(mask, before + 1);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->baseMask()->at(kLeft.center().x(), kLeft.center().y()), 1.f);
    }

    // Two quick clicks: whatever order their re-masks end in, the mask is the last selection's.
    void quickTapsLeaveTheLastSelectionInForce_data() {
        QTest::addColumn<bool>("inOrder");
        QTest::newRow("re-masks end in order") << true;
        QTest::newRow("re-masks end in reverse order") << false;
    }
    void quickTapsLeaveTheLastSelectionInForce() {
        QFETCH(bool, inOrder);
        Fixture f;
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        constexpr auto mask = ScriptedSegmenter::mask;
        f.segmenter->hold(mask, true);
        const int first = f.segmenter->calls(mask);
        f.model->tap(centreOf(kLeft));
        QVERIFY(f.segmenter->waitForCalls(mask, first + 1)); // numbered in order of the taps
        f.model->tap(centreOf(kRight));
        QVERIFY(f.segmenter->waitForCalls(mask, first + 2));
        f.segmenter->release(mask, inOrder ? first : first + 1);
        QTRY_COMPARE(f.model->pendingJobs(), 1);
        f.segmenter->release(mask, inOrder ? first + 1 : first);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->selectedInstance(), std::optional<qint64>(2));
        QCOMPARE(f.model->baseMask()->at(kRight.center().x(), kRight.center().y()), 1.f);
        QCOMPARE(f.model->baseMask()->at(kLeft.center().x(), kLeft.center().y()), 0.f);
    }

    void aStaleRemaskIsDropped() {
        Fixture f;
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        constexpr auto mask = ScriptedSegmenter::mask;
        f.segmenter->hold(mask, true);
        const int before = f.segmenter->calls(mask);
        f.model->tap(centreOf(kLeft));
        QVERIFY(f.segmenter->waitForCalls(mask, before + 1));
        const QImage next = picture(kSize, {kRight});
        f.model->start(next);
        QVERIFY(f.segmenter->waitForCalls(mask, before + 2)); // the new image's own mask
        f.segmenter->release(mask, before); // the re-mask of the old image ends first
        QTRY_COMPARE(f.model->pendingJobs(), 1);
        verifyProcessing(*f.model);
        f.segmenter->release(mask, before + 1);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->original()->cacheKey(), next.cacheKey());
        QCOMPARE(f.model->baseMask()->at(kRight.center().x(), kRight.center().y()), 1.f);
        QCOMPARE(f.model->baseMask()->at(kLeft.center().x(), kLeft.center().y()), 0.f);
        QVERIFY(!f.model->selectedInstance());
    }

    void aFailedRemaskChangesNothingElse() {
        Fixture f;
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        const Mask before = *f.model->baseMask();
        QSignalSpy result(f.model.get(), &ParvelModel::resultChanged);
        f.segmenter->failMasks(QStringLiteral("mask failed"));
        f.model->tap(centreOf(kLeft));
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->selectedInstance(), std::optional<qint64>(1));
        QCOMPARE(f.model->baseMask()->plane().data, before.plane().data);
        QCOMPARE(result.count(), 0);
        QVERIFY(!f.model->errorMessage());
    }

    // The feathered edge takes the kept subject's own colour, made anew with every mask: a
    // subject left out of the last one has no colour of its own in that one's estimate.
    void featherCarriesTheSubjectsOwnColour() {
        Fixture f;
        f.model->setFeather(10);
        QVERIFY(f.process(redAndBlue()));
        f.model->tap(centreOf(kLeft));
        QVERIFY(waitUntilIdle(*f.model));
        f.model->tap(centreOf(kRight));
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->selectedInstance(), std::optional<qint64>(2));

        const QImage result = f.model->result()->convertToFormat(QImage::Format_RGBA8888);
        QCOMPARE(result.pixelColor(kRight.center()), kBlue);
        // Just above the subject, where the image is white, the blur reaches: blue again.
        const QColor above = justAbove(*f.model, kRight);
        QVERIFY(above.alpha() > 0);
        QVERIFY2(near(above, kBlue), qPrintable(above.name()));
        QCOMPARE(result.pixelColor(kLeft.center()).alpha(), 0);
    }

    // The mask is shown at once with the image's own colours; the estimate follows on the
    // pool and the result is composited again when it lands. Feather changes meanwhile
    // composite with what is there.
    void theEstimateFollowsTheMask() {
        Fixture f;
        f.model->setFeather(10);
        f.estimates->hold(true);
        f.model->start(redAndBlue());
        QTRY_VERIFY(f.estimates->calls() >= 1);
        QTRY_VERIFY(f.model->result());
        QVERIFY(!f.model->isProcessing());
        QCOMPARE(f.model->pendingJobs(), 1); // the estimate alone
        QVERIFY(!f.model->foreground());
        QVERIFY2(near(justAbove(*f.model, kLeft), Qt::white),
                 qPrintable(justAbove(*f.model, kLeft).name()));
        f.model->setFeather(12);
        QVERIFY(near(justAbove(*f.model, kLeft), Qt::white));

        QSignalSpy result(f.model.get(), &ParvelModel::resultChanged);
        f.estimates->release(0);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(result.count(), 1);
        QVERIFY(f.model->foreground());
        QCOMPARE(f.model->feather(), 12.0);
        for (const auto& [subject, colour] : {std::pair{kLeft, kRed}, {kRight, kBlue}}) {
            const QColor above = justAbove(*f.model, subject);
            QVERIFY2(above.alpha() > 0 && near(above, colour), qPrintable(above.name()));
        }
    }

    // An estimate that lands after a newer selection, image or reset is dropped, whatever
    // it holds (the gate lets it finish even though it was told to stop); the newer mask's own
    // estimate is the one applied.
    void aStaleEstimateIsDropped_data() {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QRect>("kept");    // whose colour the fringe shows at the end
        QTest::addColumn<QColor>("colour"); // invalid: nothing is left
        QTest::newRow("another subject") << "tap" << kRight << kBlue;
        QTest::newRow("a new image") << "image" << kRight << kBlue;
        QTest::newRow("reset") << "reset" << QRect() << QColor();
        // The mask in force stays, and its estimate, given up at the tap, is made again.
        QTest::newRow("a re-mask that fails") << "failing tap" << kLeft << kRed;
    }
    void aStaleEstimateIsDropped() {
        QFETCH(QString, then);
        QFETCH(QRect, kept);
        QFETCH(QColor, colour);
        Fixture f;
        f.model->setFeather(10);
        QVERIFY(f.process(redAndBlue()));
        f.estimates->hold(true);
        const int stale = f.estimates->calls();
        f.model->tap(centreOf(kLeft));
        // The estimates start on the main thread, when their masks land: waited for with events.
        QTRY_VERIFY(f.estimates->calls() >= stale + 1); // the left subject's mask has landed

        if (then == "tap") {
            f.model->tap(centreOf(kRight));
        } else if (then == "image") {
            f.model->start(redAndBlue(false));
        } else if (then == "reset") {
            f.model->reset();
        } else {
            f.segmenter->failMasks(QStringLiteral("mask failed"));
            f.model->tap(centreOf(kRight));
        }
        const bool another = kept.isValid();
        if (another)
            QTRY_VERIFY(f.estimates->calls() >= stale + 2);
        else
            QTRY_COMPARE(f.model->pendingJobs(), 1);

        QSignalSpy result(f.model.get(), &ParvelModel::resultChanged);
        f.estimates->release(stale);
        QTRY_COMPARE(f.model->pendingJobs(), another ? 1 : 0);
        QVERIFY(f.estimates->toldToStop(stale));
        QVERIFY(!f.model->foreground());
        QCOMPARE(result.count(), 0);
        if (!another) {
            QVERIFY(!f.model->result());
            return;
        }
        f.estimates->release(stale + 1);
        QVERIFY(waitUntilIdle(*f.model));
        QVERIFY(f.model->foreground());
        const QColor above = justAbove(*f.model, kept);
        QVERIFY2(above.alpha() > 0 && near(above, colour), qPrintable(above.name()));
    }

    // What goes out is the composite with the estimate even when it is asked for before the
    // estimate lands: Copy, Save and the PNG a drag hands out wait for it on the pool.
    void exportBeforeTheEstimateLandsHasItsColours_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("copy") << "copy";
        QTest::newRow("save") << "save";
        QTest::newRow("drag") << "drag";
    }
    void exportBeforeTheEstimateLandsHasItsColours() {
        QFETCH(QString, how);
        QTemporaryDir dir;
        Fixture f;
        f.model->setFeather(10);
        f.model->setBackground(BackgroundChoice::white);
        f.estimates->hold(true);
        f.model->start(redAndBlue());
        QTRY_VERIFY(f.estimates->calls() >= 1);
        QTRY_VERIFY(f.model->result());
        const QImage shown = f.model->result()->convertToFormat(QImage::Format_RGBA8888);

        const QString path = dir.filePath("out.png");
        std::shared_future<std::optional<QByteArray>> png = askExport(f, how, path);
        f.estimates->release(0);
        QVERIFY(waitUntilIdle(*f.model));
        const QByteArray bytes = exported(how, path, png);
        const QImage out = QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGBA8888);
        const QImage final = f.model->result()->convertToFormat(QImage::Format_RGBA8888);
        QVERIFY(shown != final); // the fixture shows the difference
        QCOMPARE(out, final);
    }

    // What an idle app gives back is made again when next needed, to the same pixels; nothing
    // goes while a job is pending.
    void idleMemoryComesBackTheSame() {
        Fixture f;
        QVERIFY(f.process(redAndBlue()));
        f.model->tap(centreOf(kRight));
        QVERIFY(waitUntilIdle(*f.model));
        f.model->setFeather(6);
        QVERIFY(waitUntilIdle(*f.model));
        const QImage feathered = *f.model->result();
        const std::optional<QByteArray> png = f.model->resultPNG().get();
        QVERIFY(png);
        const QPoint left = kLeft.center();

        f.model->releaseIdleMemory();
        QVERIFY(!f.model->baseMask());
        QCOMPARE(f.model->resultPNG().get(), png);
        QCOMPARE(*f.model->result(), feathered); // what shows stays
        f.model->setFeather(9);
        f.model->setFeather(6);
        QVERIFY(f.model->baseMask());
        QCOMPARE(*f.model->result(), feathered);
        QCOMPARE(f.model->baseMask()->at(left.x(), left.y()), 0.f); // the selection's mask

        // A re-mask pending: nothing goes.
        constexpr auto mask = ScriptedSegmenter::mask;
        f.segmenter->hold(mask, true);
        const int before = f.segmenter->calls(mask);
        f.model->tap(centreOf(kRight));
        QVERIFY(f.segmenter->waitForCalls(mask, before + 1));
        f.model->releaseIdleMemory();
        QVERIFY(f.model->baseMask());
        f.segmenter->release(mask, before);
        QVERIFY(waitUntilIdle(*f.model));
        QVERIFY(!f.model->selectedInstance());
        QCOMPARE(f.model->baseMask()->at(left.x(), left.y()), 1.f);

        // Given back with all subjects in force, a tap goes on from there.
        f.model->releaseIdleMemory();
        f.segmenter->hold(mask, false);
        f.model->tap(centreOf(kLeft));
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->selectedInstance(), std::optional<qint64>(1));
        QCOMPARE(f.model->baseMask()->at(left.x(), left.y()), 1.f);
        QCOMPARE(f.model->baseMask()->at(kRight.center().x(), kRight.center().y()), 0.f);
    }

    // The first reading shows at once; the second, combined with it, replaces it when it lands.
    // Where the two disagree the other reading is offered, and a tap, feather and background
    // work on whichever is shown.
    void theOtherReadingWhereTheReadingsDisagree_data() {
        QTest::addColumn<bool>("disagree");
        QTest::newRow("readings agree") << false;
        QTest::newRow("the first doubts a subject") << true;
    }
    void theOtherReadingWhereTheReadingsDisagree() {
        QFETCH(bool, disagree);
        Fixture f;
        f.segmenter->readings = true;
        if (disagree)
            f.segmenter->firstDoubts = rectIn(kLeft);
        f.segmenter->hold(ScriptedSegmenter::segmentation, true);
        f.segmenter->release(ScriptedSegmenter::segmentation, 0);
        f.model->start(redAndBlue());
        QTRY_VERIFY(f.model->result());
        QVERIFY(f.segmenter->waitForCalls(ScriptedSegmenter::segmentation, 2));
        QCOMPARE(f.model->analysis()->reading(), SubjectAnalysis::Reading::single);
        QCOMPARE(alphaAt(*f.model, kLeft) < 128, disagree);
        QVERIFY(!f.model->offersOtherReading());

        f.segmenter->release(ScriptedSegmenter::segmentation, 1);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->analysis()->reading(), SubjectAnalysis::Reading::combined);
        QVERIFY(f.model->analysis()->agreement());
        QCOMPARE(*f.model->analysis()->agreement() < SubjectAnalysis::kAgreementBound, disagree);
        QCOMPARE(f.model->offersOtherReading(), disagree);
        QVERIFY(alphaAt(*f.model, kLeft) >= 250); // both readings combined keep it
        QCOMPARE(alphaAt(*f.model, kRight), 255);
        QVERIFY(f.model->canSelect());

        f.model->setShowsOtherReading(true);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->showsOtherReading(), disagree);
        if (!disagree) {
            QCOMPARE(f.model->analysis()->reading(), SubjectAnalysis::Reading::combined);
            return;
        }
        QCOMPARE(f.model->analysis()->reading(), SubjectAnalysis::Reading::other);
        QVERIFY(alphaAt(*f.model, kLeft) < 128);
        QCOMPARE(alphaAt(*f.model, kRight), 255);
        QVERIFY(!f.model->canSelect()); // one subject in it
        f.model->setBackground(BackgroundChoice::black);
        QCOMPARE(f.model->result()->pixelColor(kLeft.center().x(), kLeft.top() - 2),
                 QColor(Qt::black));

        f.model->setShowsOtherReading(false);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->analysis()->reading(), SubjectAnalysis::Reading::combined);
        QVERIFY(alphaAt(*f.model, kLeft) >= 250);
        f.model->tap(centreOf(kRight));
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(f.model->result()->pixelColor(kLeft.center()), QColor(Qt::black));
        QCOMPARE(f.model->result()->pixelColor(kRight.center()), kBlue);

        f.model->start(redAndBlue());
        QVERIFY(!f.model->offersOtherReading());
        QVERIFY(!f.model->showsOtherReading());
    }

    // A second reading in flight is dropped, and its forward stopped, when the image, the
    // selection or a reset moves on.
    void theSecondReadingIsDroppedWhenTheImageMovesOn_data() {
        QTest::addColumn<QString>("then");
        QTest::newRow("tap") << "tap";
        QTest::newRow("a new image") << "image";
        QTest::newRow("reset") << "reset";
    }
    void theSecondReadingIsDroppedWhenTheImageMovesOn() {
        QFETCH(QString, then);
        Fixture f;
        f.segmenter->readings = true;
        f.segmenter->mirrorDoubts = rectIn(kLeft);
        f.segmenter->hold(ScriptedSegmenter::segmentation, true);
        f.segmenter->release(ScriptedSegmenter::segmentation, 0);
        f.model->start(redAndBlue());
        QTRY_VERIFY(f.model->result()); // the second reading starts once the first shows
        QVERIFY(f.segmenter->waitForCalls(ScriptedSegmenter::segmentation, 2));
        if (then == "tap") {
            f.model->tap(centreOf(kRight));
        } else if (then == "image") {
            f.model->start(redAndBlue(false));
        } else {
            f.model->reset();
        }
        QTRY_COMPARE(f.segmenter->stopped.load(), 1);
        f.segmenter->hold(ScriptedSegmenter::segmentation, false);
        QVERIFY(waitUntilIdle(*f.model));
        if (then == "reset") {
            QVERIFY(!f.model->analysis());
            return;
        }
        QVERIFY(f.model->result());
        QVERIFY(alphaAt(*f.model, kLeft) < 128);
        QCOMPARE(alphaAt(*f.model, kRight), 255);
        // A new image is read twice in its turn; the tapped one keeps its first reading.
        QCOMPARE(f.model->analysis()->reading(), then == "tap"
                                                     ? SubjectAnalysis::Reading::single
                                                     : SubjectAnalysis::Reading::combined);
        QCOMPARE(f.model->selectedInstance().has_value(), then == "tap");
    }

    // What goes out when asked for before the second reading lands is the combined cutout:
    // Copy, Save and the PNG a drag hands out wait for it.
    void exportBeforeTheSecondReadingLandsHasIt_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("copy") << "copy";
        QTest::newRow("save") << "save";
        QTest::newRow("drag") << "drag";
    }
    void exportBeforeTheSecondReadingLandsHasIt() {
        QFETCH(QString, how);
        QTemporaryDir dir;
        Fixture f;
        f.segmenter->readings = true;
        f.segmenter->firstDoubts = rectIn(kLeft);
        f.model->setFeather(10);
        f.model->setBackground(BackgroundChoice::white);
        f.segmenter->hold(ScriptedSegmenter::segmentation, true);
        f.segmenter->release(ScriptedSegmenter::segmentation, 0);
        f.model->start(redAndBlue());
        QTRY_VERIFY(f.model->result()); // the second reading starts once the first shows
        QVERIFY(f.segmenter->waitForCalls(ScriptedSegmenter::segmentation, 2));
        const QImage shown = f.model->result()->convertToFormat(QImage::Format_RGBA8888);

        const QString path = dir.filePath("out.png");
        std::shared_future<std::optional<QByteArray>> png = askExport(f, how, path);
        f.segmenter->release(ScriptedSegmenter::segmentation, 1);
        QVERIFY(waitUntilIdle(*f.model));
        const QByteArray bytes = exported(how, path, png);
        QCOMPARE(f.segmenter->stopped.load(), 0);
        QCOMPARE(f.model->analysis()->reading(), SubjectAnalysis::Reading::combined);
        const QImage out = QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGBA8888);
        const QImage final = f.model->result()->convertToFormat(QImage::Format_RGBA8888);
        QVERIFY(shown != final);
        QCOMPARE(out, final);
    }

    // Each choice re-composites once per assignment, equal values too, but only with a mask.
    void choicesRecompositeOncePerAssignment() {
        Fixture f;
        f.segmenter->hold(ScriptedSegmenter::segmentation, true);
        f.model->start(picture(kSize, {kLeft}));
        QSignalSpy result(f.model.get(), &ParvelModel::resultChanged);
        f.model->setFeather(3);
        f.model->setBackground(BackgroundChoice::white);
        QCOMPARE(result.count(), 0); // processing: no mask yet
        f.segmenter->hold(ScriptedSegmenter::segmentation, false);
        QVERIFY(waitUntilIdle(*f.model));
        QCOMPARE(result.count(), 2); // the mask, then its estimate

        result.clear();
        f.model->setFeather(3);
        f.model->setFeather(3);
        f.model->setBackground(BackgroundChoice::white);
        f.model->setCustomColor(Qt::blue);
        QCOMPARE(result.count(), 4);
        QVERIFY(f.model->isIdle()); // nothing else started

        // After a failed analysis there is no mask, so nothing composites.
        f.segmenter->failSegmentation(QStringLiteral("broken"));
        QVERIFY(f.process(picture(kSize, {kLeft})));
        result.clear();
        f.model->setFeather(9);
        QCOMPARE(result.count(), 0);
        QCOMPARE(f.model->errorMessage(), std::optional<QString>("broken"));
    }

    void flashClearsOnlyItsOwnText() {
        Fixture f;
        f.model->flash(QStringLiteral("first"));
        f.clock.advance(1000ms);
        f.model->flash(QStringLiteral("second"));
        f.clock.advance(1000ms); // the first timer finds another text
        QCOMPARE(f.model->statusMessage(), std::optional<QString>("second"));
        f.clock.advance(999ms);
        QCOMPARE(f.model->statusMessage(), std::optional<QString>("second"));
        f.clock.advance(1ms);
        QVERIFY(!f.model->statusMessage());

        f.model->flash(QStringLiteral("same"));
        f.clock.advance(1000ms);
        f.model->flash(QStringLiteral("same"));
        f.clock.advance(1000ms); // the first timer clears it
        QVERIFY(!f.model->statusMessage());
    }

    void startAndResetClearMessagesAtOnce() {
        Fixture f;
        f.model->flash(QStringLiteral("Copied to clipboard"));
        f.segmenter->failSegmentation(QStringLiteral("broken"));
        QVERIFY(f.process(picture(kSize, {kLeft})));
        QVERIFY(f.model->errorMessage());
        QVERIFY(!f.model->statusMessage());
        f.segmenter->failSegmentation(std::nullopt);
        f.model->start(picture(kSize, {kLeft}));
        QVERIFY(!f.model->errorMessage());
        f.model->flash(QStringLiteral("Saved Parvel.png"));
        f.model->reset();
        QVERIFY(!f.model->statusMessage());
        f.clock.advance(2000ms);
        QVERIFY(!f.model->statusMessage());
    }
};

PARVEL_TEST_MAIN(PipelineTest)
#include "tst_pipeline.moc"
