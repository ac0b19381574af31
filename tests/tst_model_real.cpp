// The editing model with the real segmentation model, from a photograph to the clipboard.
#include "ModelSegmenter.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "SubjectAnalysis.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

class ModelRealTest : public QObject {
    Q_OBJECT
private slots:
    void aPhotographToTheClipboard() {
        // The segmenter is the real one, shared by both tests; dialogs and screenshots are
        // scripted, since neither is needed on this path.
        ParvelModel model(ParvelModel::Services{ModelSegmenter::shared(),
                                                std::make_shared<ScriptedDialogs>(),
                                                std::make_shared<ScriptedScreenshotTool>(),
                                                {}});
        model.openFile(TestSupport::fixture("coffee.jpg"));
        QVERIFY(model.isProcessing());
        // The wait has a generous limit of its own because real inference runs here.
        QVERIFY(TestSupport::waitUntilIdle(model, 120000));
        QVERIFY2(!model.errorMessage(), qPrintable(model.errorMessage().value_or("")));
        QVERIFY(model.result());
        // RGBA8888 holds colours that are not multiplied by alpha, so alpha can be read and
        // colours compared whatever format the model uses inside.
        const QImage result = model.result()->convertToFormat(QImage::Format_RGBA8888);
        QCOMPARE(result.size(), QSize(480, 320));
        // The cup in the middle stays opaque; the table at the corners goes.
        QCOMPARE(qAlpha(result.pixel(240, 160)), 255);
        // Two pixels in from each corner of the 480x320 picture: 479 - 2 = 477 and 319 - 2 = 317.
        for (const QPoint corner : {QPoint(2, 2), QPoint(477, 2), QPoint(2, 317), QPoint(477, 317)})
            QVERIFY2(qAlpha(result.pixel(corner)) < 8,
                     qPrintable(QString::number(qAlpha(result.pixel(corner)))));
        // Where the subject is opaque, its colour must come through the cutout unchanged.
        QCOMPARE(result.pixel(240, 160),
                 model.original()->convertToFormat(QImage::Format_RGBA8888).pixel(240, 160));

        model.copyPNG();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // The list is compared as a whole, so PNG has to be the one format on offer. Decoding it
        // must give the result pixel for pixel, alpha included.
        QCOMPARE(data->formats(), QStringList{"image/png"});
        QCOMPARE(QImage::fromData(data->data("image/png")).convertToFormat(QImage::Format_RGBA8888),
                 result);
    }

    // The model reads the cup the same both ways; the rocket it reads apart, and there the
    // other reading is offered and switches the cutout.
    void theOtherReadingWhereTheModelDisagrees_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("offered");
        QTest::newRow("coffee") << "coffee.jpg" << false;
        QTest::newRow("rocket") << "rocket.jpg" << true;
    }
    void theOtherReadingWhereTheModelDisagrees() {
        QFETCH(QString, fixture);
        QFETCH(bool, offered);
        ParvelModel model(ParvelModel::Services{ModelSegmenter::shared(),
                                                std::make_shared<ScriptedDialogs>(),
                                                std::make_shared<ScriptedScreenshotTool>(),
                                                {}});
        model.openFile(TestSupport::fixture(fixture));
        QVERIFY(TestSupport::waitUntilIdle(model, 120000));
        QVERIFY2(!model.errorMessage(), qPrintable(model.errorMessage().value_or("")));
        // The combined reading is what an image starts with; the other one has to be asked for.
        // Whether it is offered must follow from the agreement lying below the bound.
        QCOMPARE(model.analysis()->reading(), SubjectAnalysis::Reading::combined);
        QVERIFY(model.analysis()->agreement());
        QCOMPARE(*model.analysis()->agreement() < SubjectAnalysis::kAgreementBound, offered);
        QCOMPARE(model.offersOtherReading(), offered);
        const QImage combined = model.result()->convertToFormat(QImage::Format_RGBA8888);

        // Asked for in both rows. Where the other reading isn't offered, the request must have no
        // effect, so showsOtherReading() stays false and the picture stays the same.
        model.setShowsOtherReading(true);
        QVERIFY(TestSupport::waitUntilIdle(model, 120000));
        QCOMPARE(model.showsOtherReading(), offered);
        const QImage other = model.result()->convertToFormat(QImage::Format_RGBA8888);
        if (!offered) {
            QCOMPARE(other, combined);
            return;
        }
        // Whole regions differ, not a few edge pixels.
        qint64 apart = 0;
        for (int y = 0; y < other.height(); ++y)
            for (int x = 0; x < other.width(); ++x)
                apart += std::abs(qAlpha(other.pixel(x, y)) - qAlpha(combined.pixel(x, y))) > 128;
        // More than one pixel in a hundred must have changed sides, by over 128 of 255 alpha
        // steps. A picture of 480x320, for example, would need at least 1537 of its 153600 pixels.
        QVERIFY2(apart * 100 > qint64(other.width()) * other.height(),
                 qPrintable(QString::number(apart)));
        // Going back must give the first cutout again exactly, with nothing left over from the
        // switch.
        model.setShowsOtherReading(false);
        QVERIFY(TestSupport::waitUntilIdle(model, 120000));
        QCOMPARE(model.result()->convertToFormat(QImage::Format_RGBA8888), combined);
    }
};

PARVEL_TEST_MAIN(ModelRealTest)
#include "tst_model_real.moc"
