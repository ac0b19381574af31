// The app icon's fixed sizes, as the build renders them from the SVG into build/share.
#include <QImage>
#include <QTest>

class AppIconTest : public QObject {
    Q_OBJECT
private slots:
    void everySizeShowsTheScissorsOnTheTile_data() {
        QTest::addColumn<int>("size");
        for (const int size : {32, 64, 128})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void everySizeShowsTheScissorsOnTheTile() {
        QFETCH(int, size);
        const QString path =
            QStringLiteral(PARVEL_BUILD_SHARE "/icons/hicolor/%1x%1/apps/parvel.png").arg(size);
        QImage icon(path);
        QVERIFY2(!icon.isNull(), qPrintable(path));
        QCOMPARE(icon.size(), QSize(size, size));
        icon.convertTo(QImage::Format_ARGB32);

        // The rounded corners are cut away; the margin around the tile is clear.
        for (const QPoint corner : {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1),
                                    QPoint(size - 1, size - 1), QPoint(size / 2, 0)})
            QCOMPARE(qAlpha(icon.pixel(corner)), 0);
        // Solid blue where the tile has no scissors on it...
        const QRgb tile = icon.pixel(size / 2, size / 5);
        QCOMPARE(qAlpha(tile), 255);
        QVERIFY(qBlue(tile) > 180 && qRed(tile) < 120);
        // ...and white scissors over much of it.
        int white = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb pixel = icon.pixel(x, y);
                white += qAlpha(pixel) == 255 && qRed(pixel) > 230 && qBlue(pixel) > 230;
            }
        }
        QVERIFY2(white > size * size / 20, qPrintable(QString::number(white)));
    }
};

QTEST_GUILESS_MAIN(AppIconTest)
#include "app_icon_test.moc"
