// The panel's symbols: each has a drawing of our own, and is drawn in the one colour asked for.
#include "Icons.h"
#include "TestMain.h"

#include <QFile>
#include <QTest>

class IconsTest : public QObject {
    Q_OBJECT
private slots:
    void everySymbolIsDrawnInItsColour_data() {
        QTest::addColumn<QString>("name");
        for (const char* name :
             {"scissors", "photo.badge.plus", "doc.on.clipboard", "camera.viewfinder", "plus",
              "hand.tap", "doc.on.doc", "square.and.arrow.down", "lock.fill"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void everySymbolIsDrawnInItsColour() {
        QFETCH(QString, name);
        QVERIFY(QFile::exists(QStringLiteral(":/icons/%1.svg").arg(name)));
        const QColor ink(200, 30, 60);
        const QIcon icon = Icons::tinted(name, ink);
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            const QImage glyph = icon.pixmap(QSize(48, 48), 1.0, mode)
                                     .toImage()
                                     .convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(glyph.size(), QSize(48, 48));
            int inked = 0, strongest = 0;
            for (int y = 0; y < glyph.height(); ++y) {
                for (int x = 0; x < glyph.width(); ++x) {
                    const QRgb pixel = glyph.pixel(x, y);
                    strongest = std::max(strongest, qAlpha(pixel));
                    if (qAlpha(pixel) < 255)
                        continue; // edges: the colour is blended with their coverage
                    ++inked;
                    QCOMPARE(QColor(pixel).rgb(), ink.rgb());
                }
            }
            // Something is drawn; disabled, it is faded and nowhere solid.
            if (mode == QIcon::Normal)
                QVERIFY(inked > 20);
            else
                QVERIFY(strongest > 0 && strongest < 128);
        }
    }
};

PARVEL_TEST_MAIN(IconsTest)
#include "tst_ui_icons.moc"
