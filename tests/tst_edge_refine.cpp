// The edge refinement on small synthetic images: a mask scaled up from a coarse grid, its
// edge blurred and off the image's own edge, comes back with the edge on the image's; where
// the image has no edge, and away from the soft band, nothing changes. Subjects the model is
// unsure of throughout come out opaque inside and soft at their edge.
#include "EdgeRefine.h"
#include "TestMain.h"

#include <QTest>
#include <cstring>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 64;
constexpr int kFactor = 4; // image pixels per grid cell

// An image whose colour steps from `left` to `right` at column `edge`.
QImage steppedImage(int edge, QColor left, QColor right) {
    QImage image(kWidth, kHeight, QImage::Format_RGBA8888);
    image.fill(right);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < edge; ++x)
            image.setPixelColor(x, y, left);
    return image;
}

// What the model hands out for a subject on the left of `edge` (in image pixels): a step on
// the coarse grid, blurred over about a cell, then scaled up to the image as the masks are.
Mask coarseStep(double edge, double blurCells) {
    cv::Mat grid(kHeight / kFactor, kWidth / kFactor, CV_32FC1);
    for (int x = 0; x < grid.cols; ++x) {
        const double centre = (x + 0.5) * kFactor;
        grid.col(x).setTo(0.5 *
                          std::erfc((centre - edge) / (blurCells * kFactor * std::sqrt(2.0))));
    }
    // Certain far from the edge, as the model is.
    grid.setTo(1.0f, grid >= 0.999f);
    grid.setTo(0.0f, grid <= 0.001f);
    cv::Mat scaled;
    cv::resize(grid, scaled, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
    return Mask(scaled);
}

// Where the row first falls to 0.5 or below, to a fraction of a pixel; pixel x spans x..x+1.
double halfway(const Mask& mask, int y) {
    for (int x = 1; x < mask.width(); ++x) {
        const float before = mask.at(x - 1, y), after = mask.at(x, y);
        if (before > 0.5f && after <= 0.5f)
            return x - 0.5 + (before - 0.5) / (before - after);
    }
    return -1.0;
}

// The column x whose change from x - 1 is largest, and that change.
int steepest(const Mask& mask, int y) {
    int best = 1;
    for (int x = 1; x < mask.width(); ++x)
        if (std::abs(mask.at(x, y) - mask.at(x - 1, y)) >
            std::abs(mask.at(best, y) - mask.at(best - 1, y)))
            best = x;
    return best;
}

float steepestDrop(const Mask& mask, int y) {
    const int x = steepest(mask, y);
    return std::abs(mask.at(x, y) - mask.at(x - 1, y));
}

const int kRadius = EdgeRefine::radiusFor({kWidth, kHeight}, {kWidth / kFactor, kHeight / kFactor});

} // namespace

class EdgeRefineTest : public QObject {
    Q_OBJECT
private slots:
    void radiusIsTwoCells_data() {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("grid");
        QTest::addColumn<int>("radius");
        QTest::newRow("working size") << QSize(2560, 1920) << QSize(1024, 1024) << 5;
        QTest::newRow("exact multiple") << QSize(4096, 2048) << QSize(1024, 1024) << 8;
        QTest::newRow("the grid's size") << QSize(1024, 1024) << QSize(1024, 1024) << 2;
        QTest::newRow("smaller than the grid") << QSize(700, 900) << QSize(1024, 1024) << 2;
        QTest::newRow("tall") << QSize(800, 3000) << QSize(1024, 1024) << 6;
        QTest::newRow("no grid") << QSize(640, 480) << QSize() << 2;
    }

    void radiusIsTwoCells() {
        QFETCH(QSize, image);
        QFETCH(QSize, grid);
        QFETCH(int, radius);
        QCOMPARE(EdgeRefine::radiusFor(image, grid), radius);
    }

    // The model's edge lies off the image's by up to most of a cell, on either side; the
    // colours differ in brightness, or only in hue, which a grey guide would not see.
    void edgeMovesOntoTheImagesEdge_data() {
        QTest::addColumn<double>("modelEdge");
        QTest::addColumn<double>("blurCells");
        QTest::addColumn<QColor>("left");
        QTest::addColumn<QColor>("right");
        const QColor dark(40, 50, 60), light(210, 200, 190);
        // Red and green of the same luma.
        const QColor red(200, 60, 60), green(60, 124, 60);
        QTest::newRow("model 3 px left") << 125.0 << 1.0 << dark << light;
        QTest::newRow("model 3 px right") << 131.0 << 1.0 << dark << light;
        QTest::newRow("light subject, blurred wider") << 130.0 << 1.5 << light << dark;
        QTest::newRow("hue only") << 126.0 << 1.0 << red << green;
    }

    void edgeMovesOntoTheImagesEdge() {
        QFETCH(double, modelEdge);
        QFETCH(double, blurCells);
        QFETCH(QColor, left);
        QFETCH(QColor, right);
        const int imageEdge = 128; // the first column of the background
        const QImage image = steppedImage(imageEdge, left, right);
        const Mask coarse = coarseStep(modelEdge, blurCells);
        QVERIFY(std::abs(halfway(coarse, 30) - modelEdge) < 1.0); // the fixture is what it says

        const Mask refined = EdgeRefine::refine(coarse, image, kRadius);
        QCOMPARE(refined.size(), coarse.size());
        for (const int y : {0, 30, kHeight - 1})
            QVERIFY2(std::abs(halfway(refined, y) - imageEdge) <= 1.0,
                     qPrintable(QStringLiteral("row %1: edge at %2, before at %3")
                                    .arg(y)
                                    .arg(halfway(refined, y))
                                    .arg(halfway(coarse, y))));
        // The steepest step of the mask is now the image's, and a true step where before the
        // model's blur fell by less than 0.1 a pixel.
        QCOMPARE(steepest(refined, 30), imageEdge);
        QVERIFY(steepestDrop(refined, 30) > 3 * steepestDrop(coarse, 30));

        // Beyond the filter's reach of every soft pixel the mask is exactly what it was.
        cv::Mat soft = (coarse.plane() > EdgeRefine::kCertain) &
                       (coarse.plane() < 1.0f - EdgeRefine::kCertain);
        cv::Mat near;
        cv::dilate(
            soft, near,
            cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4 * kRadius + 1, 4 * kRadius + 1)));
        const cv::Mat far = near == 0;
        QVERIFY(cv::countNonZero(far) > kWidth * kHeight / 2);
        cv::Mat changed = refined.plane() != coarse.plane();
        QCOMPARE(cv::countNonZero(changed & far), 0);
    }

    // A line of the subject's colour in the background beside it is an edge of the guide that
    // the background separates from the subject: the filter pulls it into the mask, and the
    // raise is taken back to the model's value. Raises that touch the subject stay whole.
    void backgroundLinesAreNotPulledIn_data() {
        QTest::addColumn<int>("gap");
        QTest::addColumn<double>("modelEdge");
        QTest::newRow("2 px out") << 2 << 128.0;
        QTest::newRow("4 px out") << 4 << 128.0;
        QTest::newRow("8 px out") << 8 << 128.0;
        QTest::newRow("4 px out, the model 3 px inside") << 4 << 125.0;
    }

    void backgroundLinesAreNotPulledIn() {
        QFETCH(int, gap);
        QFETCH(double, modelEdge);
        const int imageEdge = 128, line = imageEdge + gap;
        const QColor dark(40, 50, 60), light(210, 200, 190);
        QImage image = steppedImage(imageEdge, dark, light);
        for (int y = 0; y < kHeight; ++y)
            image.setPixelColor(line, y, dark);
        const Mask coarse = coarseStep(modelEdge, 1.0);
        const Mask refined = EdgeRefine::refine(coarse, image, kRadius);
        const Mask kept =
            EdgeRefine::connectedRaises(refined, coarse, 2 * EdgeRefine::reachOf(kRadius));
        const Mask solid = EdgeRefine::refineSolid(coarse, image, kRadius);
        for (const int y : {0, 30, kHeight - 1}) {
            QVERIFY2(refined.at(line, y) > coarse.at(line, y) + 0.05f,
                     qPrintable(QStringLiteral("the filter left the line at %1, the model %2")
                                    .arg(refined.at(line, y))
                                    .arg(coarse.at(line, y))));
            QCOMPARE(kept.at(line, y), coarse.at(line, y));
            QCOMPARE(solid.at(line, y), coarse.at(line, y));
            for (int x = 0; x < imageEdge; ++x)
                QCOMPARE(kept.at(x, y), refined.at(x, y));
        }
    }

    // A soft region with no edge of the image near it: a soft ramp (smoke, a shadow) on a flat
    // image, on a smooth gradient, and beside an edge that lies well away from it.
    void noImageEdgeChangesNothing_data() {
        QTest::addColumn<QImage>("image");
        // A gradient explains the ramp in part: where the ramp bends, a little of it shows.
        QTest::addColumn<double>("tolerance");
        QImage flat(kWidth, kHeight, QImage::Format_RGBA8888);
        flat.fill(QColor(90, 120, 150));
        QImage gradient(kWidth, kHeight, QImage::Format_RGBA8888);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                gradient.setPixelColor(x, y, QColor(x / 2 + 40, 100, 200 - x / 2));
        QTest::newRow("flat") << flat << 1e-6;
        QTest::newRow("gradient") << gradient << 2.0 / 255.0;
        QTest::newRow("edge far away")
            << steppedImage(220, QColor(30, 30, 30), QColor(230, 230, 230)) << 1e-6;
    }

    void noImageEdgeChangesNothing() {
        QFETCH(QImage, image);
        QFETCH(double, tolerance);
        // Soft from column 40 to 120, certain on both sides.
        cv::Mat ramp(kHeight, kWidth, CV_32FC1);
        for (int x = 0; x < kWidth; ++x)
            ramp.col(x).setTo(std::clamp((120.0 - x) / 80.0, 0.0, 1.0));
        const Mask mask(ramp);
        const Mask refined = EdgeRefine::refine(mask, image, kRadius);
        QVERIFY2(cv::norm(refined.plane(), ramp, cv::NORM_INF) <= tolerance,
                 qPrintable(QString::number(cv::norm(refined.plane(), ramp, cv::NORM_INF))));
        // The image's edge far from the soft band leaves the mask there exactly as it was.
        QCOMPARE(cv::norm(refined.plane().colRange(160, kWidth), ramp.colRange(160, kWidth),
                          cv::NORM_INF),
                 0.0);
    }

    // A subject the model gives 0.8 throughout, on a plain background of another colour: a
    // disc, a band with a hole, a bar thinner than twice the reach, discs the frame cuts on either
    // side, and a soft ramp (smoke) that never levels out. Each probe is where the refined mask
    // must come out opaque, or where it must keep the refinement's value.
    void solidInteriorIsOpaque_data() {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QList<QPoint>>("opaque");
        QTest::addColumn<QList<QPoint>>("kept");
        // kRadius is 8, so the reach is 16 px; the image is 256 x 64, its middle row 32.
        QTest::newRow("disc") << "disc" << QList<QPoint>{{128, 32}, {128 - 8, 32}}
                              << QList<QPoint>{{128 - 30, 32}, {128 + 30, 32}, {128, 32 - 30}};
        QTest::newRow("hole") << "hole" << QList<QPoint>{{80, 32}, {176, 32}}
                              << QList<QPoint>{{128, 32}, {128 - 14, 32}, {128 + 14, 32}};
        QTest::newRow("thin bar") << "bar" << QList<QPoint>{}
                                  << QList<QPoint>{{128, 32}, {128, 10}, {124, 50}};
        QTest::newRow("cut by the frame")
            << "frame" << QList<QPoint>{{0, 32}, {10, 32}, {0, 8}} << QList<QPoint>{{40, 32}};
        QTest::newRow("cut by the frame's right")
            << "right" << QList<QPoint>{{255, 32}, {245, 32}, {255, 8}} << QList<QPoint>{{215, 32}};
        QTest::newRow("soft ramp")
            << "ramp" << QList<QPoint>{} << QList<QPoint>{{2, 32}, {20, 32}, {30, 10}};
    }

    void solidInteriorIsOpaque() {
        QFETCH(QString, shape);
        QFETCH(QList<QPoint>, opaque);
        QFETCH(QList<QPoint>, kept);
        // The shape on the model's grid, then its probability at 0.8 inside, blurred over a
        // cell and scaled up as the masks are; the image shows the same shape, sharp.
        cv::Mat inside(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
        cv::Mat grid(kHeight / kFactor, kWidth / kFactor, CV_32FC1, cv::Scalar(0));
        const cv::Point centre(128, 32);
        if (shape == "disc") {
            cv::ellipse(inside, centre, {80, 28}, 0, 0, 360, 255, cv::FILLED);
        } else if (shape == "hole") {
            // A band from the top of the frame to its bottom, holed in the middle.
            cv::rectangle(inside, cv::Rect(40, 0, 176, kHeight), 255, cv::FILLED);
            cv::circle(inside, centre, 10, 0, cv::FILLED);
        } else if (shape == "bar") {
            cv::rectangle(inside, cv::Rect(122, 0, 12, kHeight), 255, cv::FILLED);
        } else if (shape == "frame") {
            cv::circle(inside, {-20, 32}, 60, 255, cv::FILLED);
        } else if (shape == "right") {
            cv::circle(inside, {kWidth + 19, 32}, 60, 255, cv::FILLED);
        }
        if (shape == "ramp") {
            // 0.95 at the left falling to 0 at column 64 (smoke): never a plateau.
            for (int x = 0; x < grid.cols; ++x)
                grid.col(x).setTo(std::clamp(0.95 * (64.0 - (x + 0.5) * kFactor) / 64.0, 0.0, 1.0));
        } else {
            cv::Mat small;
            cv::resize(inside, small, grid.size(), 0, 0, cv::INTER_AREA);
            small.convertTo(grid, CV_32F, 0.8 / 255.0);
            cv::GaussianBlur(grid, grid, {0, 0}, 1.0);
            grid.setTo(0.0f, grid < 0.01f);
        }
        cv::Mat scaled;
        cv::resize(grid, scaled, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
        const Mask probability(scaled);
        QImage image(kWidth, kHeight, QImage::Format_RGBA8888);
        image.fill(QColor(210, 200, 190));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (inside.at<uchar>(y, x))
                    image.setPixelColor(x, y, QColor(40, 50, 60));

        const Mask refined = EdgeRefine::refine(probability, image, kRadius);
        const Mask solid =
            EdgeRefine::solidInterior(refined, probability, EdgeRefine::reachOf(kRadius));
        QCOMPARE(solid.size(), refined.size());
        for (const QPoint& at : opaque) {
            QVERIFY2(refined.at(at.x(), at.y()) < 0.95f, "the fixture is unsure there");
            QVERIFY2(solid.at(at.x(), at.y()) == 1.0f,
                     qPrintable(QStringLiteral("(%1, %2): %3")
                                    .arg(at.x())
                                    .arg(at.y())
                                    .arg(solid.at(at.x(), at.y()))));
        }
        for (const QPoint& at : kept)
            QCOMPARE(solid.at(at.x(), at.y()), refined.at(at.x(), at.y()));
        // Nothing but the interior is touched; it only ever grows toward opaque.
        cv::Mat changed = solid.plane() != refined.plane();
        QVERIFY(cv::countNonZero(changed & (solid.plane() != 1.0f)) == 0);
        if (opaque.isEmpty())
            QCOMPARE(cv::countNonZero(changed), 0);
        // The edge keeps its softness: where the refinement left the disc's edge soft, so does
        // this.
        cv::Mat softBefore = (refined.plane() > 0.05f) & (refined.plane() < 0.95f);
        cv::Mat softAfter = (solid.plane() > 0.05f) & (solid.plane() < 0.95f);
        QVERIFY(cv::countNonZero(softAfter) > 0);
        if (shape == "disc") {
            // Within the reach of the disc's edge everything soft before is still soft.
            cv::Mat nearEdge;
            cv::Mat edge = inside.clone();
            cv::morphologyEx(edge, edge, cv::MORPH_GRADIENT, cv::Mat());
            cv::dilate(
                edge, nearEdge,
                cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * 6 + 1, 2 * 6 + 1)));
            QCOMPARE(cv::countNonZero(softBefore & nearEdge & ~softAfter), 0);
        }
    }

    // Where the subject is known (the probability a plateau everywhere, so the subject is
    // wherever the refinement says at least a half), the interior is exactly where OpenCV's
    // 3x3 distance transform of the whole image, its frame counting as subject, is beyond the
    // reach. Tall enough for many bands: a subject across the frame has its top edge in turn
    // on each of the first 200 rows, so that somewhere it lies just beyond the reach of a band.
    void solidInteriorIsTheDistanceTransforms_data() {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("reach");
        for (const int reach : {1, 3, 16, 60, 100, 300})
            QTest::addRow("blobs, reach %d", reach) << QStringLiteral("blobs") << reach;
        // Far reaches too, where an edge many rows away still counts.
        for (const int reach : {16, 100, 300})
            QTest::addRow("across, reach %d", reach) << QStringLiteral("across") << reach;
    }

    void solidInteriorIsTheDistanceTransforms() {
        QFETCH(QString, shape);
        QFETCH(int, reach);
        const cv::Size size(310, 700);
        const auto check = [&](const cv::Mat& inside) {
            const cv::Mat refined = cv::Mat(size, CV_32FC1, cv::Scalar(0.2f)).setTo(0.7f, inside);
            const Mask solid = EdgeRefine::solidInterior(
                Mask(refined), Mask(cv::Mat(size, CV_32FC1, cv::Scalar(0.8f))), reach);
            cv::Mat framed, distance;
            cv::copyMakeBorder(inside, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(255));
            cv::distanceTransform(framed, distance, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
            const cv::Mat interior =
                distance(cv::Rect(1, 1, size.width, size.height)) > float(reach);
            cv::Mat expected = refined.clone();
            expected.setTo(1.0f, interior);
            const int wrong = cv::countNonZero(solid.plane() != expected);
            // Neither all subject nor none of it is interior.
            const int solidCount = cv::countNonZero(interior);
            return wrong == 0 && (reach == 300 || solidCount > 0) &&
                   solidCount < cv::countNonZero(inside);
        };
        if (shape == "blobs") {
            cv::Mat inside(size, CV_8UC1, cv::Scalar(0));
            cv::RNG rng(7);
            for (int i = 0; i < 40; ++i)
                cv::circle(inside, {rng.uniform(-20, size.width + 20), rng.uniform(0, size.height)},
                           rng.uniform(5, 120), 255, cv::FILLED);
            for (int i = 0; i < 15; ++i)
                cv::circle(inside, {rng.uniform(0, size.width), rng.uniform(0, size.height)},
                           rng.uniform(2, 30), 0, cv::FILLED);
            QVERIFY(check(inside));
            return;
        }
        for (int top = 1; top <= 200; ++top) {
            cv::Mat inside(size, CV_8UC1, cv::Scalar(0));
            inside.rowRange(top, size.height - 40).setTo(255);
            QVERIFY2(check(inside), qPrintable(QStringLiteral("top at %1").arg(top)));
        }
    }

    void solidInteriorLeavesMismatchedMasks() {
        const Mask mask = coarseStep(126.0, 1.0);
        QCOMPARE(EdgeRefine::solidInterior(mask, Mask(), 16).plane().data, mask.plane().data);
        cv::Mat small(kHeight / 2, kWidth, CV_32FC1, cv::Scalar(0.8));
        QCOMPARE(EdgeRefine::solidInterior(mask, Mask(small), 16).plane().data, mask.plane().data);
    }

    void certainMaskIsReturnedAsItIs() {
        // Nothing soft: nothing to refine, not even a copy.
        cv::Mat hard(kHeight, kWidth, CV_32FC1, cv::Scalar(0));
        hard.colRange(0, 100).setTo(1.0f);
        const Mask mask(hard);
        const Mask refined =
            EdgeRefine::refine(mask, steppedImage(128, Qt::black, Qt::white), kRadius);
        QCOMPARE(refined.plane().data, mask.plane().data);
    }

    void imageOfAnotherSizeIsLeftAlone() {
        const Mask mask = coarseStep(126.0, 1.0);
        const QImage other = steppedImage(128, Qt::black, Qt::white).scaled(kWidth / 2, kHeight);
        QCOMPARE(EdgeRefine::refine(mask, other, kRadius).plane().data, mask.plane().data);
        QCOMPARE(EdgeRefine::refine(mask, QImage(), kRadius).plane().data, mask.plane().data);
    }

    void transparentPixelsAreSeenOverWhite() {
        // A black subject on a transparent background is an edge, as it is to the model; the
        // same subject on opaque white gives the same mask.
        QImage transparent = steppedImage(128, Qt::black, Qt::transparent);
        const QImage white = steppedImage(128, Qt::black, Qt::white);
        const Mask mask = coarseStep(125.0, 1.0);
        const Mask overTransparent = EdgeRefine::refine(mask, transparent, kRadius);
        QCOMPARE(cv::norm(overTransparent.plane(), EdgeRefine::refine(mask, white, kRadius).plane(),
                          cv::NORM_INF),
                 0.0);
        QVERIFY(std::abs(halfway(overTransparent, 30) - 128) <= 1.0);
    }

    // The refinement computed tile by tile, from the image's pixels where they are, against
    // the filter written plainly over the whole plane: box means with the frame mirrored, the
    // colour fit, and the result kept only within the band. A soft region crosses tiles and
    // touches every side of the frame, and the pixels come in the formats read in place and
    // one that is converted; some are see-through.
    void tilesGiveWhatTheWholePlaneGives_data() {
        QTest::addColumn<int>("format");
        QTest::newRow("RGBA8888, converted") << int(QImage::Format_RGBA8888);
        QTest::newRow("ARGB32 premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
        QTest::newRow("RGBA8888 premultiplied") << int(QImage::Format_RGBA8888_Premultiplied);
        QTest::newRow("RGB32") << int(QImage::Format_RGB32);
        QTest::newRow("RGBX8888") << int(QImage::Format_RGBX8888);
    }

    void tilesGiveWhatTheWholePlaneGives() {
        QFETCH(int, format);
        const int width = 203, height = 141, radius = 3;
        QImage source(width, height, QImage::Format_RGBA8888);
        cv::RNG random(7);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Blocks of colour with noise, so that the guide has edges everywhere.
                const int block = (x / 17 + y / 13) % 3;
                source.setPixelColor(
                    x, y,
                    QColor(std::clamp(60 + 70 * block + random.uniform(-20, 20), 0, 255),
                           std::clamp(200 - 50 * block + random.uniform(-20, 20), 0, 255),
                           random.uniform(0, 256), x < 40 ? 120 : 255));
            }
        const QImage image = source.convertToFormat(QImage::Format(format));
        cv::Mat plane(height, width, CV_32FC1, cv::Scalar(0));
        cv::ellipse(plane, {100, 70}, {130, 50}, 20.0, 0, 360, 1.0, cv::FILLED);
        cv::GaussianBlur(plane, plane, {0, 0}, 6.0);
        plane.setTo(1.0f, plane > 0.97f);
        plane.setTo(0.0f, plane < 0.03f);
        const Mask mask(plane);

        // The guide as the filter sees it: the image over white, premultiplied by Qt.
        const QImage premultiplied = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        std::vector<cv::Mat> guide(3, cv::Mat(height, width, CV_32FC1));
        for (auto& channel : guide)
            channel = cv::Mat(height, width, CV_32FC1);
        for (int y = 0; y < height; ++y) {
            const uchar* pixel = premultiplied.constScanLine(y);
            for (int x = 0; x < width; ++x, pixel += 4)
                for (int c = 0; c < 3; ++c)
                    guide[c].at<float>(y, x) = float(pixel[c] + 255 - pixel[3]) / 255.0f;
        }
        const auto mean = [&](const cv::Mat& in) {
            cv::Mat out;
            cv::boxFilter(in, out, CV_32F, {2 * radius + 1, 2 * radius + 1}, {-1, -1}, true,
                          cv::BORDER_REFLECT);
            return out;
        };
        const cv::Mat meanP = mean(plane);
        cv::Mat meanI[3], covIP[3], sigma[3][3];
        for (int c = 0; c < 3; ++c) {
            meanI[c] = mean(guide[c]);
            covIP[c] = mean(guide[c].mul(plane)) - meanI[c].mul(meanP);
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                sigma[i][j] = mean(guide[i].mul(guide[j])) - meanI[i].mul(meanI[j]) +
                              (i == j ? EdgeRefine::kRegularisation : 0.0);
        cv::Mat a[3], offset(height, width, CV_32FC1);
        for (auto& weight : a)
            weight = cv::Mat(height, width, CV_32FC1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                cv::Matx33d s;
                cv::Vec3d c;
                for (int i = 0; i < 3; ++i) {
                    c[i] = covIP[i].at<float>(y, x);
                    for (int j = 0; j < 3; ++j)
                        s(i, j) = sigma[i][j].at<float>(y, x);
                }
                const cv::Vec3d w = s.inv() * c;
                double o = 0.0;
                for (int i = 0; i < 3; ++i) {
                    a[i].at<float>(y, x) = float(w[i]);
                    o += w[i] * meanI[i].at<float>(y, x);
                }
                offset.at<float>(y, x) = float(o);
            }
        cv::Mat expected = plane + mean(a[0]).mul(guide[0]) + mean(a[1]).mul(guide[1]) +
                           mean(a[2]).mul(guide[2]) - mean(offset);
        expected = cv::min(cv::max(expected, 0.0), 1.0);
        const cv::Mat soft = (plane > EdgeRefine::kCertain) & (plane < 1.0f - EdgeRefine::kCertain);
        cv::Mat band;
        cv::dilate(soft, band,
                   cv::getStructuringElement(cv::MORPH_RECT, {8 * radius + 1, 8 * radius + 1}));
        plane.copyTo(expected, band == 0);
        QVERIFY(cv::countNonZero(band == 0) > 0 && cv::countNonZero(band) > width * height / 3);

        const Mask refined = EdgeRefine::refine(mask, image, radius);
        QVERIFY(cv::norm(refined.plane(), plane, cv::NORM_INF) > 0.05); // it did refine
        const double difference = cv::norm(refined.plane(), expected, cv::NORM_INF);
        QVERIFY2(difference < 1e-4, qPrintable(QString::number(difference)));
        // Outside the band, the very values it was given.
        QCOMPARE(cv::norm(refined.plane(), plane, cv::NORM_INF, band == 0), 0.0);
        // The build for processors without AVX2 gives the same values to the bit.
        EdgeRefine::usePlainKernels(true);
        const Mask plain = EdgeRefine::refine(mask, image, radius);
        EdgeRefine::usePlainKernels(false);
        QCOMPARE(std::memcmp(plain.plane().data, refined.plane().data,
                             refined.plane().total() * sizeof(float)),
                 0);
        // The analysis' refinement, its raises kept in tiles, is the steps on the whole plane.
        const int reach = EdgeRefine::reachOf(radius);
        const Mask whole = EdgeRefine::solidInterior(
            EdgeRefine::connectedRaises(refined, mask, 2 * reach), mask, reach);
        QCOMPARE(cv::norm(EdgeRefine::refineSolid(mask, image, radius).plane(), whole.plane(),
                          cv::NORM_INF),
                 0.0);
    }

    void sameMaskOnAnyNumberOfThreads() {
        // The app and the command line share this code but not their thread counts. A larger
        // image, so that there are many tiles to share out.
        QImage image(1000, 700, QImage::Format_RGBA8888);
        image.fill(QColor(200, 190, 180));
        cv::Mat grid(175, 250, CV_32FC1, cv::Scalar(0));
        cv::circle(grid, {125, 87}, 60, 0.8, cv::FILLED); // unsure: its interior is made solid
        cv::GaussianBlur(grid, grid, {0, 0}, 1.5);
        cv::Mat scaled;
        cv::resize(grid, scaled, {1000, 700}, 0, 0, cv::INTER_LINEAR);
        for (int y = 0; y < 700; ++y)
            for (int x = 0; x < 1000; ++x)
                if (std::hypot(x - 497.0, y - 352.0) < 238.0)
                    image.setPixelColor(x, y, QColor(30 + x % 7, 60, 90 + y % 5));
        const Mask mask(scaled);
        const int radius = EdgeRefine::radiusFor({1000, 700}, {250, 175});

        const int threads = cv::getNumThreads();
        const auto refinedAndSolid = [&] {
            const Mask refined = EdgeRefine::refine(mask, image, radius);
            return std::pair(refined.plane().clone(),
                             EdgeRefine::solidInterior(refined, mask, EdgeRefine::reachOf(radius))
                                 .plane()
                                 .clone());
        };
        cv::setNumThreads(1);
        const auto [single, singleSolid] = refinedAndSolid();
        cv::setNumThreads(std::max(4, threads));
        const auto [several, severalSolid] = refinedAndSolid();
        cv::setNumThreads(threads);
        QVERIFY(cv::norm(single, mask.plane(), cv::NORM_INF) > 0.1); // it did refine
        QVERIFY(cv::norm(singleSolid, single, cv::NORM_INF) > 0.1);  // and made it solid
        QCOMPARE(cv::norm(single, several, cv::NORM_INF), 0.0);
        QCOMPARE(cv::norm(singleSolid, severalSolid, cv::NORM_INF), 0.0);
    }

    // A pixel's refined value is decided by what lies within the filter's reach, to the bit:
    // the app and the command line may run forwards that differ by a rounding somewhere else
    // (oneDNN's on other threads), and that must not round a pixel here the other way. A
    // second soft patch beside a soft disc, above and to the left of it or below and to the
    // right, farther than the reach but in the same tiles.
    void refinedValueIsDecidedWithinTheReach_data() {
        QTest::addColumn<QPoint>("patch");
        QTest::newRow("above left") << QPoint(2, 2);
        QTest::newRow("below right") << QPoint(56, 56);
    }

    void refinedValueIsDecidedWithinTheReach() {
        QFETCH(QPoint, patch);
        constexpr int radius = 2, reach = 2 * radius;
        QImage image(128, 128, QImage::Format_RGBA8888);
        cv::Mat plane(128, 128, CV_32FC1, cv::Scalar(0));
        cv::RNG rng(3);
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const double d = std::hypot(x - 30.0, y - 30.0);
                plane.at<float>(y, x) = float(std::clamp((14.0 - d) / 4.0, 0.0, 1.0));
                image.setPixelColor(x, y, QColor(rng.uniform(0, 256), rng.uniform(0, 256), 90));
            }
        const Mask alone(plane);
        cv::Mat patched = plane.clone();
        patched(cv::Rect(patch.x(), patch.y(), 6, 6)).setTo(0.3f);
        const Mask beside(patched);
        const cv::Mat a = EdgeRefine::refine(alone, image, radius).plane();
        const cv::Mat b = EdgeRefine::refine(beside, image, radius).plane();
        // Around the disc, as far as the patch's own reach does not come.
        cv::Mat near = cv::Mat::zeros(plane.size(), CV_8UC1);
        cv::circle(near, {30, 30}, 14 + 2 * reach, 255, cv::FILLED);
        cv::Mat patchReach = cv::Mat::zeros(plane.size(), CV_8UC1);
        patchReach(
            cv::Rect(patch.x() - 2 * reach, patch.y() - 2 * reach, 6 + 4 * reach, 6 + 4 * reach) &
            cv::Rect(0, 0, 128, 128))
            .setTo(255);
        near &= ~patchReach;
        QVERIFY(cv::norm(a, plane, cv::NORM_INF, near) > 0.01); // it did refine there
        QCOMPARE(cv::norm(a, b, cv::NORM_INF, near), 0.0);
    }
};

PARVEL_TEST_GUILESS_MAIN(EdgeRefineTest)
#include "tst_edge_refine.moc"
