// The preview: which image it shows and how it is fitted, the checkerboard, dimming and busy
// overlay by state, the rounded clip, and clicks turned into normalized points for the model.
// Real widgets and compositor; the segmenter is scripted (exact on synthetic pictures) and can
// hold its calls so the busy state stays put.
#include "BusyOverlay.h"
#include "Checkerboard.h"
#include "ParvelModel.h"
#include "PreviewView.h"
#include "ScriptedServices.h"
#include "TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using TestSupport::picture;

namespace {

// One window with its own model, view and scripted services, built anew by the tests that need it
// so that no state leaks between rows. Declaration order matters: the model is given the segmenter
// and the view is given the model, and destruction runs the other way round, the view going first.
struct Fixture {
    explicit Fixture(QSize box)
        : segmenter(std::make_shared<ScriptedSegmenter>())
        , model(ParvelModel::Services{segmenter,
                                      std::make_shared<ScriptedDialogs>(),
                                      std::make_shared<ScriptedScreenshotTool>(),
                                      {}})
        , view(model) {
        view.setFixedSize(box);
        view.show();
    }
    // A test may end while its segmentation is still held. The hold is lifted before the wait, as
    // the model could not become idle otherwise, and both happen while the members still exist.
    ~Fixture() {
        segmenter->hold(ScriptedSegmenter::segmentation, false);
        TestSupport::waitUntilIdle(model);
    }
    // Runs an image to the end. True means that the model became idle, not that there is a result:
    // the failed states below go through here and expect true as well.
    bool process(const QImage& image) {
        model.start(image);
        return TestSupport::waitUntilIdle(model);
    }
    // Leaves the model processing until the call is released or the fixture is destroyed. The hold
    // has to be in place before the start, or the segmentation could finish first.
    void startHeld(const QImage& image) {
        segmenter->hold(ScriptedSegmenter::segmentation, true);
        model.start(image);
    }
    std::shared_ptr<ScriptedSegmenter> segmenter;
    ParvelModel model;
    PreviewView view;
};

// Brightness of one pixel from 0 to 255, so that blended colours can be compared as single
// numbers.
int grey(const QImage& image, QPoint at) {
    return qGray(image.pixel(at));
}

} // namespace

// Qt Test runs each private slot as a test, and one with a matching _data slot once per row of
// that table.
class PreviewTest : public QObject {
    Q_OBJECT
private slots:
    // The result is expected only in the After view once there is one. While processing and after
    // a failure, After falls back to the original, as Before does.
    void theImageShown_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("showOriginal");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing loaded") << "empty" << false << "none";
        QTest::newRow("After while processing") << "processing" << false << "original";
        QTest::newRow("Before while processing") << "processing" << true << "original";
        QTest::newRow("After with a result") << "result" << false << "result";
        QTest::newRow("Before with a result") << "result" << true << "original";
        QTest::newRow("After a failed analysis") << "failed" << false << "original";
    }
    void theImageShown() {
        QFETCH(QString, state);
        QFETCH(bool, showOriginal);
        QFETCH(QString, shown);
        Fixture f(QSize(400, 300));
        const QImage image = picture(QSize(400, 200), {QRect(150, 50, 100, 100)});
        if (state == "processing")
            f.startHeld(image);
        // The failure is scripted before the image is started, because process() returns only when
        // the analysis is over.
        if (state == "failed")
            f.segmenter->failSegmentation(QStringLiteral("no"));
        if (state == "result" || state == "failed")
            QVERIFY(f.process(image));
        f.model.setShowOriginal(showOriginal);
        const std::optional<QImage> chosen = f.view.shownImage();
        QCOMPARE(chosen.has_value(), shown != "none");
        // With nothing loaded there is no image to compare with, so this case ends here, after
        // checking that a click on the empty view sends nothing.
        if (shown == "none") {
            QVERIFY(f.view.imageArea().isEmpty());
            QSignalSpy taps(&f.view, &PreviewView::tapped);
            QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(200, 150));
            QCOMPARE(taps.size(), 0);
            return;
        }
        const QImage& expected = shown == "original" ? *f.model.original() : *f.model.result();
        // Equal cache keys mean that both share the same image data, so a deep copy with identical
        // pixels would fail here.
        QCOMPARE(chosen->cacheKey(), expected.cacheKey());
    }

    // The scale is the smaller of the two box to image ratios, and the space left over is split
    // evenly. For 1000 x 500 in 400 x 300 that is min(0.4, 0.6) = 0.4, giving 400 x 200 with 50
    // above and below.
    void fitting_data() {
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QRectF>("area");
        QTest::newRow("wide image, shrunk")
            << QSize(400, 300) << QSize(1000, 500) << QRectF(0, 50, 400, 200);
        QTest::newRow("wide image, enlarged")
            << QSize(400, 300) << QSize(200, 100) << QRectF(0, 50, 400, 200);
        // The height limits here: min(0.8, 0.3) = 0.3 gives 150 x 300, and the 250 left over in
        // width puts 125 on each side.
        QTest::newRow("tall image in a wide box")
            << QSize(400, 300) << QSize(500, 1000) << QRectF(125, 0, 150, 300);
        // Small images are scaled up by the same rule: min(3.92, 3) = 3, and (392 - 300) / 2 = 46.
        QTest::newRow("square image, enlarged")
            << QSize(392, 300) << QSize(100, 100) << QRectF(46, 0, 300, 300);
        QTest::newRow("exact fit") << QSize(392, 300) << QSize(392, 300) << QRectF(0, 0, 392, 300);
    }
    void fitting() {
        QFETCH(QSize, box);
        QFETCH(QSize, image);
        QFETCH(QRectF, area);
        Fixture f(box);
        f.startHeld(picture(image, {}));
        QCOMPARE(f.view.imageArea(), area);
        // Drawn there and nowhere else.
        const QImage drawn = f.view.grab().toImage();
        const QColor window = f.view.palette().color(QPalette::Window);
        const QPointF inside = area.center();
        QVERIFY(drawn.pixelColor(inside.toPoint()) != window);
        // The bands are checked only where the row has them, two pixels outside the area: for a
        // top of 50 that is y = 48.
        if (area.top() > 1)
            QCOMPARE(drawn.pixelColor(box.width() / 2, int(area.top()) - 2), window);
        if (area.left() > 1)
            QCOMPARE(drawn.pixelColor(int(area.left()) - 2, box.height() / 2), window);
    }

    // Twelve combinations, all with even box sides so that the middle is a whole pixel. The 31 x
    // 67 image gives areas with fractional sides, where rounding the area would shift the point.
    void aClickAtTheCentreIsTheCentre_data() {
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("image");
        for (const QSize box : {QSize(400, 300), QSize(392, 300), QSize(250, 100), QSize(100, 250)})
            for (const QSize image : {QSize(1000, 500), QSize(31, 67), QSize(640, 640)})
                QTest::addRow("%dx%d in %dx%d", image.width(), image.height(), box.width(),
                              box.height())
                    << box << image;
    }
    // The image is centred, so the middle of the box is the middle of the image whatever the
    // scale. The comparison is fuzzy because the division may not give exactly 0.5.
    void aClickAtTheCentreIsTheCentre() {
        QFETCH(QSize, box);
        QFETCH(QSize, image);
        Fixture f(box);
        f.startHeld(picture(image, {})); // clicks are sent while processing too
        QSignalSpy taps(&f.view, &PreviewView::tapped);
        QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(box.width() / 2, box.height() / 2));
        QCOMPARE(taps.size(), 1);
        const QPointF point = taps.at(0).at(0).toPointF();
        QVERIFY(qFuzzyCompare(point.x(), 0.5));
        QVERIFY(qFuzzyCompare(point.y(), 0.5));
    }

    // A 1000 x 500 image in a 400 x 300 box: scale 0.4, the image area (0, 50, 400, 200).
    void pressAndReleaseMakeAClickOrNot_data() {
        QTest::addColumn<QPoint>("press");
        QTest::addColumn<QPoint>("release");
        QTest::addColumn<QPointF>("sent"); // (-9, -9): nothing sent
        // Marks rows that expect no signal; no row expects this as a real point.
        const QPointF none(-9, -9);
        QTest::newRow("still, centre") << QPoint(200, 150) << QPoint(200, 150) << QPointF(0.5, 0.5);
        QTest::newRow("still, top left") << QPoint(0, 50) << QPoint(0, 50) << QPointF(0, 0);
        QTest::newRow("still, a quarter in")
            << QPoint(100, 100) << QPoint(100, 100) << QPointF(0.25, 0.25);
        // The release position is what is sent, not the press: 103 / 400 rather than 100 / 400.
        QTest::newRow("3 right: where it ends")
            << QPoint(100, 100) << QPoint(103, 100) << QPointF(103.0 / 400, 0.25);
        // Only the press has to be inside. The release at y = 48 gives (48 - 50) / 200 = -0.01,
        // which is passed on as it is.
        QTest::newRow("3 up, past the edge: unclamped")
            << QPoint(40, 51) << QPoint(40, 48) << QPointF(0.1, -2.0 / 200);
        // Together with the next row this shows that the axes are judged separately: 3 and 3 add
        // up to 6 and still click, while 4 along one axis does not.
        QTest::newRow("3 and 3") << QPoint(200, 150) << QPoint(197, 153)
                                 << QPointF(197.0 / 400, 103.0 / 200);
        QTest::newRow("4 right") << QPoint(200, 150) << QPoint(204, 150) << none;
        QTest::newRow("5 right") << QPoint(200, 150) << QPoint(205, 150) << none;
        QTest::newRow("5 down") << QPoint(200, 150) << QPoint(200, 155) << none;
        QTest::newRow("5 left, 5 up") << QPoint(200, 150) << QPoint(195, 145) << none;
        // The image area covers y from 50 to 250, so 20 and 280 fall in the empty bands.
        QTest::newRow("in the band above") << QPoint(200, 20) << QPoint(200, 20) << none;
        QTest::newRow("in the band below") << QPoint(200, 280) << QPoint(200, 280) << none;
    }
    void pressAndReleaseMakeAClickOrNot() {
        QFETCH(QPoint, press);
        QFETCH(QPoint, release);
        QFETCH(QPointF, sent);
        Fixture f(QSize(400, 300));
        f.startHeld(picture(QSize(1000, 500), {}));
        QCOMPARE(f.view.imageArea(), QRectF(0, 50, 400, 200));
        QSignalSpy taps(&f.view, &PreviewView::tapped);
        QTest::mousePress(&f.view, Qt::LeftButton, {}, press);
        // The move is sent as its own event, so the view sees the pointer travel before the button
        // is let go.
        QTest::mouseMove(&f.view, release);
        QTest::mouseRelease(&f.view, Qt::LeftButton, {}, release);
        if (sent == QPointF(-9, -9)) {
            QCOMPARE(taps.size(), 0);
            return;
        }
        QCOMPARE(taps.size(), 1);
        const QPointF point = taps.at(0).at(0).toPointF();
        // An absolute tolerance, since some expected coordinates are 0, where qFuzzyCompare is of
        // no use.
        QVERIFY2(qAbs(point.x() - sent.x()) < 1e-9 && qAbs(point.y() - sent.y()) < 1e-9,
                 qPrintable(QStringLiteral("(%1, %2)").arg(point.x()).arg(point.y())));
    }

    // The same spot is accepted with the left button above, so the button is the only difference.
    void theRightButtonIsNoClick() {
        Fixture f(QSize(400, 300));
        f.startHeld(picture(QSize(1000, 500), {}));
        QSignalSpy taps(&f.view, &PreviewView::tapped);
        QTest::mouseClick(&f.view, Qt::RightButton, {}, QPoint(200, 150));
        QCOMPARE(taps.size(), 0);
    }

    void aClickOnASubjectKeepsIt() {
        Fixture f(QSize(400, 300));
        // Two subjects; in the 400 x 300 box the picture sits at (0, 50), scale 1.
        QVERIFY(f.process(
            picture(QSize(400, 200), {QRect(20, 20, 100, 100), QRect(250, 60, 100, 100)})));
        QVERIFY(f.model.canSelect());
        // Widget point (300, 160) is image point (300, 110), inside the second rectangle, which
        // spans x 250 to 349 and y 60 to 159.
        QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(300, 160));
        QCOMPARE(f.model.selectedInstance(), std::optional<qint64>(2));
        // The selection is there right after the click, but the result is looked at only once the
        // model is idle again.
        QVERIFY(TestSupport::waitUntilIdle(f.model));
        // Only subject 2 is left in the result.
        QCOMPARE(f.model.result()->pixelColor(70, 70).alpha(), 0);
        QCOMPARE(f.model.result()->pixelColor(300, 110).alpha(), 255);
        // In the Before view the click is sent as well: the same subject again brings all back.
        f.model.setShowOriginal(true);
        QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(300, 160));
        QCOMPARE(f.model.selectedInstance(), std::nullopt);
    }

    // The checkerboard belongs to a transparent result in the After view alone. The opacity drops
    // to 0.4 where After has to stand in the original, and Before stays at full strength. The busy
    // overlay follows processing only, in either view, and not a failure.
    void theLayersByState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<BackgroundChoice>("background");
        QTest::addColumn<bool>("showOriginal");
        QTest::addColumn<bool>("checkerboard");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<bool>("busy");
        using B = BackgroundChoice;
        QTest::newRow("After, Clear")
            << "result" << B(B::transparent) << false << true << 1.0 << false;
        QTest::newRow("Before, Clear")
            << "result" << B(B::transparent) << true << false << 1.0 << false;
        QTest::newRow("After, White") << "result" << B(B::white) << false << false << 1.0 << false;
        QTest::newRow("After, Black") << "result" << B(B::black) << false << false << 1.0 << false;
        QTest::newRow("After, processing")
            << "processing" << B(B::transparent) << false << false << 0.4 << true;
        QTest::newRow("Before, processing")
            << "processing" << B(B::transparent) << true << false << 1.0 << true;
        QTest::newRow("After, failed")
            << "failed" << B(B::transparent) << false << false << 0.4 << false;
    }
    void theLayersByState() {
        QFETCH(QString, state);
        QFETCH(BackgroundChoice, background);
        QFETCH(bool, showOriginal);
        QFETCH(bool, checkerboard);
        QFETCH(double, opacity);
        QFETCH(bool, busy);
        Fixture f(QSize(400, 300));
        f.model.setBackground(background);
        // Scale 1 at (0, 50): white around a black subject in the middle.
        const QImage image = picture(QSize(400, 200), {QRect(150, 50, 100, 100)});
        if (state == "processing")
            f.startHeld(image);
        if (state == "failed")
            f.segmenter->failSegmentation(QStringLiteral("no"));
        if (state != "processing")
            QVERIFY(f.process(image));
        f.model.setShowOriginal(showOriginal);
        QCOMPARE(f.view.busyOverlay().isVisible(), busy);
        // The text is checked in every row, including those where the overlay is hidden.
        QCOMPARE(f.view.busyOverlay().text(), QStringLiteral("Removing background\u2026"));
        f.view.busyOverlay().hide(); // out of the way of the pixels below
        const QImage drawn = f.view.grab().toImage();
        const int window = qGray(f.view.palette().color(QPalette::Window).rgb());

        // Two neighbouring squares of the background, in the second row of 10 x 10 squares
        // from the area's corner: the first is dark, the second light.
        const int first = grey(drawn, QPoint(5, 65)), second = grey(drawn, QPoint(15, 65));
        // Widget (200, 150) is image point (200, 100), inside the black subject.
        const int subject = grey(drawn, QPoint(200, 150));
        if (checkerboard) {
            QCOMPARE(first, qGray(Checkerboard::dark.rgb()));
            QCOMPARE(second, qGray(Checkerboard::light.rgb()));
        } else {
            // Without the checkerboard the background is one flat colour, so the neighbours must
            // match.
            QCOMPARE(first, second);
        }
        if (state == "result" && !showOriginal && background == BackgroundChoice::black)
            QCOMPARE(first, 0);
        // These are the cases with white around the black subject, either from the original or
        // from the chosen background. Each is blended with the window colour: with a window grey
        // of 240 and opacity 0.4, white becomes 102 + 144 = 246 and black becomes 144. One step is
        // allowed for rounding.
        if (!checkerboard &&
            (showOriginal || state != "result" || background == BackgroundChoice::white)) {
            QVERIFY(qAbs(first - qRound(255 * opacity + window * (1 - opacity))) <= 1);
            QVERIFY(qAbs(subject - qRound(window * (1 - opacity))) <= 1);
        }
    }

    // The picture fills the height at scale 1, so the area is (100, 0, 200, 300) and its centre
    // (200, 150). One pixel of difference is allowed because widget geometry is in whole pixels.
    void theBusyOverlaySitsInTheMiddleOfTheImage() {
        Fixture f(QSize(400, 300));
        f.startHeld(picture(QSize(200, 300), {}));
        const BusyOverlay& busy = f.view.busyOverlay();
        QVERIFY(busy.isVisible());
        QVERIFY(qAbs(QRectF(busy.geometry()).center().x() - f.view.imageArea().center().x()) <= 1);
        QVERIFY(qAbs(QRectF(busy.geometry()).center().y() - f.view.imageArea().center().y()) <= 1);
        // Letting the held call go allows the model to finish, after which the same overlay must
        // have disappeared.
        f.segmenter->release(ScriptedSegmenter::segmentation, 0);
        QVERIFY(TestSupport::waitUntilIdle(f.model));
        QVERIFY(!busy.isVisible());
    }

    void theImageAreaHasRoundedCornersAndAnOutline() {
        Fixture f(QSize(400, 300));
        f.model.setBackground(BackgroundChoice::white);
        QVERIFY(f.process(picture(QSize(400, 200), {QRect(150, 50, 100, 100)})));
        const QImage drawn = f.view.grab().toImage();
        const QColor window = f.view.palette().color(QPalette::Window);
        // With a 400 x 200 area from (0, 50), this and the next point are its very first and last
        // pixels, where a clip without rounding would show white.
        QCOMPARE(drawn.pixelColor(0, 50), window);    // cut off at the corner
        QCOMPARE(drawn.pixelColor(399, 249), window); // and at the opposite one
        QCOMPARE(drawn.pixelColor(20, 70), QColor(Qt::white));
        // The outline darkens the edge a little, not as far as the secondary colour itself.
        const int edge = grey(drawn, QPoint(200, 50));
        QVERIFY(edge < 255 && edge > 200);
    }

    // The dark squares are listed row by row, and the order counts in the comparison. They keep
    // their full size at the border: in 25 x 12 the last one reaches to (30, 20), beyond the box.
    void theCheckerboard_data() {
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QList<QRectF>>("dark");
        QTest::newRow("25 x 12") << QSize(25, 12)
                                 << QList<QRectF>{QRectF(10, 0, 10, 10), QRectF(0, 10, 10, 10),
                                                  QRectF(20, 10, 10, 10)};
        QTest::newRow("20 x 20, whole squares")
            << QSize(20, 20) << QList<QRectF>{QRectF(10, 0, 10, 10), QRectF(0, 10, 10, 10)};
        QTest::newRow("10 x 10, one light square") << QSize(10, 10) << QList<QRectF>{};
        QTest::newRow("no height") << QSize(30, 0) << QList<QRectF>{};
    }
    void theCheckerboard() {
        QFETCH(QSize, box);
        QFETCH(QList<QRectF>, dark);
        const Checkerboard board(10);
        QCOMPARE(board.darkSquares(box), dark);
        // An empty size gives a null image that cannot be painted on, so only the list is checked
        // for it.
        if (box.isEmpty())
            return;
        QImage painted(box, QImage::Format_ARGB32);
        // Red is neither of the two colours, so a pixel left unpainted is noticed.
        painted.fill(Qt::red);
        {
            // The inner scope ends the painter before the pixels are read.
            QPainter painter(&painted);
            board.paint(painter, box);
        }
        // Every pixel: light where (row + column) of its square is even, dark where odd.
        for (int y = 0; y < box.height(); ++y)
            for (int x = 0; x < box.width(); ++x) {
                // For example (24, 11) is in column 2 and row 1, a sum of 3, so dark.
                const QColor expected =
                    (x / 10 + y / 10) % 2 ? Checkerboard::dark : Checkerboard::light;
                QCOMPARE(painted.pixel(x, y), expected.rgb());
            }
        // The other checks use these constants themselves and would follow a change; the actual
        // values are pinned only here.
        QCOMPARE(Checkerboard::light, QColor(242, 242, 242));
        QCOMPARE(Checkerboard::dark, QColor(204, 204, 204));
    }

    // Dragged out, the result is its PNG and a file of it that other applications can copy.
    void aDragOffersThePngAndAFile() {
        Fixture f(QSize(392, 300));
        QVERIFY(!f.view.dragData()); // nothing to drag yet
        QVERIFY(f.process(picture({200, 150}, {{40, 30, 60, 50}})));
        // The test owns the data and keeps it until the end, so it is still alive while the file
        // is read.
        const std::unique_ptr<QMimeData> data = f.view.dragData();
        QVERIFY(data);
        // Both sides are brought to one format, as images in different formats may compare unequal
        // even with the same picture.
        const QImage result = f.model.result()->convertToFormat(QImage::Format_RGBA8888);
        QCOMPARE(QImage::fromData(data->data("image/png"), "PNG")
                     .convertToFormat(QImage::Format_RGBA8888),
                 result);
        QCOMPARE(data->urls().size(), 1);
        const QString file = data->urls().first().toLocalFile();
        QCOMPARE(QFileInfo(file).fileName(), QStringLiteral("Parvel.png"));
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The file must hold the same bytes as the PNG offered directly, not merely an equal
        // picture.
        QCOMPARE(written.readAll(), data->data("image/png"));
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included after it for its
// meta-object to be defined.
PARVEL_TEST_MAIN(PreviewTest)
#include "tst_preview.moc"
