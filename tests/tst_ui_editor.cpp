// The editor's rows: what each model state shows, enables and says, and the controls that
// write the model back. Real widgets and compositor; the segmenter is scripted and the status
// timer stands still (see tst_ui_fixture.h).
#include "ColorWell.h"
#include "DropZone.h"
#include "EditorView.h"
#include "PreviewView.h"
#include "SegmentedControl.h"
#include "TestMain.h"
#include "Theme.h"
#include "tst_ui_fixture.h"

#include <QColorDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyleOptionSlider>
#include <cmath>

using TestSupport::picture;

namespace {

// Drives an EditorView through real clicks and model calls and compares both sides. Most tests
// build a UiFixture, feed its model a synthetic picture, wait until the model is idle, then read
// widgets, model state or result pixels. Input travels from widget to model and comes back through
// the view's updates, so a test often clicks a control and checks the model, or sets the model and
// checks the control. The scripted segmenter has to be configured before the picture starts,
// because the analysis runs with whatever it was told by then.
const QSize kSize(120, 80);
// The two subjects cover columns 10 to 39 and 70 to 109, so 30 background columns separate them
// and pixel (0, 0) lies outside both. The tests that tap one subject or sample the corner depend
// on that gap and that free corner.
const QRect kLeft(10, 20, 30, 30);  // subject 1
const QRect kRight(70, 30, 40, 40); // subject 2

// Gives the centre as fractions of the picture, the form the model's tap() takes here. For kRight
// that is (70 + 20) / 120 = 0.75 and (30 + 20) / 80 = 0.625. Dividing by 2.0 keeps the half pixel
// of odd sizes.
QPointF centreOf(const QRect& r) {
    return {(r.x() + r.width() / 2.0) / kSize.width(), (r.y() + r.height() / 2.0) / kSize.height()};
}

// The point is in the control's own coordinates, which is what QTest::mouseClick expects for the
// widget it is given.
QPoint centreOf(const SegmentedControl& control, int segment) {
    return control.segmentRect(segment).center();
}

// Asks the style where it draws the handle, since the position depends on style, range and value.
// The option is filled by hand because QSlider::initStyleOption is protected. The rectangle holds
// for the value at the time of the call, so take it before moving the slider.
QRect handleOf(QSlider& slider) {
    QStyleOptionSlider option;
    option.initFrom(&slider);
    option.orientation = slider.orientation();
    option.minimum = slider.minimum();
    option.maximum = slider.maximum();
    option.sliderPosition = slider.sliderPosition();
    option.sliderValue = slider.value();
    return slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                          &slider);
}

} // namespace

// Qt Test runs the private slots and feeds a slot from the _data slot of the same name. The class
// has no members and each test builds its own UiFixture, so no model state passes from one test or
// data row to the next.
class EditorTest : public QObject {
    Q_OBJECT
private slots:
    // A row names a state and what the editor must show in it. Empty strings stand for "hidden",
    // so one column gives both a widget's visibility and its text. The "copied" row uses two
    // subjects, which is why it expects the click hint as well as the status.
    void whatEachStateShows_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("result");      // Before/After and the export row enabled
        QTest::addColumn<QString>("hint");     // empty: no subject row
        QTest::addColumn<bool>("allSubjects"); // the button shown
        QTest::addColumn<QString>("status");   // empty: no status text
        const QString click = QStringLiteral("Click a subject to keep only that one");
        QTest::newRow("processing") << "processing" << false << "" << false << "";
        QTest::newRow("one subject") << "one subject" << true << "" << false << "";
        QTest::newRow("several subjects") << "several subjects" << true << click << false << "";
        QTest::newRow("one kept") << "one kept" << true << "Keeping one subject" << true << "";
        QTest::newRow("failed analysis") << "failed" << false << "" << false << "";
        QTest::newRow("copied") << "copied" << true << click << false << "Copied to clipboard";
    }
    // Brings the model into the named state first, then runs one common set of checks. A new state
    // needs a branch here as well as a row; a name without a branch is treated as two processed
    // subjects.
    void whatEachStateShows() {
        QFETCH(QString, state);
        QFETCH(bool, result);
        QFETCH(QString, hint);
        QFETCH(bool, allSubjects);
        QFETCH(QString, status);
        UiFixture f;
        // The segmentation stays held, so there is no waiting here: the model would not become
        // idle. The fixture's destructor releases the hold before it waits.
        if (state == "processing") {
            f.startHeld(picture(kSize, {kLeft, kRight}));
        } else if (state == "one subject") {
            QVERIFY(f.process(picture(kSize, {kLeft})));
        } else if (state == "failed") {
            // The failure is scripted before the picture starts. process() still returns true,
            // since it reports that the model became idle, not that a result exists.
            f.segmenter->failSegmentation(QStringLiteral("The service gave up."));
            QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
            QCOMPARE(f.view->errorLine().text(), QStringLiteral("The service gave up."));
        } else {
            QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
            if (state == "one kept") {
                // Keeping one subject may start more work, so the checks wait for the model to
                // settle again.
                f.model->tap(centreOf(kRight));
                QVERIFY(TestSupport::waitUntilIdle(*f.model));
            }
            // The status text stays up for the checks below because its timer runs on the
            // fixture's clock, which nobody advances here.
            if (state == "copied")
                f.model->copyPNG();
        }
        EditorView& editor = f.view->editor();
        QVERIFY(editor.isVisible());
        QCOMPARE(editor.beforeAfter().isEnabled(), result);
        QCOMPARE(editor.exportRow().isEnabled(), result);
        QCOMPARE(editor.copyButton().isEnabled(), result);
        QCOMPARE(editor.saveButton().isEnabled(), result);
        // isVisible() is true only if the ancestors are shown too, so these checks rely on the
        // fixture having called show() on the view.
        QCOMPARE(editor.subjectRow().isVisible(), !hint.isEmpty());
        if (!hint.isEmpty())
            QCOMPARE(editor.subjectHint().text(), hint);
        QCOMPARE(editor.allSubjectsButton().isVisible(), allSubjects);
        QCOMPARE(editor.statusText().isVisible(), !status.isEmpty());
        if (!status.isEmpty())
            QCOMPARE(editor.statusText().text(), status);
        // Whatever the state: these always work.
        const QList<QWidget*> always{&editor.newButton(), &editor.pasteButton(),
                                     &editor.featherSlider(), &editor.backgroundPicker()};
        for (QWidget* control : always)
            QVERIFY(control->isEnabled());
        QCOMPARE(editor.beforeAfter().currentIndex(), 0); // a fresh image shows After
    }

    // The background can be chosen before there is a result, and the choice is stored in the
    // model. The controls that need a result must ignore real clicks, which is a stronger check
    // than reading their enabled flag.
    void whileProcessingTheChoicesStillWrite() {
        UiFixture f;
        f.startHeld(picture(kSize, {kLeft, kRight}));
        EditorView& editor = f.view->editor();
        // Segment 2 is Black, counting from 0: Clear, White, Black, Custom.
        QTest::mouseClick(&editor.backgroundPicker(), Qt::LeftButton, {},
                          centreOf(editor.backgroundPicker(), 2));
        QCOMPARE(f.model->background(), BackgroundChoice(BackgroundChoice::black));
        // Before/After cannot be switched without a result.
        QTest::mouseClick(&editor.beforeAfter(), Qt::LeftButton, {},
                          centreOf(editor.beforeAfter(), 1));
        // Both negative checks look at the model: the view of the original was not switched on,
        // and no copy left a status message behind.
        QVERIFY(!f.model->showOriginal());
        QTest::mouseClick(&editor.copyButton(), Qt::LeftButton);
        QVERIFY(!f.model->statusMessage());
    }

    // Two subjects are needed here because the subject row is among the rows measured, and it is
    // hidden for a single subject whose readings agree.
    void theRowsAreLaidOutInOrderAndToSize() {
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        // Settles the size and layout before any geometry is read; before that, the rows may still
        // have provisional positions.
        f.view->adjustSize();
        EditorView& editor = f.view->editor();
        QCOMPARE(editor.width(), 392);
        QCOMPARE(editor.preview().size(), QSize(392, 300));
        QCOMPARE(editor.beforeAfter().width(), 140);
        QCOMPARE(editor.featherValue().width(), 24);
        QCOMPARE(editor.featherValue().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        // The rows, top to bottom, 10 apart.
        const QList<QWidget*> rows{editor.newButton().parentWidget(),
                                   &editor.preview(),
                                   &editor.subjectRow(),
                                   editor.featherSlider().parentWidget(),
                                   editor.backgroundPicker().parentWidget(),
                                   &editor.exportRow()};
        // QRect::bottom() is top + height - 1, so the extra 1 gives the true edge. A 300 high
        // preview with its top at 40 has its bottom at 339, and the next row must start at 350.
        // geometry() is relative to the parent, so the rows need a common one.
        for (int i = 1; i < rows.size(); ++i)
            QCOMPARE(rows[i]->geometry().top(), rows[i - 1]->geometry().bottom() + 1 + 10);
        // Leading labels of the widths drawn, wider only where their text needs it, then the
        // control that fills the rest.
        const QLabel* feather = editor.featherSlider().parentWidget()->findChild<QLabel*>();
        // findChild() returns the first QLabel it meets, and the value at the end of the row is a
        // QLabel too. The text confirms that the leading label was found before its width is
        // judged.
        QCOMPARE(feather->text(), QStringLiteral("Feather"));
        QCOMPARE(feather->width(), std::max(56, feather->sizeHint().width()));
        const QLabel* background = editor.backgroundPicker().parentWidget()->findChild<QLabel*>();
        QCOMPARE(background->text(), QStringLiteral("Background"));
        QCOMPARE(background->width(), std::max(70, background->sizeHint().width()));
        // The limit is 392 - 56 - 24 - 20 = 292: the row without the label's least width, the
        // value's column and 20 for the gaps. A slider stuck at its size hint would fall short of
        // it.
        QVERIFY(editor.featherSlider().width() > 392 - 56 - 24 - 20);
        // Everything right of the flexible spacer sits against the right edge.
        QCOMPARE(editor.beforeAfter().geometry().right(), 391);
        QCOMPARE(editor.allSubjectsButton().isVisible(), false);
    }

    // Covers texts, icons and keys, then both directions between Before/After and the model. New
    // comes last because it discards the picture the earlier checks need.
    void theTopRowButtons() {
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft})));
        EditorView& editor = f.view->editor();
        QCOMPARE(editor.newButton().text(), QStringLiteral("New"));
        QVERIFY(!editor.newButton().icon().isNull());
        QVERIFY(editor.newButton().shortcut().isEmpty());
        QVERIFY(editor.pasteButton().text().isEmpty());
        QVERIFY(!editor.pasteButton().icon().isNull());
        QCOMPARE(editor.pasteButton().toolTip(), QStringLiteral("Paste image from clipboard"));
        // The paste key sits on this button while New has none, as checked above. The same key on
        // a second enabled control in the window would make it ambiguous, and Qt would then
        // trigger neither normally.
        QCOMPARE(editor.pasteButton().shortcut(), QKeySequence(QKeySequence::Paste));
        QCOMPARE(editor.beforeAfter().title(0), QStringLiteral("After"));
        QCOMPARE(editor.beforeAfter().title(1), QStringLiteral("Before"));

        QTest::mouseClick(&editor.beforeAfter(), Qt::LeftButton, {},
                          centreOf(editor.beforeAfter(), 1));
        QVERIFY(f.model->showOriginal());
        // Here the model changes first and the control has to follow. Without that, the segment
        // would go on showing Before after the model had returned to the result.
        f.model->setShowOriginal(false);
        QCOMPARE(editor.beforeAfter().currentIndex(), 0);

        QTest::mouseClick(&editor.newButton(), Qt::LeftButton);
        QVERIFY(!f.model->original());
        QVERIFY(f.view->dropZone().isVisible());
    }

    // Starts from one kept subject, since the button is hidden until then. The checks after the
    // click do not wait: the selection, the button and the hint must change at once, even if the
    // cutout is still being made.
    void allSubjectsBringsEverySubjectBack() {
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
        f.model->tap(centreOf(kLeft));
        QVERIFY(TestSupport::waitUntilIdle(*f.model));
        EditorView& editor = f.view->editor();
        QVERIFY(editor.allSubjectsButton().isVisible());
        QVERIFY(editor.allSubjectsButton().font().pointSizeF() <
                editor.newButton().font().pointSizeF());
        QTest::mouseClick(&editor.allSubjectsButton(), Qt::LeftButton);
        QVERIFY(!f.model->selectedInstance());
        QVERIFY(!editor.allSubjectsButton().isVisible());
        QCOMPARE(editor.subjectHint().text(),
                 QStringLiteral("Click a subject to keep only that one"));
    }

    // "Other reading" shows in the subject row only where the two readings disagree, even
    // with a single subject, and switches the cutout to the other reading and back. A reading
    // that finds nothing is not offered: the other is read at once and shown instead.
    void theOtherReadingToggle_data() {
        QTest::addColumn<QList<QRect>>("subjects");
        QTest::addColumn<QRect>("doubted"); // by the first reading; empty: they agree
        QTest::addColumn<bool>("canSelect");
        QTest::addColumn<bool>("offered");
        // The left half of kRight, columns 70 to 89. The centre pixel that QRect::center() gives
        // for it is (79, 49), and for the whole of kRight (89, 49), so both sample points fall
        // inside the doubted half.
        const QRect halfOfRight(kRight.x(), kRight.y(), kRight.width() / 2, kRight.height());
        QTest::newRow("readings agree") << QList<QRect>{kLeft, kRight} << QRect() << true << false;
        QTest::newRow("two subjects, one doubted")
            << QList<QRect>{kLeft, kRight} << kLeft << true << true;
        QTest::newRow("one subject, half doubted")
            << QList<QRect>{kRight} << halfOfRight << false << true;
        QTest::newRow("one subject, missed by the first")
            << QList<QRect>{kRight} << kRight << false << false;
    }
    // First checks the cutout and the row as they appear after processing, then, where the button
    // is offered, switches there and back. The area in doubt is opaque at first, so the first
    // click must remove it and the second restore it.
    void theOtherReadingToggle() {
        QFETCH(QList<QRect>, subjects);
        QFETCH(QRect, doubted);
        QFETCH(bool, canSelect);
        QFETCH(bool, offered);
        UiFixture f;
        // Both settings come before process(), as the analysis reads them while it runs. The
        // doubted area is passed in fractions: kLeft becomes x 10 / 120, y 20 / 80, width 30 / 120
        // and height 30 / 80. An empty QRect has width and height 0 and so doubts nothing.
        f.segmenter->readings = true;
        f.segmenter->firstDoubts = QRectF(
            double(doubted.x()) / kSize.width(), double(doubted.y()) / kSize.height(),
            double(doubted.width()) / kSize.width(), double(doubted.height()) / kSize.height());
        QVERIFY(f.process(picture(kSize, subjects)));
        EditorView& editor = f.view->editor();
        // Fetches the result anew on each call, because switching the reading replaces it. It
        // dereferences the result, so the check that one exists has to come before the first use.
        const auto alphaAt = [&](const QRect& r) {
            return f.model->result()->pixelColor(r.center()).alpha();
        };
        QVERIFY(f.model->result());
        for (const QRect& subject : subjects)
            QVERIFY(alphaAt(subject) >= 250);
        QCOMPARE(f.model->canSelect(), canSelect);
        QCOMPARE(editor.otherReadingButton().isVisible(), offered);
        // The row is shared by the hint and the button and shows if either has something to say.
        // With one subject half doubted, canSelect is false and the row still appears, without the
        // hint.
        QCOMPARE(editor.subjectRow().isVisible(), canSelect || offered);
        QCOMPARE(editor.subjectHint().isVisible(), canSelect);
        if (!offered)
            return;
        QCOMPARE(editor.otherReadingButton().text(), QStringLiteral("Other reading"));
        QTest::mouseClick(&editor.otherReadingButton(), Qt::LeftButton);
        QVERIFY(f.model->showsOtherReading());
        QVERIFY(editor.otherReadingButton().isChecked());
        // The flag and the button change with the click, but the cutout follows later. Sampling a
        // pixel before the model is idle could read the previous result.
        QVERIFY(TestSupport::waitUntilIdle(*f.model));
        // The limits 128 and 250 leave room for small differences in the mask and still tell
        // removed from kept.
        QVERIFY(alphaAt(doubted) < 128);
        QTest::mouseClick(&editor.otherReadingButton(), Qt::LeftButton);
        QVERIFY(!f.model->showsOtherReading());
        QVERIFY(!editor.otherReadingButton().isChecked());
        QVERIFY(TestSupport::waitUntilIdle(*f.model));
        QVERIFY(alphaAt(doubted) >= 250);
    }

    // Drags the handle with single mouse events, so that an update made only on release would be
    // noticed. The signal counts are read while the button is still down.
    void theFeatherSliderWritesOnEveryMovement() {
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft})));
        EditorView& editor = f.view->editor();
        QSlider& slider = editor.featherSlider();
        QCOMPARE(editor.featherValue().text(), QStringLiteral("0"));
        QSignalSpy writes(f.model.get(), &ParvelModel::featherChanged);
        QSignalSpy results(f.model.get(), &ParvelModel::resultChanged);
        // Pressing on the handle itself starts a drag without a jump; a press on the groove could
        // page the slider or move it at once, depending on the style.
        const QPoint from = handleOf(slider).center();
        QTest::mousePress(&slider, Qt::LeftButton, {}, from);
        QList<double> seen;
        for (int step = 1; step <= 6; ++step) {
            // The moves go 7 pixels at a time, up to 42. The release below uses that same last
            // point, so it adds no movement of its own.
            QTest::mouseMove(&slider, from + QPoint(step * 7, 0));
            seen << f.model->feather();
        }
        // Each movement has written the model and re-composited, before the button is up.
        QVERIFY(writes.size() >= 6);
        QVERIFY(results.size() >= 6);
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY(seen[i] > seen[i - 1]);
        QTest::mouseRelease(&slider, Qt::LeftButton, {}, from + QPoint(42, 0));
        QVERIFY(f.model->feather() > 0 && f.model->feather() < 20);
        QCOMPARE(editor.featherValue().text(), QString::number(std::nearbyint(f.model->feather())));

        // Setting the value in code takes the same path to the model as a drag, and the end of the
        // slider's range must land on exactly 20.
        slider.setValue(slider.maximum());
        QCOMPARE(f.model->feather(), 20.0);
        QCOMPARE(editor.featherValue().text(), QStringLiteral("20"));
    }

    void theFeatherValueText_data() {
        QTest::addColumn<double>("feather");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << 0.0 << "0";
        QTest::newRow("rounds up") << 7.6 << "8";
        QTest::newRow("rounds down") << 0.49 << "0";
        // 12.5 lies halfway, and rounding to even gives 12, where qRound would give 13. The drag
        // test uses std::nearbyint for its expected text for the same reason.
        QTest::newRow("half, as printf rounds it") << 12.5 << "12";
        QTest::newRow("maximum") << 20.0 << "20";
    }
    void theFeatherValueText() {
        QFETCH(double, feather);
        QFETCH(QString, text);
        UiFixture f;
        f.model->setFeather(feather);
        EditorView& editor = f.view->editor();
        QCOMPARE(editor.featherValue().text(), text);
        // The slider holds whole numbers, so it shows the feather multiplied by kFeatherSteps and
        // rounded. That can lose precision, and a slider that wrote its position back would change
        // the model's value, which the next check rules out.
        QCOMPARE(editor.featherSlider().value(), qRound(feather * EditorView::kFeatherSteps));
        QCOMPARE(f.model->feather(), feather); // showing it wrote nothing back
        // Figures of equal width keep the number from shifting in its column while the slider
        // moves, so digits 1 to 9 are measured against 0.
        const QFontMetricsF digits(editor.featherValue().font());
        for (const char digit : QByteArrayLiteral("123456789"))
            QCOMPARE(digits.horizontalAdvance(QLatin1Char(digit)),
                     digits.horizontalAdvance(QLatin1Char('0')));
    }

    void theBackgroundPicker_data() {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("title");
        QTest::newRow("Clear") << 0 << "Clear";
        QTest::newRow("White") << 1 << "White";
        QTest::newRow("Black") << 2 << "Black";
        QTest::newRow("Custom") << 3 << "Custom";
    }
    // The title doubles as the background's rawValue(), so one string checks both the label and
    // what was written. The custom colour is set before the click so that choosing Custom has a
    // known colour to show.
    void theBackgroundPicker() {
        QFETCH(int, segment);
        QFETCH(QString, title);
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft})));
        const QColor mine(200, 40, 120);
        f.model->setCustomColor(mine);
        EditorView& editor = f.view->editor();
        SegmentedControl& picker = editor.backgroundPicker();
        QCOMPARE(picker.count(), 4);
        QCOMPARE(picker.title(segment), title);
        QTest::mouseClick(&picker, Qt::LeftButton, {}, centreOf(picker, segment));
        QCOMPARE(f.model->background().rawValue(), title);
        QCOMPARE(picker.currentIndex(), segment);
        const bool custom = title == "Custom";
        QCOMPARE(editor.colorWell().isVisible(), custom);
        if (custom) {
            QCOMPARE(editor.colorWell().color(), mine);
            QVERIFY(editor.colorWell().geometry().left() > picker.geometry().right());
        }
        // The result follows: the corner pixel is the background chosen.
        const QColor corner = f.model->result()->pixelColor(0, 0);
        const QHash<QString, QColor> expected{{"Clear", QColor(0, 0, 0, 0)},
                                              {"White", Qt::white},
                                              {"Black", Qt::black},
                                              {"Custom", mine}};
        QCOMPARE(corner.alpha(), expected.value(title).alpha());
        // The colour of a fully transparent pixel carries no meaning, so for Clear the alpha alone
        // is compared.
        if (corner.alpha() != 0)
            QCOMPARE(corner.rgb(), expected.value(title).rgb());
    }

    // Custom is selected first because the well is hidden for the other backgrounds and could not
    // be clicked.
    void theColorWellPicksWithoutOpacityAndKeepsItsColour() {
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft})));
        f.model->setBackground(BackgroundChoice::custom);
        ColorWell& well = f.view->editor().colorWell();
        QCOMPARE(well.color(), ParvelModel::kStandardGreen);
        QTest::mouseClick(&well, Qt::LeftButton);
        QColorDialog* chooser = well.chooser();
        // The click has to return with the chooser still open. A dialog run with exec() would
        // block the test inside mouseClick.
        QVERIFY(chooser);
        QVERIFY(chooser->isVisible());
        QVERIFY(!chooser->testOption(QColorDialog::ShowAlphaChannel));
        // The person drags through the chooser: each colour is written at once.
        chooser->setCurrentColor(QColor(10, 20, 250));
        QCOMPARE(f.model->customColor(), QColor(10, 20, 250));
        chooser->setCurrentColor(QColor(250, 200, 0));
        QCOMPARE(f.model->customColor(), QColor(250, 200, 0));
        QCOMPARE(f.model->result()->pixelColor(0, 0), QColor(250, 200, 0));
        chooser->reject(); // Cancel: back to the colour it opened with
        QCOMPARE(f.model->customColor(), ParvelModel::kStandardGreen);

        // The colour changes while the well is visible, then the well is hidden and shown again;
        // it must come back with (1, 2, 3) and not the chooser's last colour.
        f.model->setCustomColor(QColor(1, 2, 3));
        f.model->setBackground(BackgroundChoice::white);
        QVERIFY(!well.isVisible());
        f.model->setBackground(BackgroundChoice::custom);
        QVERIFY(well.isVisible());
        QCOMPARE(well.color(), QColor(1, 2, 3));
    }

    // The order matters: the copy's status has to expire before Save is tried, or the final check
    // could not tell that a cancelled Save says nothing.
    void theExportRow() {
        UiFixture f;
        QVERIFY(f.process(picture(kSize, {kLeft})));
        EditorView& editor = f.view->editor();
        QCOMPARE(editor.copyButton().text(), QStringLiteral("Copy PNG"));
        QCOMPARE(editor.saveButton().text(), QStringLiteral("Save PNG\u2026"));
        QVERIFY(!editor.copyButton().icon().isNull());
        QVERIFY(!editor.saveButton().icon().isNull());
        QVERIFY(editor.copyButton().shortcut().isEmpty());
        QVERIFY(editor.saveButton().shortcut().isEmpty());
        // Save is filled with the accent, Copy is not.
        auto middleLeft = [](QWidget& button) {
            const QImage look = button.grab().toImage();
            return look.pixelColor(3, look.height() / 2); // inside the bezel, before the symbol
        };
        QCOMPARE(middleLeft(editor.saveButton()).rgb(), Theme::accent().rgb());
        QVERIFY(middleLeft(editor.copyButton()).rgb() != Theme::accent().rgb());

        QTest::mouseClick(&editor.copyButton(), Qt::LeftButton);
        QCOMPARE(editor.statusText().text(), QStringLiteral("Copied to clipboard"));
        // Moves the scripted clock by 2000 ms, so the timeout fires without a real wait.
        f.clock.advance(std::chrono::milliseconds(2000));
        QVERIFY(!editor.statusText().isVisible());

        // The answer is queued before the click because the scripted dialog replies from this list
        // and no real window opens.
        f.dialogs->answers.push_back(std::nullopt); // the person cancels the Save dialog
        QTest::mouseClick(&editor.saveButton(), Qt::LeftButton);
        QCOMPARE(f.dialogs->proposedNames, QStringList{QStringLiteral("Parvel.png")});
        QVERIFY(!editor.statusText().isVisible());
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the meta-object code would be missing at link time.
PARVEL_TEST_MAIN(EditorTest)
#include "tst_ui_editor.moc"
