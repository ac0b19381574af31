// The panel under a light/dark switch while it runs: every colour it draws ahead of time, in
// tinted symbols and styled text, follows the application palette there and back again.
#include "DropZone.h"
#include "EditorView.h"
#include "PlainButton.h"
#include "SegmentedControl.h"
#include "TestMain.h"
#include "Theme.h"
#include "tst_ui_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

using TestSupport::picture;

namespace {

// The two-colour constructor derives every role from a button and a window colour; the roles set
// afterwards replace the derived ones for Active and Inactive, while Disabled keeps what was
// derived.
QPalette darkPalette() {
    QPalette dark(QColor(58, 58, 60), QColor(36, 36, 38));
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::WindowText, QColor(236, 236, 236));
        dark.setColor(group, QPalette::ButtonText, QColor(240, 240, 240));
        dark.setColor(group, QPalette::Text, QColor(236, 236, 236));
        dark.setColor(group, QPalette::Base, QColor(28, 28, 30));
        // Unlike any light theme's, so that a colour left over shows.
        dark.setColor(group, QPalette::Highlight, QColor(230, 90, 40));
        dark.setColor(group, QPalette::HighlightedText, QColor(20, 10, 60));
    }
    return dark;
}

// Compares channel by channel and leaves alpha out. With a tolerance of 3, a red of 236 matches
// 239 but not 240, and one channel too far off is enough to fail.
bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The first fully covered pixel of a drawing, where its colour is not blended with the edge.
std::optional<QPoint> solidPixel(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() == 255)
                return QPoint(x, y);
    // Nothing is fully opaque, as in an empty image; callers must check before using the point.
    return std::nullopt;
}

// Reads the colour from the same image the point was found in, so the two agree at any pixel
// ratio. A glyph without a solid pixel gives an invalid QColor.
QColor glyphColour(const QIcon& icon) {
    const QImage glyph = icon.pixmap(QSize(32, 32)).toImage();
    const std::optional<QPoint> at = solidPixel(glyph);
    return at ? glyph.pixelColor(*at) : QColor();
}

// What the panel shows, where the colour comes from the theme, against what it should be.
struct Sample {
    QString what;
    // Both are taken in the same call of samples(), so the expected colour belongs to the palette
    // in force at that moment.
    QColor seen, expected;
};

// Gathers two kinds of evidence: colours read from widgets' icons and palettes, and pixels of the
// rendered panel. The second kind also shows whether a widget was really repainted with the new
// colour.
QList<Sample> samples(ContentView& view) {
    const QPalette palette = QApplication::palette();
    const QColor buttonText = palette.color(QPalette::Active, QPalette::ButtonText);
    QList<Sample> all;
    // One grab serves all the "drawn" samples, so it has to be taken after the palette change has
    // been handled.
    const QImage panel = view.grab().toImage();
    // Takes a point in the widget's own coordinates and maps it to the view's, which are those of
    // the grab.
    auto at = [&](const QWidget& widget, QPoint point) {
        return panel.pixelColor(widget.mapTo(&view, point));
    };
    // Text labels have a null pixmap and are skipped, as are labels hidden within the view.
    for (QLabel* label : view.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&view) || label->pixmap().isNull())
            continue;
        // The symbols beside text are all in the secondary ink, the drop zone's icon too.
        const QImage pixmap = label->pixmap().toImage();
        const std::optional<QPoint> solid = solidPixel(pixmap);
        if (solid)
            all << Sample{QStringLiteral("symbol in a label"), pixmap.pixelColor(*solid),
                          Theme::secondary()};
    }
    // isVisible() also needs the view itself to be on show; the answer decides which half of the
    // panel is sampled.
    if (view.dropZone().isVisible()) {
        DropZone& zone = view.dropZone();
        // Relies on the icon being the first QLabel found under the drop zone.
        QLabel& icon = *zone.findChild<QLabel*>();
        const std::optional<QPoint> solid = solidPixel(icon.pixmap().toImage());
        if (solid)
            all << Sample{QStringLiteral("drop zone icon, drawn"), at(icon, *solid),
                          Theme::secondary()};
        all << Sample{QStringLiteral("Paste glyph"), glyphColour(zone.pasteButton().icon()),
                      buttonText};
        all << Sample{QStringLiteral("Take Screenshot glyph"),
                      glyphColour(zone.screenshotButton().icon()), buttonText};
        for (QLabel* text : zone.findChildren<QLabel*>())
            if (text->text().startsWith(QLatin1String("Drag from")))
                all << Sample{QStringLiteral("drop zone hint text"),
                              text->palette().color(QPalette::WindowText), Theme::secondary()};
    } else {
        EditorView& editor = view.editor();
        all << Sample{QStringLiteral("New glyph"), glyphColour(editor.newButton().icon()),
                      buttonText};
        all << Sample{QStringLiteral("Copy glyph"), glyphColour(editor.copyButton().icon()),
                      buttonText};
        // Save is drawn on the accent fill, so its glyph is expected in HighlightedText where the
        // other buttons use ButtonText.
        all << Sample{QStringLiteral("Save glyph"), glyphColour(editor.saveButton().icon()),
                      palette.color(QPalette::Active, QPalette::HighlightedText)};
        QPushButton& save = editor.saveButton();
        // Three pixels in from the left at mid-height, to hit the fill and not the border or the
        // glyph.
        all << Sample{QStringLiteral("Save fill, drawn"), at(save, QPoint(3, save.height() / 2)),
                      Theme::accent()};
        SegmentedControl& after = editor.beforeAfter();
        // Segment 0 must be the selected one here, since the accent is expected just inside its
        // left edge.
        all << Sample{QStringLiteral("selected segment, drawn"),
                      at(after, QPoint(after.segmentRect(0).left() + 5, after.height() / 2)),
                      Theme::accent()};
        all << Sample{QStringLiteral("subject hint text"),
                      editor.subjectHint().palette().color(QPalette::WindowText),
                      Theme::secondary()};
    }
    all << Sample{QStringLiteral("footer Quit"),
                  view.quitButton().palette().color(QPalette::ButtonText), Theme::secondary()};
    return all;
}

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    // Runs after each data row, failed ones too, so a row that stops under the dark palette
    // doesn't pass it on to the next.
    void cleanup() { QApplication::setPalette(light_); }

    void thePanelFollowsALightDarkSwitch_data() {
        QTest::addColumn<bool>("editing");
        QTest::newRow("drop zone") << false;
        QTest::newRow("editor") << true;
    }
    void thePanelFollowsALightDarkSwitch() {
        QFETCH(bool, editing);
        // Built while the starting palette is in force, so the switch below reaches widgets that
        // already exist.
        UiFixture f;
        if (editing)
            QVERIFY(
                f.process(picture(QSize(120, 80), {QRect(10, 20, 30, 30), QRect(70, 30, 40, 40)})));
        f.view->adjustSize();
        QCoreApplication::processEvents();
        // Kept from before the switch, because Theme::secondary() is compared with it under the
        // dark palette at the end.
        const QColor lightSecondary = Theme::secondary();

        // Dark first, then back: the second pass catches a colour that followed the first change
        // and then stuck.
        for (const QPalette& palette : {darkPalette(), light_}) {
            QApplication::setPalette(palette);
            // Lets queued palette and repaint events run before anything is sampled.
            QCoreApplication::processEvents();
            const QList<Sample> seen = samples(*f.view);
            // Guards against a loop that passes by checking too little. The editor always gives at
            // least 7 samples; the drop zone gives Paste, Screenshot, Quit and its hint, and needs
            // a symbol with a solid pixel to get past those.
            QVERIFY(seen.size() >= 5);
            for (const Sample& sample : seen)
                QVERIFY2(
                    near(sample.seen, sample.expected, 3),
                    qPrintable(QStringLiteral("%1: %2, not %3")
                                   .arg(sample.what, sample.seen.name(), sample.expected.name())));
        }
        // The two are apart, so that the comparisons above tell them apart.
        QApplication::setPalette(darkPalette());
        // At least one channel must differ by more than 20, far beyond the tolerance of 3 used
        // above.
        QVERIFY(!near(Theme::secondary(), lightSecondary, 20));
    }

private:
    // Captured when the test object is constructed, before any row replaces the application
    // palette.
    const QPalette light_ = QApplication::palette();
};

PARVEL_TEST_MAIN(ThemeTest)
#include "tst_ui_theme.moc"
