// The panel's root view: drop zone or editor by the model's image, the error line, the footer,
// drops anywhere on the panel, the paste shortcut and Quit. Real widgets, clipboard, files and
// compositor; the segmenter is scripted (see tst_ui_fixture.h).
#include "DropZone.h"
#include "EditorView.h"
#include "PlainButton.h"
#include "PreviewView.h"
#include "TestMain.h"
#include "Theme.h"
#include "tst_ui_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

using TestSupport::picture;

namespace {

// Drives a real ContentView through synthesized clicks, keys and drag events, then reads the
// outcome from its widgets and from the model behind it. The test functions build their own
// UiFixture, so view, model and scripted services are not carried from one to the next; the system
// clipboard is shared, and is set right before each paste. Decoding and analysis finish in the
// event loop, so checks on their results wait with QTRY macros or waitUntilIdle, while checks on
// what must show at once come straight after the action.
const QSize kPictureSize(120, 80);

// Both rectangles lie inside the 120x80 picture and well apart: the first covers columns 10 to 39,
// the second columns 70 to 109.
QImage twoSubjects() {
    return picture(kPictureSize, {QRect(10, 20, 30, 30), QRect(70, 30, 40, 40)});
}

// The widget a drag over `point` of the view is offered to, found as Qt's widget windows find
// it: the deepest child there, or its nearest ancestor that takes drops.
QWidget* dropTargetAt(QWidget& view, QPoint point) {
    // childAt gives null where no child lies, as in the padding, so the search then starts at the
    // view itself.
    QWidget* widget = view.childAt(point);
    if (!widget)
        widget = &view;
    // The walk also stops at a window that takes no drops, which is why acceptDrops is asked once
    // more below.
    while (widget && !widget->isWindow() && !widget->acceptDrops())
        widget = widget->parentWidget();
    return widget && widget->acceptDrops() ? widget : nullptr;
}

// Drags `data` to `point` and drops it there; true when the drop was taken as a copy.
bool dropAt(ContentView& view, QPoint point, QMimeData& data) {
    QWidget* target = dropTargetAt(view, point);
    if (!target)
        return false;
    // Drag events carry positions in the receiver's own coordinates: with a target placed at (14,
    // 14), the view's point (60, 50) becomes (46, 36).
    const QPoint local = target->mapFrom(&view, point);
    const Qt::DropActions actions = Qt::CopyAction;
    QDragEnterEvent enter(local, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // A drop follows only an enter that was accepted, so a refusal here ends the drag as it would
    // on a desktop.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(local), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // Drop events start out ignored, so acceptance shows that a handler took it. The action is
    // checked too, because a handler may accept a drop and still change the action.
    return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

// Collects labels first and buttons second, so the order is not that on the screen; look texts up
// with contains. isVisibleTo leaves out children hidden within the widget, whether or not the
// widget itself is on the screen.
QStringList texts(const QWidget& widget) {
    QStringList all;
    for (const QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget) && !label->text().isEmpty())
            all << label->text();
    for (const QAbstractButton* button : widget.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&widget) && !button->text().isEmpty())
            all << button->text();
    return all;
}

// Compares red, green and blue each on its own and ignores alpha. With the default tolerance, 100
// matches 104 but not 105; a tolerance of 0 asks for equal channels.
bool near(QColor a, QColor b, int tolerance = 4) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Runs this test function again in a process of its own on a private X server: there a drag
// started in the application runs until it is ended, and while it runs Qt tells its source,
// which offscreen drags, ended at once, never let be seen.
void runUnderX(const char* function) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    // QSKIP and the QVERIFYs here return from this helper only, so a caller has to return right
    // after calling it.
    if (xvfb.isEmpty())
        QSKIP("xvfb-run is not installed");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The calling test comes here only when its platform is not xcb. Setting xcb for the child
    // therefore also makes it run the test's body instead of starting a further child.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    child.setProcessEnvironment(environment);
    // Test results and Qt's warnings come on different channels; merged, both end up in the
    // failure message below.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // With -a, xvfb-run picks a free display number, so runs side by side don't collide. The
    // function name as argument limits the child to that one test.
    child.start(xvfb, {QStringLiteral("-a"), QCoreApplication::applicationFilePath(),
                       QString::fromLatin1(function)});
    // Gives the child two minutes. This is also false when the child could not be started.
    QVERIFY(child.waitForFinished(120000));
    // The exit code means nothing after a crash, so the exit status is checked with it.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAll().constData());
}

// A desktop that may lack a screenshot tool, and gains one when the test installs it.
class InstallableScreenshotTool final : public ScreenshotTool {
public:
    // Only counts. No capture ever ends by itself, so the test has to emit the ending signal.
    void capture(const QString&) override { ++captures; }
    std::optional<QString> missingTool() const override { return missing; }

    // Holds the text to show while the tool is missing; empty means that the tool is there. It is
    // a plain field and announces no change, so the view learns of one only by asking again.
    std::optional<QString> missing;
    int captures = 0;
};

// Blends a translucent colour over a bottom taken as opaque, as painting does. For example, a
// channel of 0.5 at alpha 0.06 over 1.0 gives 0.5 * 0.06 + 1.0 * 0.94 = 0.97.
QColor over(QColor top, QColor bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

} // namespace

// Qt Test runs the private slots in the order they are declared, so new tests belong above
// quitEndsTheApplicationAtOnce. A slot ending in _data supplies the rows for the test of the same
// name.
class ContentTest : public QObject {
    Q_OBJECT
private slots:
    void atStartTheDropZoneAndTheFooterShow() {
        UiFixture f;
        ContentView& view = *f.view;
        QCOMPARE(view.width(), 420);
        QVERIFY(view.dropZone().isVisible());
        QVERIFY(!view.editor().isVisible());
        QVERIFY(!view.errorLine().isVisible());
        QVERIFY(view.dropZone().height() >= 300);
        // The width is 420 less 14 on either side, 392. The height is compared with itself, so
        // this line checks only left, top and width; the line above bounds the height.
        QCOMPARE(view.dropZone().geometry(), QRect(14, 14, 392, view.dropZone().height()));

        const QStringList shown = texts(view);
        for (const char* text :
             {"Drop an image here", "Drag from your file manager or a browser", "Choose File\u2026",
              "Paste", "Take Screenshot", "Processed on-device. Nothing is uploaded.", "Quit"})
            QVERIFY2(shown.contains(QString::fromUtf8(text)), text);
        // Only Paste has a shortcut, the platform's paste key.
        QCOMPARE(view.dropZone().pasteButton().shortcut(), QKeySequence(QKeySequence::Paste));
        QVERIFY(view.dropZone().chooseButton().shortcut().isEmpty());
        QVERIFY(view.dropZone().screenshotButton().shortcut().isEmpty());
        QVERIFY(view.quitButton().shortcut().isEmpty());
        QVERIFY(!view.dropZone().pasteButton().icon().isNull());
        QVERIFY(!view.dropZone().screenshotButton().icon().isNull());
        QVERIFY(view.dropZone().chooseButton().icon().isNull());
        // The footer's note and Quit sit at the bottom, Quit against the right edge.
        const QRect quit(view.quitButton().mapTo(&view, QPoint(0, 0)), view.quitButton().size());
        // QRect::right is the last column inside the rectangle, left + width - 1. With 14 columns
        // of padding that is column 405 of 0 to 419.
        QCOMPARE(quit.right(), 420 - 14 - 1);
        QVERIFY(quit.top() > view.dropZone().geometry().bottom());
    }

    void theDropZoneButtonsCallTheModel() {
        UiFixture f;
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("chosen.png"));
        QVERIFY(twoSubjects().save(file));
        // The answer has to be queued before the click, since the checks right after the click
        // already expect the dialog to have been opened and the file to be processing.
        f.dialogs->answers.push_back(file);
        QTest::mouseClick(&f.view->dropZone().chooseButton(), Qt::LeftButton);
        QCOMPARE(f.dialogs->opened, 1);
        // Processing shows at once, while the file is still being decoded.
        QVERIFY(f.model->isProcessing());
        QVERIFY(f.view->editor().isVisible());
        QVERIFY(!f.view->dropZone().isVisible());
        QTRY_VERIFY(f.model->original());
        QVERIFY(f.view->editor().isVisible());

        // New clears the image and brings the drop zone back, which the screenshot click below
        // needs.
        QTest::mouseClick(&f.view->editor().newButton(), Qt::LeftButton);
        QVERIFY(!f.model->original());
        QTest::mouseClick(&f.view->dropZone().screenshotButton(), Qt::LeftButton);
        QCOMPARE(f.screenshots->files.size(), 1);
        f.screenshots->finish(0, QImage()); // the person cancels the capture
    }

    void theScreenshotButtonSaysWhatToInstall() {
        auto tool = std::make_shared<InstallableScreenshotTool>();
        const QString install = QStringLiteral("To take screenshots, install maim or scrot.");
        tool->missing = install;
        // The missing text is set before the fixture is built, so the view finds the tool missing
        // from its first look.
        UiFixture f(tool);
        QCoreApplication::processEvents(); // the layout, with the hint shown
        f.view->adjustSize();
        DropZone& zone = f.view->dropZone();
        QPushButton& button = zone.screenshotButton();
        QLabel& hint = zone.screenshotHint();
        QVERIFY(!button.isEnabled());
        QCOMPARE(button.toolTip(), install);
        QVERIFY(hint.isVisible());
        QCOMPARE(hint.text(), install);
        QVERIFY(near(hint.palette().color(QPalette::WindowText), Theme::secondary(), 0));
        QVERIFY(hint.geometry().top() > button.geometry().bottom());
        QVERIFY(hint.geometry().bottom() < zone.height());
        // A click on the disabled button must neither start a capture nor raise an error.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(tool->captures, 0);
        QVERIFY(!f.model->errorMessage());
        // Disabled, the button still tells it when the pointer rests on it.
        QHelpEvent help(QEvent::ToolTip, button.rect().center(),
                        button.mapToGlobal(button.rect().center()));
        // Sending the help event directly avoids waiting for the hover delay. The tooltip belongs
        // to the whole application, so it is hidden again before the test goes on.
        QCoreApplication::sendEvent(&button, &help);
        QCOMPARE(QToolTip::text(), install);
        QToolTip::hideText();

        // Installed while the panel was closed: open again, the button works.
        tool->missing.reset();
        // Clearing the field tells the view nothing; hiding and showing is what must make it ask
        // the tool again.
        f.view->hide();
        f.view->show();
        QVERIFY(button.isEnabled());
        QVERIFY(button.toolTip().isEmpty());
        QVERIFY(!hint.isVisible());
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(tool->captures, 1);
        emit tool->cancelled(); // the person presses Escape

        // Gone again, and back in the drop zone after an image: the hint is back.
        tool->missing = install;
        // This time the view stays shown throughout: the editor replaces the drop zone while the
        // image is processed, and the second reset brings the zone back. That return alone has to
        // renew the hint.
        f.model->reset();
        QVERIFY(f.process(twoSubjects()));
        f.model->reset();
        QVERIFY(zone.isVisible());
        QVERIFY(!button.isEnabled());
        QVERIFY(hint.isVisible());
    }

    void theModeFollowsTheImage() {
        UiFixture f;
        f.startHeld(twoSubjects());
        // The editor shows at once, while the image is still being analysed.
        QVERIFY(f.view->editor().isVisible());
        QVERIFY(!f.view->dropZone().isVisible());
        // The analysis is held until this call, so the checks above surely ran while it was
        // unfinished.
        f.segmenter->release(ScriptedSegmenter::segmentation, 0);
        QVERIFY(TestSupport::waitUntilIdle(*f.model));
        QVERIFY(f.view->editor().isVisible());
        f.model->reset();
        QVERIFY(f.view->dropZone().isVisible());
        QVERIFY(!f.view->editor().isVisible());
    }

    void theErrorLineSitsAboveTheFooter_data() {
        QTest::addColumn<bool>("editing");
        QTest::newRow("below the drop zone") << false;
        QTest::newRow("below the editor") << true;
    }
    void theErrorLineSitsAboveTheFooter() {
        QFETCH(bool, editing);
        UiFixture f;
        if (editing)
            QVERIFY(f.process(twoSubjects()));
        // Text without an image makes the paste fail, the simplest way to an error in either mode.
        QGuiApplication::clipboard()->setText(QStringLiteral("only words"));
        f.model->paste();
        f.view->adjustSize();
        QLabel& error = f.view->errorLine();
        QVERIFY(error.isVisible());
        QCOMPARE(error.text(), QStringLiteral("No image found on the clipboard."));
        QVERIFY(near(error.palette().color(QPalette::WindowText), Theme::red(), 0));
        QVERIFY(error.font().pointSizeF() < QApplication::font().pointSizeF());
        // The cast gives both branches a common type; EditorView and DropZone are siblings, and
        // the conditional would not compile without it.
        QWidget& mode = editing ? static_cast<QWidget&>(f.view->editor()) : f.view->dropZone();
        // QRect::bottom is the last row inside, so + 1 reaches the first row below and 12 is the
        // gap. A mode widget whose bottom is 313 puts the error line's top at 326.
        QCOMPARE(error.geometry().top(), mode.geometry().bottom() + 1 + 12);
        QVERIFY(error.geometry().bottom() < f.view->quitButton().mapTo(f.view.get(), QPoint()).y());
        // A failed paste leaves the image as it was: still none under the drop zone, still there
        // in the editor.
        QCOMPARE(f.model->original().has_value(), editing);

        // A successful intake clears it; the line goes with it.
        QGuiApplication::clipboard()->setImage(twoSubjects());
        f.model->paste();
        QTRY_VERIFY(!error.isVisible());
    }

    void aDropAnywhereOnThePanelReachesTheModel_data() {
        QTest::addColumn<bool>("editing");
        QTest::addColumn<QString>("where");
        // Two modes by five places make ten rows, each named after both, such as "editor, middle".
        for (const bool editing : {false, true}) {
            const char* mode = editing ? "editor" : "drop zone";
            for (const char* where : {"padding, top left", "padding, right", "padding, bottom",
                                      "footer note", "middle"})
                QTest::addRow("%s, %s", mode, where) << editing << QString::fromUtf8(where);
        }
    }
    void aDropAnywhereOnThePanelReachesTheModel() {
        QFETCH(bool, editing);
        QFETCH(QString, where);
        UiFixture f;
        if (editing)
            QVERIFY(f.process(twoSubjects()));
        // The points below are computed from the view's size, so the layout for the current mode
        // has to be settled first.
        f.view->adjustSize();
        const QSize size = f.view->size();
        // The padding points lie within the 14-pixel margin: at a width of 420 the right one is at
        // x = 415, in the margin's columns 406 to 419.
        const QHash<QString, QPoint> points{
            {QStringLiteral("padding, top left"), QPoint(3, 3)},
            {QStringLiteral("padding, right"), QPoint(size.width() - 5, size.height() / 2)},
            {QStringLiteral("padding, bottom"), QPoint(size.width() / 2, size.height() - 3)},
            {QStringLiteral("footer note"), QPoint(60, size.height() - 20)},
            {QStringLiteral("middle"), QPoint(size.width() / 2, size.height() / 3)},
        };
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("dropped.png"));
        // At 90x60 it differs from the 120x80 picture already loaded in the editing rows, so the
        // size at the end proves that the drop replaced it.
        const QImage dropped = picture(QSize(90, 60), {QRect(30, 20, 30, 20)});
        QVERIFY(dropped.save(file));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(file)});

        QVERIFY(dropAt(*f.view, points.value(where), data));
        QVERIFY(!f.view->targeted());
        QVERIFY(TestSupport::waitUntilIdle(*f.model));
        QVERIFY(f.model->original());
        QCOMPARE(f.model->original()->size(), dropped.size());
    }

    void aDropTheModelRefusesIsNotTaken() {
        UiFixture f;
        QMimeData link; // a plain web link: no file and no image
        link.setUrls({QUrl(QStringLiteral("https://example.org/page"))});
        QVERIFY(!dropAt(*f.view, QPoint(3, 3), link));
        QVERIFY(!f.view->targeted());
        QVERIFY(!f.model->original());
        QVERIFY(!f.model->errorMessage());

        QMimeData words;
        words.setText(QStringLiteral("no image here"));
        // Sent straight to the view to check the enter itself: dropAt's false would not tell a
        // refused enter from a refused drop.
        QDragEnterEvent enter(QPoint(3, 3), Qt::CopyAction, &words, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(f.view.get(), &enter);
        QVERIFY(!enter.isAccepted());
        QVERIFY(!f.view->targeted());
    }

    // The preview's image dragged out and let go over the panel itself is no new image.
    void aDragFromThisApplicationIsNotTaken() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return runUnderX(QTest::currentTestFunction());
        UiFixture f;
        QVERIFY(f.process(twoSubjects()));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("dragged.png"));
        QVERIFY(picture(QSize(90, 60), {QRect(30, 20, 30, 20)}).save(file));
        PreviewView& source = f.view->editor().preview();
        // Both objects are made with new because setMimeData gives the data to the drag, and Qt
        // deletes the drag when it is over.
        auto* drag = new QDrag(&source);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file)});
        drag->setMimeData(data);

        struct Seen {
            QObject* source = nullptr;
            // The flags start as true, the failing value, so the test cannot pass if the timer
            // below never fires.
            bool entered = true, moved = true, dropped = true, targeted = true;
        } seen;
        // While the drag runs, as the panel's window would pass it on.
        QTimer::singleShot(0, f.view.get(), [&] {
            const QPoint at(200, 200);
            QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(f.view.get(), &enter);
            // Qt reports a source only for a drag begun in this application; for one from
            // elsewhere it is null.
            seen.source = enter.source();
            seen.entered = enter.isAccepted();
            seen.targeted = f.view->targeted();
            // The move and the drop are sent even though the enter should be refused, so that each
            // is seen to be refused as well.
            QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(f.view.get(), &move);
            seen.moved = move.isAccepted();
            QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(f.view.get(), &drop);
            seen.dropped = drop.isAccepted();
            // Escape ends the drag.
            QCoreApplication::postEvent(
                f.view.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        });
        // Blocks in an event loop of its own until the drag ends. The timer therefore has to be
        // set beforehand, and its lambda may use the locals by reference because they outlive this
        // call.
        drag->exec(Qt::CopyAction);
        // Confirms that the drag really was running from the preview. Without that, the refusals
        // below would say nothing about the application's own drags.
        QCOMPARE(seen.source, &source);
        QVERIFY(!seen.entered);
        QVERIFY(!seen.targeted);
        QVERIFY(!seen.moved);
        QVERIFY(!seen.dropped);
        QVERIFY(TestSupport::waitUntilIdle(*f.model));
        // Still 120x80 and not 90x60: the dragged file was not taken in.
        QCOMPARE(f.model->original()->size(), kPictureSize);
        QVERIFY(!f.model->errorMessage());
    }

    void anAcceptableDragTurnsTheDropZoneToTheAccent_data() {
        QTest::addColumn<QString>("content");
        QTest::newRow("file") << QStringLiteral("file");
        QTest::newRow("image data") << QStringLiteral("image");
    }
    void anAcceptableDragTurnsTheDropZoneToTheAccent() {
        QFETCH(QString, content);
        UiFixture f;
        DropZone& zone = f.view->dropZone();
        const QColor window = zone.palette().color(QPalette::Window);
        // Paints the zone afresh at each call and samples its fill, border and icon, so the states
        // before, during and after the drag are measured alike.
        auto look = [&] {
            const QImage image = zone.grab().toImage();
            struct Look {
                QColor fill, icon;
                bool accentBorder = false;
            } look;
            look.fill = image.pixelColor(image.width() / 2, 8);
            // One matching pixel in column 1 is enough, so the border need not be unbroken there.
            // The 20 rows at each end, by the corners, are left out.
            for (int y = 20; y < image.height() - 20; ++y)
                look.accentBorder |= near(image.pixelColor(1, y), Theme::accent(), 10);
            // Takes the first label that findChild meets in the zone, so this relies on the icon's
            // label coming before the others.
            const QImage icon = zone.findChild<QLabel*>()->pixmap().toImage();
            // Looks for the first fully opaque pixel, because those at the icon's smoothed edges
            // are translucent and don't carry its plain colour.
            for (int y = 0; y < icon.height() && !look.icon.isValid(); ++y)
                for (int x = 0; x < icon.width() && !look.icon.isValid(); ++x)
                    if (icon.pixelColor(x, y).alpha() == 255)
                        look.icon = icon.pixelColor(x, y);
            return look;
        };
        const auto idle = look();
        QVERIFY(!idle.accentBorder);
        // The expected fill is computed rather than fixed: the secondary colour at 6 % over the
        // zone's own window colour. During a drag it is the accent at 12 %.
        QVERIFY(near(idle.fill, over(Theme::withOpacity(Theme::secondary(), 0.06), window)));
        QVERIFY(near(idle.icon, Theme::secondary(), 2));

        QMimeData data;
        if (content == "file")
            data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/photo.jpg"))});
        else
            data.setImageData(twoSubjects());
        // The point is in the padding above the zone and the event goes to the view, yet the zone
        // has to show the accent.
        QDragEnterEvent enter(QPoint(200, 3), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(f.view.get(), &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(f.view->targeted());
        const auto targeted = look();
        QVERIFY(targeted.accentBorder);
        QVERIFY(near(targeted.fill, over(Theme::withOpacity(Theme::accent(), 0.12), window)));
        QVERIFY(near(targeted.icon, Theme::accent(), 2));

        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(f.view.get(), &leave);
        QVERIFY(!f.view->targeted());
        QVERIFY(!look().accentBorder);
    }

    void thePasteKeyPastesInBothModes_data() {
        QTest::addColumn<bool>("editing");
        QTest::newRow("drop zone") << false;
        QTest::newRow("editor") << true;
    }
    void thePasteKeyPastesInBothModes() {
        QFETCH(bool, editing);
        UiFixture f;
        if (editing)
            QVERIFY(f.process(twoSubjects()));
        // A shortcut fires only in the active window, so the key has to wait until activation has
        // gone through.
        f.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        const QImage pasted = picture(QSize(64, 48), {QRect(8, 8, 20, 20)});
        QGuiApplication::clipboard()->setImage(pasted);
        QTest::keySequence(f.view.get(), QKeySequence::Paste);
        // In the editor row an image is there from the start, so only the size of 64x48 shows that
        // the paste arrived.
        QTRY_VERIFY(f.model->original() && f.model->original()->size() == pasted.size());
        // The first paste has to be over before the second: a success still under way could clear
        // the error expected below.
        QVERIFY(TestSupport::waitUntilIdle(*f.model));

        QGuiApplication::clipboard()->setText(QStringLiteral("words"));
        QTest::keySequence(f.view.get(), QKeySequence::Paste);
        QTRY_COMPARE(f.model->errorMessage().value_or(QString()),
                     QStringLiteral("No image found on the clipboard."));
    }

    // Last: it ends the event loop it starts.
    void quitEndsTheApplicationAtOnce() {
        UiFixture f;
        f.startHeld(twoSubjects()); // whatever the model is doing
        // The click has to come from inside the event loop, because a quit asked for before exec
        // starts has no effect. A timer of 0 fires once the loop runs.
        QTimer::singleShot(0, f.view.get(),
                           [&] { QTest::mouseClick(&f.view->quitButton(), Qt::LeftButton); });
        // If Quit does nothing, this ends the loop after 10 seconds with status 1, so the
        // comparison below fails instead of the test hanging.
        QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
    }
};

PARVEL_TEST_MAIN(ContentTest)
#include "tst_content.moc"
