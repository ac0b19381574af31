#include "EdgeRefine.h"

#include "ParallelFor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// Tiles of a fixed size, so that the result does not depend on how many threads share them.
constexpr int kTile = 64;
// Rows per band of the solid interior: large beside its margins, several bands per thread.
constexpr int kBand = 192;

cv::Mat boxed(const cv::Mat& plane, int radius) {
    cv::Mat out;
    cv::boxFilter(plane, out, -1, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT);
    return out;
}

// The refined mask over `tile`, written into `out` where `band` is set. Everything is computed
// on the tile widened by the filter's reach, so each tile gives what the whole plane would.
void refineTile(const cv::Mat& probability, const QImage& image, const cv::Mat& band,
                const cv::Rect& tile, int radius, double regularisation, cv::Mat& out) {
    const int reach = 2 * radius;
    const cv::Rect window =
        cv::Rect(tile.x - reach, tile.y - reach, tile.width + 2 * reach, tile.height + 2 * reach) &
        cv::Rect(0, 0, probability.cols, probability.rows);
    const QImage pixels = image.copy(window.x, window.y, window.width, window.height)
                              .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const cv::Mat p = probability(window);

    // Guide and products, four planes at a time: [r g b p], [rr rg rb gg], [gb bb rp gp], [bp].
    cv::Mat first(window.size(), CV_32FC4), second(window.size(), CV_32FC4),
        third(window.size(), CV_32FC4), fourth(window.size(), CV_32FC1);
    for (int y = 0; y < window.height; ++y) {
        const uchar* pixel = pixels.constScanLine(y);
        const float* mask = p.ptr<float>(y);
        auto* a = first.ptr<cv::Vec4f>(y);
        auto* b = second.ptr<cv::Vec4f>(y);
        auto* c = third.ptr<cv::Vec4f>(y);
        auto* d = fourth.ptr<float>(y);
        for (int x = 0; x < window.width; ++x, pixel += 4) {
            // Premultiplied colour plus the uncovered part in white: the image over white.
            const float white = float(255 - pixel[3]);
            const float r = (float(pixel[0]) + white) / 255.0f;
            const float g = (float(pixel[1]) + white) / 255.0f;
            const float bl = (float(pixel[2]) + white) / 255.0f;
            const float m = mask[x];
            a[x] = {r, g, bl, m};
            b[x] = {r * r, r * g, r * bl, g * g};
            c[x] = {g * bl, bl * bl, r * m, g * m};
            d[x] = bl * m;
        }
    }
    const float eps = float(regularisation);
    const cv::Mat meanFirst = boxed(first, radius), meanSecond = boxed(second, radius),
                  meanThird = boxed(third, radius), meanFourth = boxed(fourth, radius);

    // Per window: the colour weights a of the best linear fit p ~ a.I + b, and a.mean(I).
    cv::Mat fit(window.size(), CV_32FC4);
    for (int y = 0; y < window.height; ++y) {
        const auto* m1 = meanFirst.ptr<cv::Vec4f>(y);
        const auto* m2 = meanSecond.ptr<cv::Vec4f>(y);
        const auto* m3 = meanThird.ptr<cv::Vec4f>(y);
        const auto* m4 = meanFourth.ptr<float>(y);
        auto* f = fit.ptr<cv::Vec4f>(y);
        for (int x = 0; x < window.width; ++x) {
            const float r = m1[x][0], g = m1[x][1], bl = m1[x][2], m = m1[x][3];
            // Covariance of the colours (regularised) and of each colour with p.
            const float srr = m2[x][0] - r * r + eps, srg = m2[x][1] - r * g,
                        srb = m2[x][2] - r * bl, sgg = m2[x][3] - g * g + eps,
                        sgb = m3[x][0] - g * bl, sbb = m3[x][1] - bl * bl + eps;
            const float cr = m3[x][2] - r * m, cg = m3[x][3] - g * m, cb = m4[x] - bl * m;
            // The symmetric inverse by cofactors; positive definite through the regularisation.
            const float irr = sgg * sbb - sgb * sgb, irg = srb * sgb - srg * sbb,
                        irb = srg * sgb - srb * sgg, igg = srr * sbb - srb * srb,
                        igb = srg * srb - srr * sgb, ibb = srr * sgg - srg * srg;
            const float scale = 1.0f / (srr * irr + srg * irg + srb * irb);
            const float ar = (irr * cr + irg * cg + irb * cb) * scale;
            const float ag = (irg * cr + igg * cg + igb * cb) * scale;
            const float ab = (irb * cr + igb * cg + ibb * cb) * scale;
            f[x] = {ar, ag, ab, ar * r + ag * g + ab * bl};
        }
    }
    const cv::Mat meanFit = boxed(fit, radius);

    const cv::Point offset = tile.tl() - window.tl();
    for (int y = 0; y < tile.height; ++y) {
        const int wy = y + offset.y;
        const uchar* pixel = pixels.constScanLine(wy) + 4 * offset.x;
        const auto* a = first.ptr<cv::Vec4f>(wy) + offset.x;
        const auto* f = meanFit.ptr<cv::Vec4f>(wy) + offset.x;
        const uchar* inBand = band.ptr<uchar>(tile.y + y) + tile.x;
        float* q = out.ptr<float>(tile.y + y) + tile.x;
        for (int x = 0; x < tile.width; ++x, pixel += 4) {
            if (!inBand[x])
                continue;
            // The guided filter less its flat-guide part: p plus what the image's edges add.
            const float detail =
                f[x][0] * a[x][0] + f[x][1] * a[x][1] + f[x][2] * a[x][2] - f[x][3];
            q[x] = std::clamp(a[x][3] + detail, 0.0f, 1.0f);
        }
    }
}

} // namespace

namespace EdgeRefine {

int radiusFor(QSize image, QSize grid) {
    double cell = 1.0;
    if (!image.isEmpty() && !grid.isEmpty())
        cell = std::max(
            {cell, double(image.width()) / grid.width(), double(image.height()) / grid.height()});
    return int(std::ceil(2.0 * cell - 1e-9));
}

Mask refine(const Mask& mask, const QImage& image, int radius, double regularisation) {
    if (mask.isNull() || image.isNull() || mask.size() != image.size() || radius < 1)
        return mask;
    const cv::Mat& probability = mask.plane();

    cv::Mat soft(probability.size(), CV_8UC1);
    std::atomic<bool> anySoft = false;
    parallelFor(cv::Range(0, probability.rows), [&](const cv::Range& rows) {
        bool found = false;
        for (int y = rows.start; y < rows.end; ++y) {
            const float* p = probability.ptr<float>(y);
            uchar* s = soft.ptr<uchar>(y);
            for (int x = 0; x < probability.cols; ++x) {
                s[x] = p[x] > kCertain && p[x] < 1.0f - kCertain ? 255 : 0;
                found |= s[x] != 0;
            }
        }
        if (found)
            anySoft = true;
    });
    if (!anySoft)
        return mask;
    cv::Mat band;
    const int reach = 2 * radius;
    cv::dilate(soft, band,
               cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * reach + 1, 2 * reach + 1)));

    std::vector<cv::Rect> tiles;
    for (int y = 0; y < probability.rows; y += kTile)
        for (int x = 0; x < probability.cols; x += kTile) {
            const cv::Rect tile =
                cv::Rect(x, y, kTile, kTile) & cv::Rect(0, 0, probability.cols, probability.rows);
            if (cv::countNonZero(band(tile)) > 0)
                tiles.push_back(tile);
        }

    cv::Mat out = probability.clone();
    parallelFor(cv::Range(0, int(tiles.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            refineTile(probability, image, band, tiles[std::size_t(i)], radius, regularisation,
                       out);
    });
    return Mask(out);
}

Mask solidInterior(const Mask& refined, const Mask& probability, int reach) {
    if (refined.isNull() || probability.size() != refined.size() || reach < 1)
        return refined;
    const int half = std::max(1, reach / 2);
    const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, {2 * half + 1, 2 * half + 1});
    const int rows = refined.height(), columns = refined.width();
    // Bands of rows, each widened by all that decides its pixels (the reach and the window), so
    // that a band gives what the whole plane would, however many threads share them.
    const int margin = reach + half + 1;
    cv::Mat out = refined.plane().clone();
    std::atomic<bool> anySolid = false;
    parallelFor(cv::Range(0, (rows + kBand - 1) / kBand), [&](const cv::Range& bands) {
        for (int band = bands.start; band < bands.end; ++band) {
            const int top = band * kBand, bottom = std::min(rows, top + kBand);
            const cv::Range span(std::max(0, top - margin), std::min(rows, bottom + margin));
            // At 8 bits, where the morphology is fastest; masks are shown at 8 bits anyway.
            cv::Mat p;
            probability.plane().rowRange(span).convertTo(p, CV_8U, 255.0);
            // Subject where the model says so and the refinement found no background either;
            // the model's edge is also where its probability still changes across a window: a
            // plateau (0.8 over a cheek) is unsure subject, a ramp (smoke, fur, a wing) is edge.
            cv::Mat subject = (p >= 128) & (refined.plane().rowRange(span) >= 0.5f);
            cv::Mat highest, lowest;
            cv::dilate(p, highest, window);
            cv::erode(p, lowest, window);
            cv::subtract(highest, lowest, highest);
            subject &= highest <= int(kPlateau * 255.0f);
            // Outside the image counts as subject, so that a subject cut by the frame stays
            // solid there.
            cv::Mat padded, distance;
            cv::copyMakeBorder(subject, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(255));
            cv::distanceTransform(padded, distance, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
            const cv::Mat interior =
                distance(cv::Rect(1, 1 + top - span.start, columns, bottom - top)) > float(reach);
            if (cv::countNonZero(interior) == 0)
                continue;
            out.rowRange(top, bottom).setTo(1.0f, interior);
            anySolid = true;
        }
    });
    return anySolid ? Mask(out) : refined;
}

} // namespace EdgeRefine
