#include "Compositor.h"
#include "ForegroundEstimate.h"
#include "MaskFeather.h"
#include "TestMain.h"

#include <QColorSpace>
#include <QFile>
#include <QTest>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>

// Compositing: the blend through the mask, the backgrounds, and the feathered edge measured
// against a plain Gaussian blur.

Q_DECLARE_METATYPE(std::optional<QColor>)

namespace {

QImage filled(QSize size, const QColor& colour) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(colour);
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

Mask uniformMask(QSize size, float value) {
    return Mask(cv::Mat(size.height(), size.width(), CV_32FC1, cv::Scalar(value)));
}

// Subject on the left, background on the right; the subject touches three borders.
Mask leftHalf(QSize size) {
    cv::Mat plane = cv::Mat::zeros(size.height(), size.width(), CV_32FC1);
    plane.colRange(0, size.width() / 2).setTo(1.0f);
    return Mask(plane);
}

// Masks of the kinds the blur must carry: soft-edged blobs like a segmenter's, a hard
// rectangle against two borders, one-pixel lines (the most high frequency of all) and noise.
std::vector<std::pair<const char*, cv::Mat>> testMasks(QSize size) {
    cv::RNG rng(7);
    const cv::Size s(size.width(), size.height());
    std::vector<std::pair<const char*, cv::Mat>> masks;

    cv::Mat noise(s, CV_32FC1), smooth, blobs;
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), size.width() / 40.0);
    cv::threshold(smooth, blobs, 0.5, 1.0, cv::THRESH_BINARY);
    cv::GaussianBlur(blobs, blobs, cv::Size(0, 0), 1.5);
    masks.emplace_back("blobs", blobs);

    cv::Mat rectangle = cv::Mat::zeros(s, CV_32FC1);
    rectangle(cv::Rect(0, 0, s.width / 3, s.height / 2)).setTo(1.0f);
    masks.emplace_back("rectangle at the border", rectangle);

    cv::Mat lines = cv::Mat::zeros(s, CV_32FC1);
    for (int x = 3; x < s.width; x += 7)
        lines.col(x).setTo(1.0f);
    for (int y = 5; y < s.height; y += 11)
        lines.row(y).setTo(1.0f);
    masks.emplace_back("lines", lines);

    masks.emplace_back("noise", noise);
    return masks;
}

// The exact blur: OpenCV's Gaussian in double precision, reaching 6 sigma, edges repeated.
cv::Mat referenceBlur(const cv::Mat& plane, double sigma) {
    cv::Mat wide, blurred;
    plane.convertTo(wide, CV_64F);
    const int radius = int(std::ceil(6 * sigma));
    cv::GaussianBlur(wide, blurred, cv::Size(2 * radius + 1, 2 * radius + 1), sigma, sigma,
                     cv::BORDER_REPLICATE);
    return blurred;
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat a64, b64;
    a.convertTo(a64, CV_64F);
    b.convertTo(b64, CV_64F);
    return cv::norm(a64, b64, cv::NORM_INF);
}

cv::Mat alphaOf(const QImage& image) {
    cv::Mat alpha(image.height(), image.width(), CV_8UC1);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* p = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            alpha.at<uchar>(y, x) = p[4 * x + 3];
    }
    return alpha;
}

// A subject over a green field as a camera records it: every pixel is a F + (1 - a) B with
// the true alpha a, which the mask then holds exactly. F is `top` above the middle row and
// `bottom` below it.
struct Scene {
    QImage image;
    cv::Mat alpha; // CV_32FC1
    QColor top;
    QColor bottom;
    QColor field;
    QColor subjectAt(int y) const { return y < image.height() / 2 ? top : bottom; }
};

const QColor kRed(200, 30, 40);
const QColor kBlue(30, 60, 210);
const QColor kGreen(40, 180, 60);

Scene scene(const cv::Mat& alpha, const QColor& top, const QColor& bottom = {}) {
    Scene made{filled({alpha.cols, alpha.rows}, kGreen), alpha, top,
               bottom.isValid() ? bottom : top, kGreen};
    for (int y = 0; y < alpha.rows; ++y) {
        uchar* p = made.image.scanLine(y);
        const QColor f = made.subjectAt(y);
        for (int x = 0; x < alpha.cols; ++x) {
            const double a = std::clamp(alpha.at<float>(y, x), 0.0f, 1.0f);
            p[4 * x + 0] = uchar(std::lround(a * f.red() + (1 - a) * kGreen.red()));
            p[4 * x + 1] = uchar(std::lround(a * f.green() + (1 - a) * kGreen.green()));
            p[4 * x + 2] = uchar(std::lround(a * f.blue() + (1 - a) * kGreen.blue()));
        }
    }
    return made;
}

// Edges of the kinds a segmenter gives, subject on the left or inside: a hard edge with
// one column of half alpha, an anti-aliased ramp, a disc drawn with coverage, and a wide
// soft edge like smoke's.
cv::Mat edgeAlpha(const QString& kind, QSize size) {
    cv::Mat alpha(size.height(), size.width(), CV_32FC1);
    const double edge = size.width() / 2.0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            double a = 0;
            if (kind == "hard") {
                a = x < int(edge) ? 1.0 : x == int(edge) ? 0.5 : 0.0;
            } else if (kind == "ramp") {
                a = (edge + 4 - x) / 8.0;
            } else if (kind == "disc") {
                const double d = std::hypot(x - edge, y - size.height() / 2.0);
                a = size.height() / 3.0 - d + 0.5;
            } else if (kind == "wide") {
                a = 0.5 * std::erfc((x - edge) / (6 * std::sqrt(2.0)));
            }
            alpha.at<float>(y, x) = float(std::clamp(a, 0.0, 1.0));
        }
    }
    return alpha;
}

// The colour a viewer sees with the result laid over white.
std::array<double, 3> overWhite(const uchar* p) {
    const double a = p[3] / 255.0;
    return {p[0] * a + 255 * (1 - a), p[1] * a + 255 * (1 - a), p[2] * a + 255 * (1 - a)};
}

// The largest difference, on any channel, between the result over white and `colour` at the
// result's own alpha over white, over the pixels `counted` takes.
template <typename Counted>
double worstColour(const QImage& result, const Scene& scene, Counted counted) {
    double worst = 0;
    for (int y = 0; y < result.height(); ++y) {
        const QColor f = scene.subjectAt(y);
        for (int x = 0; x < result.width(); ++x) {
            if (!counted(x, y))
                continue;
            const uchar* p = result.constScanLine(y) + 4 * x;
            const double a = p[3] / 255.0;
            const std::array<double, 3> got = overWhite(p);
            const double want[3] = {f.red() * a + 255 * (1 - a), f.green() * a + 255 * (1 - a),
                                    f.blue() * a + 255 * (1 - a)};
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(got[c] - want[c]));
        }
    }
    return worst;
}
// An RGBA8888 image's pixels, not copied.
cv::Mat pixelsOf(const QImage& image) {
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar*>(image.constBits()),
                   std::size_t(image.bytesPerLine()));
}

// The estimate worked on every tile, however far from the edge, in tiles of `tile`; with
// `plain`, by the build for processors without AVX2.
QImage estimateEverywhere(const Scene& s, int tile, bool plain = false) {
    QImage out(s.image.size(), QImage::Format_RGBA8888);
    cv::Mat to = pixelsOf(out);
    ForegroundOptions options;
    options.tile = tile;
    options.plain = plain;
    if (!estimateForeground(pixelsOf(s.image), s.alpha, to, options))
        return {};
    out.setColorSpace(QColorSpace::SRgb);
    return out;
}

} // namespace

class CompositorTest : public QObject {
    Q_OBJECT

private slots:
    void blendsThroughTheMask_data();
    void blendsThroughTheMask();
    void rejectsWhatCannotBeComposited();
    void wholeSubjectStaysWhole_data();
    void wholeSubjectStaysWhole();
    void edgeExtendedBlur_data();
    void edgeExtendedBlur();
    void tinySigmaLeavesTheMaskAlone_data();
    void tinySigmaLeavesTheMaskAlone();
    void blurMatchesGaussian_data();
    void blurMatchesGaussian();
    void compositeCarriesTheBlur();
    void allocationFailureIsNoResult();
    void edgeTakesTheSubjectsColour_data();
    void edgeTakesTheSubjectsColour();
    void featherSpreadsTheSubjectsColour_data();
    void featherSpreadsTheSubjectsColour();
    void opaquePixelsAreTheSource_data();
    void opaquePixelsAreTheSource();
    void estimateIsTheSameOnAnyThreads();
    void estimateOfWhatCannotBeEstimated();
    void tilesDoNotChangeTheEstimate_data();
    void tilesDoNotChangeTheEstimate();
    void estimateIsMadeOnlyWhereAFeatherShowsIt_data();
    void estimateIsMadeOnlyWhereAFeatherShowsIt();
};

void CompositorTest::blendsThroughTheMask_data() {
    QTest::addColumn<float>("mask");
    QTest::addColumn<QColor>("source");
    QTest::addColumn<std::optional<QColor>>("background");
    QTest::addColumn<QColor>("expected");

    const QColor photo(200, 100, 50);
    const std::optional<QColor> clear;
    const std::optional<QColor> white = QColor(Qt::white), black = QColor(Qt::black);
    const std::optional<QColor> blue = QColor(0, 0, 255), halfRed = QColor(255, 0, 0, 128);
    // Straight colours expected, worked by hand from m * S + (1 - m) * B on premultiplied
    // values; alpha 0 comes out as all zero.
    QTest::newRow("1, clear") << 1.0f << photo << clear << photo;
    QTest::newRow("1 keeps a translucent source")
        << 1.0f << QColor(10, 20, 30, 100) << white << QColor(10, 20, 30, 100);
    QTest::newRow("0, clear") << 0.0f << photo << clear << QColor(0, 0, 0, 0);
    QTest::newRow("0.5, clear") << 0.5f << photo << clear << QColor(200, 100, 50, 128);
    QTest::newRow("0, white") << 0.0f << photo << white << QColor(255, 255, 255);
    QTest::newRow("0.5, white") << 0.5f << photo << white << QColor(228, 178, 152);
    QTest::newRow("0.5, black") << 0.5f << photo << black << QColor(100, 50, 25);
    QTest::newRow("0.25, custom") << 0.25f << photo << blue << QColor(50, 25, 204);
    QTest::newRow("0, half-transparent custom")
        << 0.0f << photo << halfRed << QColor(255, 0, 0, 128);
    QTest::newRow("0.5, half-transparent custom")
        << 0.5f << QColor(0, 0, 255) << halfRed << QColor(85, 0, 170, 192);
    QTest::newRow("0.5, translucent source over white")
        << 0.5f << QColor(200, 0, 0, 100) << white << QColor(240, 183, 183, 178);
    QTest::newRow("invalid colour is clear")
        << 0.5f << photo << std::optional<QColor>(QColor()) << QColor(200, 100, 50, 128);
    QTest::newRow("above 1 counts as 1") << 1.7f << photo << white << photo;
    QTest::newRow("below 0 counts as 0") << -0.3f << photo << clear << QColor(0, 0, 0, 0);
}

void CompositorTest::blendsThroughTheMask() {
    QFETCH(float, mask);
    QFETCH(QColor, source);
    QFETCH(std::optional<QColor>, background);
    QFETCH(QColor, expected);

    // 37 wide: the vector loop takes 32 pixels a row, the rest go one at a time.
    const QSize size(37, 3);
    const auto result =
        Compositor::composite(filled(size, source), uniformMask(size, mask), 0, background);
    QVERIFY(result);
    QCOMPARE(result->size(), size);
    QCOMPARE(result->format(), QImage::Format_RGBA8888);
    QCOMPARE(result->colorSpace(), QColorSpace(QColorSpace::SRgb));
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const uchar* p = result->constScanLine(y) + 4 * x;
            const int got[4] = {p[0], p[1], p[2], p[3]};
            const int want[4] = {expected.red(), expected.green(), expected.blue(),
                                 expected.alpha()};
            for (int c = 0; c < 4; ++c) {
                if (std::abs(got[c] - want[c]) > 1) {
                    QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3 %4 %5 %6")
                                         .arg(x)
                                         .arg(y)
                                         .arg(got[0])
                                         .arg(got[1])
                                         .arg(got[2])
                                         .arg(got[3])));
                }
            }
        }
    }
}

void CompositorTest::rejectsWhatCannotBeComposited() {
    const QSize size(8, 6);
    QVERIFY(!Compositor::composite(QImage(), uniformMask(size, 1), 0, std::nullopt));
    QVERIFY(!Compositor::composite(filled(size, Qt::red), Mask(), 0, std::nullopt));

    // A mask of another size is scaled to the source, which sets the output size.
    const auto result =
        Compositor::composite(filled(size, Qt::red), uniformMask({4, 3}, 1), 5, std::nullopt);
    QVERIFY(result);
    QCOMPARE(result->size(), size);
    QCOMPARE(result->pixelColor(7, 5), QColor(Qt::red));
}

void CompositorTest::wholeSubjectStaysWhole_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("feather");
    // sigma = longest side * feather / 1000: blurred directly, then through coarse grids.
    QTest::newRow("sigma 1.28") << QSize(64, 48) << 20.0;
    QTest::newRow("sigma 12.8") << QSize(640, 480) << 20.0;
    QTest::newRow("sigma 51.2") << QSize(2560, 40) << 20.0;
    QTest::newRow("one pixel") << QSize(1, 1) << 20.0;
    QTest::newRow("a sliver") << QSize(2560, 1) << 20.0;
    QTest::newRow("a blur far wider than the image") << QSize(3, 2) << 1e6;
    QTest::newRow("infinite feather") << QSize(40, 30) << qInf();
    QTest::newRow("NaN feather") << QSize(40, 30) << qQNaN();
    QTest::newRow("negative feather") << QSize(40, 30) << -5.0;
}

void CompositorTest::wholeSubjectStaysWhole() {
    QFETCH(QSize, size);
    QFETCH(double, feather);
    // A subject filling the image keeps every pixel, whatever the blur: its edges are
    // repeated outwards, not faded into nothing.
    const auto result = Compositor::composite(filled(size, Qt::red), uniformMask(size, 1.0f),
                                              feather, std::nullopt);
    QVERIFY(result);
    QCOMPARE(result->size(), size);
    double lowest;
    cv::minMaxLoc(alphaOf(*result), &lowest);
    QCOMPARE(lowest, 255.0);
}

void CompositorTest::edgeExtendedBlur_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("feather");
    QTest::newRow("sigma 1.28") << QSize(64, 48) << 20.0;
    QTest::newRow("sigma 12.8") << QSize(640, 480) << 20.0;
    QTest::newRow("sigma 51.2") << QSize(2560, 40) << 20.0;
}

void CompositorTest::edgeExtendedBlur() {
    QFETCH(QSize, size);
    QFETCH(double, feather);
    const auto half =
        Compositor::composite(filled(size, Qt::green), leftHalf(size), feather, std::nullopt);
    QVERIFY(half);
    const cv::Mat alpha = alphaOf(*half);
    for (int y = 0; y < size.height(); ++y)
        QCOMPARE(int(alpha.at<uchar>(y, 0)), 255); // no fading towards the border it touches
    // ...while the inner edge is soft, and the blur symmetric: the two pixels either side
    // of it add up to one whole pixel of subject.
    const int y = size.height() / 2, x = size.width() / 2;
    const int inside = alpha.at<uchar>(y, x - 1), outside = alpha.at<uchar>(y, x);
    QVERIFY2(outside > 0 && std::abs(inside + outside - 255) <= 2,
             qPrintable(QStringLiteral("%1 and %2").arg(inside).arg(outside)));
}

void CompositorTest::tinySigmaLeavesTheMaskAlone_data() {
    QTest::addColumn<double>("feather");
    QTest::addColumn<bool>("blurred");
    // 1000 pixels wide, so sigma equals feather.
    QTest::newRow("0") << 0.0 << false;
    QTest::newRow("sigma 0.05") << 0.05 << false;
    QTest::newRow("sigma 1") << 1.0 << true;
}

void CompositorTest::tinySigmaLeavesTheMaskAlone() {
    QFETCH(double, feather);
    QFETCH(bool, blurred);
    const QSize size(1000, 4);
    const auto result =
        Compositor::composite(filled(size, Qt::blue), leftHalf(size), feather, std::nullopt);
    QVERIFY(result);
    const cv::Mat alpha = alphaOf(*result);
    const int inside = alpha.at<uchar>(0, 499), outside = alpha.at<uchar>(0, 500);
    if (blurred) {
        QVERIFY(inside < 255 && outside > 0);
    } else {
        QCOMPARE(inside, 255);
        QCOMPARE(outside, 0);
    }
}

void CompositorTest::blurMatchesGaussian_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("sigma");
    QTest::addColumn<bool>("coarse");
    QTest::newRow("0.7, direct") << QSize(320, 240) << 0.7 << false;
    QTest::newRow("2.5, direct, widest kernel") << QSize(320, 240) << 2.5 << false;
    QTest::newRow("2.6, coarse grid of 2") << QSize(320, 240) << 2.6 << true;
    QTest::newRow("6") << QSize(320, 240) << 6.0 << true;
    QTest::newRow("12.8, feather 5 at 2560") << QSize(320, 240) << 12.8 << true;
    QTest::newRow("25.6, feather 10 at 2560") << QSize(640, 480) << 25.6 << true;
    QTest::newRow("51.2, feather 20 at 2560") << QSize(640, 480) << 51.2 << true;
    QTest::newRow("51.2 on a small image") << QSize(90, 70) << 51.2 << true;
}

void CompositorTest::blurMatchesGaussian() {
    QFETCH(QSize, size);
    QFETCH(double, sigma);
    QFETCH(bool, coarse);
    for (const auto& [name, plane] : testMasks(size)) {
        const MaskFeather feather(plane, sigma);
        QCOMPARE(feather.factor() > 1, coarse);
        const double error = maxDifference(feather.render(), referenceBlur(plane, sigma));
        QVERIFY2(error <= 1.0 / 255, qPrintable(QStringLiteral("%1: off by %2/255")
                                                    .arg(QLatin1String(name))
                                                    .arg(error * 255, 0, 'f', 3)));
    }
}

void CompositorTest::compositeCarriesTheBlur() {
    // The alpha of a composite over clear is the blurred mask: rows blended in stripes on
    // several threads must still come out as the whole blur, within rounding.
    const QSize size(640, 480);
    const double feather = 20; // sigma 12.8
    const cv::Mat plane = testMasks(size).front().second;
    const auto result =
        Compositor::composite(filled(size, Qt::white), Mask(plane), feather, std::nullopt);
    QVERIFY(result);
    const cv::Mat expected = referenceBlur(plane, 12.8) * 255.0;
    QVERIFY(maxDifference(alphaOf(*result), expected) <= 1.0);
}

namespace {

// This process's address space in bytes, as the kernel counts it against RLIMIT_AS.
qint64 addressSpace() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').front().toLongLong() * 1024;
    }
    return -1;
}

} // namespace

void CompositorTest::allocationFailureIsNoResult() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("The sanitizer's allocator ends the process when the address space runs out");
#endif
    // Stretching a small mask to a 4096x4096 source takes 64 MB, more than this process is
    // then allowed: OpenCV raises, and composite() gives no result instead.
    const QSize size(4096, 4096);
    const QImage source = filled(size, Qt::red);
    const Mask mask = uniformMask({64, 64}, 1);
    QVERIFY(Compositor::composite(filled({64, 64}, Qt::red), mask, 0, std::nullopt)); // threads up
    const qint64 used = addressSpace();
    QVERIFY(used > 0);
    rlimit saved{};
    QVERIFY(getrlimit(RLIMIT_AS, &saved) == 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(used + (16 << 20));
    QVERIFY(setrlimit(RLIMIT_AS, &tight) == 0);
    std::optional<QImage> starved;
    bool raised = false;
    try {
        starved = Compositor::composite(source, mask, 0, std::nullopt);
    } catch (...) {
        raised = true;
    }
    setrlimit(RLIMIT_AS, &saved);
    QVERIFY(!raised);
    QVERIFY(!starved);
    // With the memory back, the same composite is made.
    const auto result = Compositor::composite(source, mask, 0, std::nullopt);
    QVERIFY(result);
    QCOMPARE(result->size(), size);
}

void CompositorTest::edgeTakesTheSubjectsColour_data() {
    QTest::addColumn<QString>("edge");
    QTest::addColumn<QColor>("top");
    QTest::addColumn<QColor>("bottom");
    QTest::addColumn<std::optional<QColor>>("background");
    const std::optional<QColor> clear, white = QColor(Qt::white), black = QColor(Qt::black);
    const std::optional<QColor> blue = QColor(0, 0, 255);
    for (const QString edge : {"hard", "ramp", "disc", "wide"}) {
        for (const auto& [name, background] :
             {std::pair{"white", white}, {"black", black}, {"blue", blue}, {"clear", clear}}) {
            QTest::addRow("%s edge, red, over %s", qPrintable(edge), name)
                << edge << kRed << kRed << background;
        }
    }
    // Each half keeps its own colour: the estimate is local, not one colour for the subject.
    QTest::addRow("ramp, red above blue, over white") << "ramp" << kRed << kBlue << white;
    QTest::addRow("disc, red above blue, clear") << "disc" << kRed << kBlue << clear;
}

void CompositorTest::edgeTakesTheSubjectsColour() {
    QFETCH(QString, edge);
    QFETCH(QColor, top);
    QFETCH(QColor, bottom);
    QFETCH(std::optional<QColor>, background);
    const Scene s = scene(edgeAlpha(edge, {96, 72}), top, bottom);
    const Mask mask(s.alpha);
    // Where the two colours meet at the edge the image cannot tell them apart, and the
    // neighbours mix them over a few rows: those rows are left out.
    const int middle = s.image.height() / 2;
    const bool twoColours = top != bottom;
    const auto soft = [&](int x, int y) {
        const float a = s.alpha.at<float>(y, x);
        return a > 0 && a < 1 && !(twoColours && std::abs(y - middle) <= 3);
    };
    const auto foreground = Compositor::estimateForeground(s.image, mask);
    QVERIFY(foreground);
    const auto result = Compositor::composite(*foreground, mask, 0, background);
    QVERIFY(result);

    // Over an opaque background the result is opaque, and over white it is that background:
    // laid over white as a viewer would, it is compared with what the true colour gives.
    if (!background) {
        const double worst = worstColour(*result, s, soft);
        QVERIFY2(worst <= 4, qPrintable(QStringLiteral("off by %1").arg(worst)));
        return;
    }
    // Against a composite of the true colour with the same mask: the green of the old
    // field must not show.
    QImage truth = s.image.copy();
    for (int y = 0; y < truth.height(); ++y) {
        const QColor f = s.subjectAt(y);
        for (int x = 0; x < truth.width(); ++x)
            truth.setPixelColor(x, y, f);
    }
    const auto expected = Compositor::composite(truth, mask, 0, background);
    const auto plain = Compositor::composite(s.image, mask, 0, background);
    QVERIFY(expected && plain);
    double worst = 0, worstPlain = 0;
    for (int y = 0; y < truth.height(); ++y) {
        for (int x = 0; x < truth.width(); ++x) {
            if (!soft(x, y))
                continue;
            for (int c = 0; c < 4; ++c) {
                const int want = expected->constScanLine(y)[4 * x + c];
                worst =
                    std::max(worst, double(std::abs(result->constScanLine(y)[4 * x + c] - want)));
                worstPlain = std::max(worstPlain,
                                      double(std::abs(plain->constScanLine(y)[4 * x + c] - want)));
            }
        }
    }
    QVERIFY2(worst <= 4, qPrintable(QStringLiteral("off by %1").arg(worst)));
    // The image's own colours fail here: the fixture shows the fringe.
    QVERIFY2(worstPlain > 12, qPrintable(QStringLiteral("plain off by %1").arg(worstPlain)));
}

void CompositorTest::featherSpreadsTheSubjectsColour_data() {
    QTest::addColumn<QString>("edge");
    QTest::addColumn<double>("feather");
    // 200 wide: sigma = feather / 5.
    QTest::newRow("hard edge, sigma 2") << "hard" << 10.0;
    QTest::newRow("ramp, sigma 4") << "ramp" << 20.0;
    QTest::newRow("disc, sigma 4") << "disc" << 20.0;
    QTest::newRow("disc, sigma 10") << "disc" << 50.0;
}

void CompositorTest::featherSpreadsTheSubjectsColour() {
    QFETCH(QString, edge);
    QFETCH(double, feather);
    const Scene s = scene(edgeAlpha(edge, {200, 90}), kRed);
    const Mask mask(s.alpha);
    const auto foreground = Compositor::estimateForeground(s.image, mask, feather);
    QVERIFY(foreground);
    const auto result = Compositor::composite(*foreground, mask, feather, std::nullopt);
    QVERIFY(result);
    // The blur reaches well past the soft edge, into pixels of pure green: wherever it shows
    // anything, it shows red.
    int reached = 0;
    const auto outside = [&](int x, int y) {
        const bool counted = s.alpha.at<float>(y, x) < 1;
        reached += counted && s.alpha.at<float>(y, x) == 0 && result->constScanLine(y)[4 * x + 3];
        return counted;
    };
    const double worst = worstColour(*result, s, outside);
    QVERIFY(reached > 0);
    QVERIFY2(worst <= 4, qPrintable(QStringLiteral("off by %1").arg(worst)));
    const auto plain = Compositor::composite(s.image, mask, feather, std::nullopt);
    QVERIFY(plain);
    QVERIFY(worstColour(*plain, s, [&](int x, int y) { return s.alpha.at<float>(y, x) < 1; }) > 12);
}

void CompositorTest::opaquePixelsAreTheSource_data() {
    QTest::addColumn<QString>("edge");
    QTest::addColumn<float>("inside"); // the mask's value where the subject is whole
    QTest::newRow("ramp") << "ramp" << 1.0f;
    QTest::newRow("wide") << "wide" << 1.0f;
    QTest::newRow("above 1 counts as 1") << "ramp" << 1.5f;
    // Composited, these look opaque: they must show the image, not their neighbours' colour.
    QTest::newRow("nearly 1 beside a ramp") << "ramp" << 0.999f;
}

void CompositorTest::opaquePixelsAreTheSource() {
    QFETCH(QString, edge);
    QFETCH(float, inside);
    // A textured subject, translucent in places: smoothing would change it, and the source's
    // own alpha must be carried through.
    const QSize size(120, 80);
    const cv::Mat alpha = edgeAlpha(edge, size);
    Scene s = scene(alpha, kRed);
    cv::RNG rng(11);
    cv::Mat mask = alpha.clone();
    for (int y = 0; y < size.height(); ++y) {
        uchar* p = s.image.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            if (alpha.at<float>(y, x) < 1)
                continue;
            mask.at<float>(y, x) = inside;
            for (int c = 0; c < 4; ++c)
                p[4 * x + c] = uchar(rng.uniform(c == 3 ? 128 : 0, 256));
        }
    }
    const auto foreground = Compositor::estimateForeground(s.image, Mask(mask));
    QVERIFY(foreground);
    QCOMPARE(foreground->size(), size);
    QCOMPARE(foreground->format(), QImage::Format_RGBA8888);
    QCOMPARE(foreground->colorSpace(), QColorSpace(QColorSpace::SRgb));
    int opaque = 0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const uchar* got = foreground->constScanLine(y) + 4 * x;
            const uchar* source = s.image.constScanLine(y) + 4 * x;
            QCOMPARE(got[3], source[3]);
            if (alpha.at<float>(y, x) < 1)
                continue;
            ++opaque;
            // Where the mask is below 1, F is one of the colours that give the pixel.
            const int tolerance = inside < 1 ? 1 : 0;
            for (int c = 0; c < 3; ++c)
                QVERIFY2(std::abs(got[c] - source[c]) <= tolerance,
                         qPrintable(QStringLiteral("(%1, %2): %3 for %4")
                                        .arg(x)
                                        .arg(y)
                                        .arg(got[c])
                                        .arg(source[c])));
        }
    }
    QVERIFY(opaque > 0);
}

void CompositorTest::estimateIsTheSameOnAnyThreads() {
    // Large enough for its tiles to be shared out: each writes only its own pixels and
    // reads only the coarser level, which is done.
    const Scene s = scene(edgeAlpha("disc", {300, 260}), kRed, kBlue);
    const Mask mask(s.alpha);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const auto alone = Compositor::estimateForeground(s.image, mask);
    cv::setNumThreads(std::max(threads, 4));
    const auto shared = Compositor::estimateForeground(s.image, mask);
    cv::setNumThreads(threads);
    QVERIFY(alone && shared);
    QCOMPARE(*shared, *alone);
}

void CompositorTest::estimateOfWhatCannotBeEstimated() {
    const QSize size(8, 6);
    QVERIFY(!Compositor::estimateForeground(QImage(), uniformMask(size, 1)));
    QVERIFY(!Compositor::estimateForeground(filled(size, Qt::red), Mask()));
    // A mask of another size is stretched to the source, as composite() does.
    const auto stretched =
        Compositor::estimateForeground(filled(size, Qt::red), uniformMask({4, 3}, 0.5f));
    QVERIFY(stretched);
    QCOMPARE(stretched->size(), size);
    // One pixel, and a mask with no subject at all: still a colour for every pixel.
    QVERIFY(Compositor::estimateForeground(filled({1, 1}, Qt::red), uniformMask({1, 1}, 0.3f)));
    const auto empty = Compositor::estimateForeground(filled(size, Qt::red), uniformMask(size, 0));
    QVERIFY(empty);
    QCOMPARE(empty->size(), size);
    // Stopped: nothing, rather than a part.
    const std::atomic<bool> stop = true;
    QVERIFY(!Compositor::estimateForeground(filled(size, Qt::red), uniformMask(size, 0.5f),
                                            Compositor::kMaxFeather, &stop));
}

void CompositorTest::tilesDoNotChangeTheEstimate_data() {
    QTest::addColumn<QString>("edge");
    QTest::addColumn<int>("tile");
    // Small tiles, so that every level but the coarsest few is worked in many; 37 is odd,
    // so that tiles start on both colours of the red-black order.
    for (const QString edge : {"disc", "wide", "noise"}) {
        for (const int tile : {16, 37})
            QTest::addRow("%s, tiles of %d", qPrintable(edge), tile) << edge << tile;
    }
}

void CompositorTest::tilesDoNotChangeTheEstimate() {
    QFETCH(QString, edge);
    QFETCH(int, tile);
    const QSize size(300, 260);
    cv::Mat alpha = edgeAlpha(edge, size);
    if (edge == "noise")
        cv::RNG(5).fill(alpha, cv::RNG::UNIFORM, 0.0, 1.0);
    const Scene s = scene(alpha, kRed, kBlue);
    // A tile as large as the image: each level is swept whole.
    const QImage tiled = estimateEverywhere(s, tile);
    QCOMPARE(tiled, estimateEverywhere(s, 1024));
    // The build for processors without AVX2 gives the same values.
    QCOMPARE(estimateEverywhere(s, tile, true), tiled);
}

void CompositorTest::estimateIsMadeOnlyWhereAFeatherShowsIt_data() {
    QTest::addColumn<QString>("edge");
    QTest::addColumn<double>("largest"); // the largest feather it is made for
    QTest::addColumn<bool>("clearOnly");
    QTest::addColumn<double>("trace"); // the mask's least value, beyond the edge, in 255ths
    for (const QString edge : {"hard", "disc", "wide"}) {
        for (const double largest : {0.0, 5.0, 20.0})
            QTest::addRow("%s, up to %g", qPrintable(edge), largest)
                << edge << largest << false << 0.0;
    }
    // A trace of mask beyond the edge: a clear composite shows none below half a step.
    for (const QString edge : {"hard", "wide"}) {
        for (const double largest : {0.0, 20.0}) {
            for (const double trace : {0.45, 0.55})
                QTest::addRow("%s, %g/255 beyond, up to %g, clear only", qPrintable(edge), trace,
                              largest)
                    << edge << largest << true << trace;
        }
    }
}

void CompositorTest::estimateIsMadeOnlyWhereAFeatherShowsIt() {
    QFETCH(QString, edge);
    QFETCH(double, largest);
    QFETCH(bool, clearOnly);
    QFETCH(double, trace);
    // Wide, so that the right-hand side lies beyond any blur of the subject's edge. At 1164
    // a feather of 20 has sigma 23.3, and alpha still shows (2 of 255) 2.5 sigma past the
    // middle, at x = 640, where the estimate's tiles of 128 start anew: a shorter reach
    // would leave it the image's green.
    cv::Mat alpha = edgeAlpha(edge, {1164, 100});
    cv::max(alpha, trace / 255, alpha);
    const Scene s = scene(alpha, kRed, kBlue);
    const Mask mask(s.alpha);
    const auto made = Compositor::estimateForeground(s.image, mask, largest, nullptr, clearOnly);
    QVERIFY(made);
    const QImage everywhere = estimateEverywhere(s, 128);
    const int right = s.image.width() - 1;
    QVERIFY(everywhere.pixelColor(right, 0) != s.image.pixelColor(right, 0));
    if (trace > 0.5) {
        // A trace that a clear composite shows is worked out.
        QCOMPARE(made->pixelColor(right, 0), everywhere.pixelColor(right, 0));
    } else {
        // Far from the edge it is left as the image.
        QCOMPARE(made->pixelColor(right, 0), s.image.pixelColor(right, 0));
    }
    if (trace > 0 && trace < 0.5) {
        // Where a background may show even that trace, it is worked out.
        const auto forAny = Compositor::estimateForeground(s.image, mask, largest);
        QVERIFY(forAny);
        QCOMPARE(forAny->pixelColor(right, 0), everywhere.pixelColor(right, 0));
    }
    // Composited with any feather it is made for, it gives what the whole estimate gives: to
    // the bit where clear, and but for the rounding of weights under a quarter step on white.
    for (const double feather : {0.0, largest / 2, largest}) {
        for (const auto& background : {std::optional<QColor>(), std::optional<QColor>(Qt::white)}) {
            if (clearOnly && background)
                continue;
            const auto got = Compositor::composite(*made, mask, feather, background);
            const auto want = Compositor::composite(everywhere, mask, feather, background);
            QVERIFY(got && want);
            const double off = cv::norm(pixelsOf(*got), pixelsOf(*want), cv::NORM_INF);
            QVERIFY2(off <= (background ? 1 : 0),
                     qPrintable(QStringLiteral("feather %1: off by %2").arg(feather).arg(off)));
        }
    }
}

PARVEL_TEST_GUILESS_MAIN(CompositorTest)
#include "tst_compositor.moc"
