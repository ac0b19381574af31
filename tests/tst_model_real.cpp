// The editing model with the real segmentation model, from a photograph to the clipboard.
#include "ModelSegmenter.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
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
        ParvelModel model(ParvelModel::Services{ModelSegmenter::shared(),
                                                std::make_shared<ScriptedDialogs>(),
                                                std::make_shared<ScriptedScreenshotTool>(),
                                                {}});
        model.openFile(TestSupport::fixture("coffee.jpg"));
        QVERIFY(model.isProcessing());
        QVERIFY(TestSupport::waitUntilIdle(model, 120000));
        QVERIFY2(!model.errorMessage(), qPrintable(model.errorMessage().value_or("")));
        QVERIFY(model.result());
        const QImage result = model.result()->convertToFormat(QImage::Format_RGBA8888);
        QCOMPARE(result.size(), QSize(480, 320));
        // The cup in the middle stays opaque; the table at the corners goes.
        QCOMPARE(qAlpha(result.pixel(240, 160)), 255);
        for (const QPoint corner : {QPoint(2, 2), QPoint(477, 2), QPoint(2, 317), QPoint(477, 317)})
            QVERIFY2(qAlpha(result.pixel(corner)) < 8,
                     qPrintable(QString::number(qAlpha(result.pixel(corner)))));
        QCOMPARE(result.pixel(240, 160),
                 model.original()->convertToFormat(QImage::Format_RGBA8888).pixel(240, 160));

        model.copyPNG();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(data->formats(), QStringList{"image/png"});
        QCOMPARE(QImage::fromData(data->data("image/png")).convertToFormat(QImage::Format_RGBA8888),
                 result);
    }
};

PARVEL_TEST_MAIN(ModelRealTest)
#include "tst_model_real.moc"
