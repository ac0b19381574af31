// The panel under desktop fonts larger and wider than Qt's default: every text has the room
// its font needs, the panel keeps its width, and no control lies over another.
#include "ColorWell.h"
#include "DropZone.h"
#include "EditorView.h"
#include "PreviewView.h"
#include "SegmentedControl.h"
#include "TestMain.h"
#include "tst_ui_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

using TestSupport::picture;

namespace {

// Builds the whole panel under several application fonts and measures the widgets that result.
// Each data row sets the font, constructs a fixture, brings the model into a state with other
// texts on show, and resizes the view until its layout settles. The visible controls are then
// collected and checked for staying inside the panel, for room for their text and for overlaps.
// The font is global to the application, so it is put back around each run.
const QSize kSize(120, 80);
const QRect kLeft(10, 20, 30, 30);
const QRect kRight(70, 30, 40, 40);

// Says what to install, so that the drop zone shows that line too.
class NoScreenshotTool final : public ScreenshotTool {
public:
    // Nothing is captured here. The tool exists for the text that missingTool() returns, which is
    // long enough to put the drop zone's wrapping to the test.
    void capture(const QString&) override {}
    std::optional<QString> missingTool() const override {
        return QStringLiteral("To take screenshots, install gnome-screenshot, kde-spectacle, "
                              "maim, scrot or imagemagick.");
    }
};

// Names a widget in failure messages. A button with an icon and no text is named by its accessible
// name, as are widgets that are neither label nor button.
QString describe(const QWidget& widget) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(&widget))
        text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget))
        text = button->text().isEmpty() ? button->accessibleName() : button->text();
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(widget.metaObject()->className()),
             text.isEmpty() ? widget.accessibleName() : text);
}

// The controls a person sees and reads, not the rows and views they sit in.
QList<QWidget*> controls(ContentView& view) {
    QList<QWidget*> all;
    for (QWidget* widget : view.findChildren<QWidget*>()) {
        // Asks about visibility relative to the view, so rows hidden in the current state drop out
        // together with their children.
        if (!widget->isVisibleTo(&view))
            continue;
        // The preview's busy overlay lies over the image on purpose.
        bool inPreview = false;
        // The walk starts at the parent, so the PreviewView itself stays in the list and only what
        // lies inside it is left out.
        for (QWidget* up = widget->parentWidget(); up && !inPreview; up = up->parentWidget())
            inPreview = qobject_cast<PreviewView*>(up) != nullptr;
        if (inPreview)
            continue;
        // Containers must stay out: a row overlaps its own children, and the pairwise check would
        // report that as a fault.
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
            qobject_cast<QSlider*>(widget) || qobject_cast<SegmentedControl*>(widget) ||
            qobject_cast<PreviewView*>(widget))
            all << widget;
    }
    return all;
}

// geometry() is relative to the direct parent, so controls from different rows can be compared
// only after mapping them into the view.
QRect inView(const QWidget& widget, const ContentView& view) {
    return {widget.mapTo(&view, QPoint(0, 0)), widget.size()};
}

} // namespace

class FontsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init() before each data row and cleanup() after it, also when a check has
    // failed and returned early, so a large font cannot leak into the next row.
    void init() { QApplication::setFont(font_); }
    void cleanup() { QApplication::setFont(font_); }

    void everyTextHasItsRoom_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("points");
        QTest::addColumn<QString>("state");
        // QFont silently substitutes another family for a missing one, and the measurements would
        // then say nothing about the font named in the row.
        QVERIFY(QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans")));
        const QList<std::pair<const char*, int>> fonts{{"DejaVu Sans", 11},
                                                       {"DejaVu Sans", 16},
                                                       {"DejaVu Serif", 16},
                                                       {"DejaVu Sans Mono", 14}};
        // Four fonts by five states give 20 rows, named like "DejaVu Sans 11 pt, drop zone".
        for (const auto& [family, points] : fonts)
            for (const char* state :
                 {"drop zone", "several subjects", "one kept", "custom colour, copied", "error"})
                QTest::addRow("%s %d pt, %s", family, points, state)
                    << QString::fromLatin1(family) << points << QString::fromLatin1(state);
    }
    void everyTextHasItsRoom() {
        QFETCH(QString, family);
        QFETCH(int, points);
        QFETCH(QString, state);
        QFont desktop(family);
        desktop.setPointSize(points);
        // Before the panel is built, as a desktop's font is there when the app starts.
        QApplication::setFont(desktop);
        UiFixture f(std::make_shared<NoScreenshotTool>());
        if (state != "drop zone") {
            QVERIFY(f.process(picture(kSize, {kLeft, kRight})));
            if (state == "one kept") {
                // On the 120 by 80 picture this is pixel (90, 48), inside kRight's columns 70 to
                // 109 and rows 30 to 69.
                f.model->tap(QPointF(0.75, 0.6)); // the right-hand subject
                QVERIFY(TestSupport::waitUntilIdle(*f.model));
                QVERIFY(f.model->selectedInstance());
            } else if (state == "custom colour, copied") {
                // Shows the colour well, the two-figure feather value and the status text
                // together, which makes this the most crowded state.
                f.model->setBackground(BackgroundChoice::custom);
                f.model->setFeather(20);
                f.model->copyPNG();
            } else if (state == "error") {
                // A clipboard holding text and no image makes paste() fail. The error may arrive
                // later, so the check polls for it.
                QGuiApplication::clipboard()->setText(QStringLiteral("no image"));
                f.model->paste();
                QTRY_VERIFY(f.view->errorLine().isVisible());
            }
        }
        ContentView& view = *f.view;
        // Sized as the shell's panel is, whole: at the top of the screen, not kept within it
        // as adjustSize() would. A change reaches the panel's size one level a pass.
        view.move(0, 0);
        for (int pass = 0; pass < 10; ++pass) {
            QCoreApplication::processEvents();
            view.resize(view.sizeHint());
        }
        QCoreApplication::processEvents();
        // Confirms that the passes were enough; otherwise the checks below would measure a layout
        // still in motion. The width must be 420 under any font, so larger text can only make the
        // panel taller.
        QCOMPARE(view.size(), view.sizeHint());
        QCOMPARE(view.width(), 420);

        const QList<QWidget*> shown = controls(view);
        // An empty or short list would let the loops below pass without checking much.
        QVERIFY(shown.size() > 8);
        for (QWidget* widget : shown) {
            const QString what = describe(*widget);
            QVERIFY2(view.rect().contains(inView(*widget, view)), qPrintable(what));
            // A wrapping label may be narrower than its size hint, so what counts is whether the
            // height it needs at its present width fits.
            if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
                QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                         qPrintable(what));
            } else if (!qobject_cast<QSlider*>(widget) && !qobject_cast<PreviewView*>(widget)) {
                // A segmented control narrows its segments to their titles' widths.
                const QSize needs = qobject_cast<SegmentedControl*>(widget)
                                        ? widget->minimumSizeHint()
                                        : widget->sizeHint();
                QVERIFY2(needs.width() <= widget->width() && needs.height() <= widget->height(),
                         qPrintable(QStringLiteral("%1: %2x%3 in %4x%5")
                                        .arg(what)
                                        .arg(needs.width())
                                        .arg(needs.height())
                                        .arg(widget->width())
                                        .arg(widget->height())));
            }
            // The control's total width can suffice while one segment is too narrow, so each title
            // is measured against its own segment.
            if (auto* segments = qobject_cast<SegmentedControl*>(widget)) {
                for (int i = 0; i < segments->count(); ++i)
                    QVERIFY2(segments->segmentRect(i).width() >
                                 segments->fontMetrics().horizontalAdvance(segments->title(i)),
                             qPrintable(segments->title(i)));
            }
        }
        // Starting j at i + 1 visits each pair once and keeps a widget from being compared with
        // itself. Controls that merely touch do not intersect.
        for (int i = 0; i < shown.size(); ++i)
            for (int j = i + 1; j < shown.size(); ++j)
                QVERIFY2(!inView(*shown[i], view).intersects(inView(*shown[j], view)),
                         qPrintable(describe(*shown[i]) + QStringLiteral(" over ") +
                                    describe(*shown[j])));

        if (state != "drop zone") {
            // The value's column holds its widest figure, whatever it shows now.
            QLabel& value = view.editor().featherValue();
            // Tries the figures 0 to the maximum because the widest one depends on the font.
            // contentsRect() leaves out the label's margins, where no text is drawn.
            for (int figure = 0; figure <= int(EditorView::kFeatherMaximum); ++figure)
                QVERIFY(value.fontMetrics().horizontalAdvance(QString::number(figure)) <=
                        value.contentsRect().width());
        }
    }

private:
    // Read when the test object is constructed, before the first init(), so it holds the font from
    // before any row changed it.
    const QFont font_ = QApplication::font();
};

PARVEL_TEST_MAIN(FontsTest)
#include "tst_ui_fonts.moc"
