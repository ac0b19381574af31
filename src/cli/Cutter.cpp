#include "Cutter.h"

#include "Compositor.h"
#include "FileStructure.h"
#include "ParvelError.h"
#include "Png.h"
#include "Segmenter.h"
#include "SubjectAnalysis.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryFile>
#include <opencv2/imgproc.hpp>

namespace {

const QString kCutoutSuffix = QStringLiteral(".cutout.png");
const QString kLabelsSuffix = QStringLiteral(".labels.png");

// The label grid stretched to the image, nearest cell, as the labels file shows it.
cv::Mat labelsAtImageSize(const LabelMap& map, QSize size) {
    // The matrix only wraps the map's own bytes, so the map must outlive it. cv::Mat takes no
    // const pointer, hence the cast; the grid is only read.
    const cv::Mat grid(int(map.height), int(map.width), CV_8UC1,
                       const_cast<std::uint8_t*>(map.data.data()));
    cv::Mat scaled;
    // Labels are names, not amounts: blending a 1 with a 3 would make a subject 2 along their
    // border.
    cv::resize(grid, scaled, {size.width(), size.height()}, 0, 0, cv::INTER_NEAREST);
    return scaled;
}

// One pass over the pixels gathers figures for all 256 values a byte can hold, then those named in
// `instances` are picked out. A subject that lost all its pixels in the scaling is still listed,
// with area 0 and no box.
QJsonArray subjectsInfo(const cv::Mat& labels, const std::set<qint64>& instances) {
    struct Stats {
        qint64 area = 0;
        // The extremes start inside out, so the first pixel of a label sets all four.
        int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    };
    std::vector<Stats> stats(256);
    for (int y = 0; y < labels.rows; ++y) {
        const std::uint8_t* row = labels.ptr<std::uint8_t>(y);
        for (int x = 0; x < labels.cols; ++x) {
            Stats& s = stats[row[x]];
            ++s.area;
            s.left = std::min(s.left, x);
            s.right = std::max(s.right, x);
            s.top = std::min(s.top, y);
            s.bottom = std::max(s.bottom, y);
        }
    }
    QJsonArray subjects;
    for (qint64 label : instances) {
        // The index holds only for labels from 0 to 255, the range of a byte in the map.
        const Stats& s = stats[size_t(label)];
        QJsonObject subject{{"label", label}, {"area", s.area}};
        // The box is left, top, width, height. Both edges are inclusive, hence the + 1: columns 3
        // to 7 make a width of 5. Without a pixel the extremes still have their starting values
        // and mean nothing.
        if (s.area > 0)
            subject["box"] = QJsonArray{s.left, s.top, s.right - s.left + 1, s.bottom - s.top + 1};
        subjects.append(subject);
    }
    return subjects;
}

// One colour per label for the eye; the palette index is the label itself.
QImage labelsImage(const cv::Mat& labels) {
    QImage image(labels.cols, labels.rows, QImage::Format_Indexed8);
    QList<QRgb> palette(256);
    palette[0] = qRgb(0, 0, 0);
    // Steps of 137 degrees set neighbouring labels far apart: 1 gets hue 137, 2 gets 274, 3 gets
    // 411 - 360 = 51. As 137 and 360 share no factor, no hue comes twice within the 255 labels.
    for (int label = 1; label < 256; ++label)
        palette[label] = QColor::fromHsv((label * 137) % 360, 200, 255).rgb();
    image.setColorTable(palette);
    // Copied row by row, since QImage pads each line to a multiple of four bytes while the matrix
    // has its own stride.
    for (int y = 0; y < labels.rows; ++y)
        std::memcpy(image.scanLine(y), labels.ptr(y), size_t(labels.cols));
    return image;
}

// Why an input could not be read, where the decoder knows; the app's words where it does not.
QString loadFailureText(const Compositor::LoadFailure& failure) {
    using Failure = Compositor::LoadFailure;
    switch (failure.kind) {
    case Failure::missingFile:
        return QStringLiteral("No such file");
    case Failure::directory:
        return QStringLiteral("Is a directory");
    case Failure::notAFile:
        return QStringLiteral("Not a regular file");
    case Failure::unreadable:
        return QStringLiteral("Can't be opened");
    case Failure::notAnImage:
        return QStringLiteral("Not an image");
    case Failure::truncated:
        return QStringLiteral("Cut short");
    case Failure::tooLarge:
        // Three limits share this kind. Without a declared size it was the file's bytes, shown in
        // GiB by the shift; with a size inside the pixel limit it was the decoder's memory;
        // otherwise it was the pixel count.
        if (!failure.declared.isValid())
            return QStringLiteral("Larger than the %1 GiB a file may be")
                .arg(Compositor::kMaxFileBytes >> 30);
        // Widened before multiplying: 50000x50000 is 2.5 billion, more than an int holds.
        if (qint64(failure.declared.width()) * failure.declared.height() <=
            Compositor::kMaxDecodedPixels)
            return QStringLiteral("%1x%2 takes more memory than its decoder may hold")
                .arg(failure.declared.width())
                .arg(failure.declared.height());
        return QStringLiteral("%1x%2 is larger than the %3-megapixel limit")
            .arg(failure.declared.width())
            .arg(failure.declared.height())
            .arg(Compositor::kMaxDecodedPixels / 1'000'000);
    case Failure::tooManyScans:
        return QStringLiteral("A JPEG of more than %1 scans, more than any encoder writes")
            .arg(kMaxJpegScans);
    case Failure::outside:
        return QStringLiteral("An SVG that reaches outside itself");
    case Failure::timedOut:
        return QStringLiteral("Took longer than %1 s to decode")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(Compositor::kDecodeBudget)
                     .count());
    case Failure::stopped:
    case Failure::failed:
        break;
    }
    return ParvelError::loadFailed().description();
}

} // namespace

Cutter::Cutter(CutOptions options, std::shared_ptr<Segmenter> segmenter)
    : options_(std::move(options))
    , segmenter_(std::move(segmenter)) {
    for (const QString& input : options_.inputs) {
        const QString canonical = QFileInfo(input).canonicalFilePath();
        // A path that does not exist has an empty canonical form. Were that kept, claimPath()
        // would take every output not made yet for an input, as its canonical path is empty too.
        if (!canonical.isEmpty())
            inputs_.insert(canonical);
    }
}

// Only the last suffix is dropped: a.b.jpg gives a.b.cutout.png. So photo.jpg and photo.png in one
// folder share an output name, which claimPath() settles in favour of the first.
QString Cutter::outputPath(const QString& input, const QString& suffix) const {
    const QFileInfo file(input);
    const QDir dir(options_.outputDir.isEmpty() ? file.path() : options_.outputDir);
    return dir.filePath(file.completeBaseName() + suffix);
}

// Takes a path for writing, or says why it may not be written.
std::optional<QString> Cutter::claimPath(const QString& path) {
    const QFileInfo file(path);
    // The same file may be named through a symlinked folder: names are compared once every
    // link in the folder is resolved. An output not made yet has a folder that may exist.
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    const QString absolute =
        folder.isEmpty() ? file.absoluteFilePath() : QDir(folder).filePath(file.fileName());
    // Tested ahead of --force, which therefore never lifts it. The canonical path follows links,
    // so an output name that is a link to an input is caught as well.
    if (inputs_.contains(file.canonicalFilePath()))
        return QStringLiteral("%1 is an input; it is not overwritten").arg(path);
    if (written_.contains(absolute))
        return QStringLiteral("%1 was already written by this run").arg(path);
    if (file.exists() && !options_.force)
        return QStringLiteral("%1 exists (use --force to overwrite it)").arg(path);
    // Recorded at the claim, not at the write, so that a later input with the same output name is
    // refused before either file exists.
    written_.insert(absolute);
    return std::nullopt;
}

// Why nothing can be written into `folder`, which need not exist yet; nullopt when it can.
std::optional<QString> Cutter::folderRefusal(const QString& folder) {
    // One probe per folder serves the whole batch. The stored value may itself be nullopt, meaning
    // "can be written", so a hit is told by the iterator and not by the value.
    const auto known = folders_.constFind(folder);
    if (known != folders_.constEnd())
        return *known;
    // The nearest part of it that exists is where the rest would be made.
    QString existing = QFileInfo(folder).absoluteFilePath();
    // With only /a there, /a/b/c goes up to /a/b and then /a. The second test ends the climb at a
    // path that is its own parent.
    while (!QFileInfo::exists(existing) && QFileInfo(existing).path() != existing)
        existing = QFileInfo(existing).path();
    std::optional<QString> refusal;
    if (!QFileInfo(existing).isDir()) {
        refusal = QStringLiteral("%1 is not a folder").arg(existing);
    } else {
        // Permissions do not tell for root or a read-only mount; a file made and gone does.
        QTemporaryFile probe(existing + QStringLiteral("/.parvel-cut-XXXXXX"));
        if (!probe.open())
            refusal = QStringLiteral("%1 can't be written into").arg(existing);
    }
    folders_.insert(folder, refusal);
    return refusal;
}

// What the steps hand on: load() sets the image or the error, read() the readings or at once the
// analysis, analyse() the rest. The later steps dereference the image on the strength of an empty
// error.
struct Cutter::Analysed {
    std::optional<QImage> image;
    SubjectAnalysis::Readings readings;
    std::shared_ptr<const SubjectAnalysis> analysis;
    Mask mask;
    std::optional<QImage> foreground; // of the mask; as in the app, the image when none
    QString error;
};

std::shared_ptr<Cutter::Analysed> Cutter::load(const QString& input,
                                               const QString& readFrom) const {
    auto analysed = std::make_shared<Analysed>();
    try {
        Compositor::Loaded loaded =
            Compositor::loadWithReason(readFrom.isEmpty() ? input : readFrom, options_.maxSide);
        analysed->image = std::move(loaded.image);
        if (!analysed->image)
            analysed->error = loadFailureText(loaded.failure);
        else
            segmenter_->prepareReading(*analysed->image);
    } catch (...) {
        analysed->error = ParvelError::describe(std::current_exception());
    }
    return analysed;
}

void Cutter::read(Analysed& analysed) const {
    if (!analysed.error.isEmpty())
        return;
    try {
        analysed.readings =
            SubjectAnalysis::readings(*analysed.image, segmenter_, {}, options_.readings);
        // A service without readings is analysed here, where its forwards are.
        if (analysed.readings.first.empty())
            analysed.analysis =
                SubjectAnalysis::analyze(*analysed.image, segmenter_, {}, options_.readings);
    } catch (...) {
        analysed.error = ParvelError::describe(std::current_exception());
    }
}

void Cutter::analyse(Analysed& analysed) const {
    if (!analysed.error.isEmpty())
        return;
    try {
        if (!analysed.analysis)
            analysed.analysis =
                SubjectAnalysis::ofReadings(*analysed.image, segmenter_, analysed.readings);
        analysed.readings = {};
        const std::set<qint64>& instances = analysed.analysis->instances();
        if (options_.subject && !instances.contains(*options_.subject)) {
            analysed.error = QStringLiteral("There is no subject %1 in this image; it has %2.")
                                 .arg(*options_.subject)
                                 .arg(instances.size());
            return;
        }
        analysed.mask = analysed.analysis->mask(options_.subject);
        // Without a background, only for the one feather this run composites with: to the
        // bit what the app's estimate gives. Over a colour a shorter reach may round a pixel
        // the other way, and the app's pixels are kept.
        const std::optional<QColor>& background = options_.background;
        const bool clear = !background || !background->isValid() || background->alpha() == 0;
        analysed.foreground = Compositor::estimateForeground(
            *analysed.image, analysed.mask, clear ? options_.feather : Compositor::kMaxFeather,
            nullptr, clear);
    } catch (...) {
        analysed.error = ParvelError::describe(std::current_exception());
    }
}

// An empty Claim counts as accepted, so a run that writes nothing still analyses each input. The
// folder is tested first because claimPath() marks a name as taken. The labels' name is claimed
// only when labels are asked for.
Cutter::Claim Cutter::claim(const QString& input) {
    if (!options_.writes())
        return {};
    Claim claim{outputPath(input, kCutoutSuffix), outputPath(input, kLabelsSuffix), {}};
    if (std::optional<QString> refused = folderRefusal(QFileInfo(claim.output).path()))
        claim.refused = *refused;
    else if (std::optional<QString> refused = claimPath(claim.output))
        claim.refused = *refused;
    else if (options_.labels)
        if (std::optional<QString> refusedLabels = claimPath(claim.labels))
            claim.refused = *refusedLabels;
    return claim;
}

Cutter::Outcome Cutter::finish(const QString& input, const Analysed& analysed,
                               const Claim& claim) const {
    // One input that fails in a way nobody foresaw still leaves the others to be written.
    try {
        return write(input, analysed, claim);
    } catch (...) {
        // What write() had gathered is lost with the exception, so this outcome starts anew with
        // the input and the error.
        Outcome outcome;
        outcome.info["input"] = input;
        outcome.error = ParvelError::describe(std::current_exception());
        outcome.info["error"] = outcome.error;
        return outcome;
    }
}

Cutter::Outcome Cutter::write(const QString& input, const Analysed& analysed,
                              const Claim& claim) const {
    Outcome outcome;
    outcome.info["input"] = input;
    const auto fail = [&](const QString& message) {
        outcome.error = message;
        outcome.info["error"] = message;
        return outcome;
    };

    const QString& output = claim.output;
    const QString& labelsOutput = claim.labels;
    if (!claim.refused.isEmpty())
        return fail(claim.refused);
    const std::optional<QImage>& image = analysed.image;
    if (image) {
        outcome.info["width"] = image->width();
        outcome.info["height"] = image->height();
    }
    if (!analysed.error.isEmpty())
        return fail(analysed.error);

    // Before anything is written into it, the labels included.
    if (options_.writes() && !options_.outputDir.isEmpty())
        QDir().mkpath(options_.outputDir);
    const SubjectAnalysis& analysis = *analysed.analysis;
    if (analysis.agreement())
        outcome.info["agreement"] = std::round(*analysis.agreement() * 1e4) / 1e4;
    const bool writesLabels = options_.labels && options_.writes();
    // At the image's size the labels are millions of pixels: made only for who reads them.
    if (analysis.labels() && (options_.info || writesLabels)) {
        const cv::Mat labels = labelsAtImageSize(*analysis.labels(), image->size());
        outcome.info["subjects"] = subjectsInfo(labels, analysis.instances());
        if (writesLabels) {
            const std::optional<QByteArray> png = Png::encode(labelsImage(labels));
            if (!png)
                return fail(QStringLiteral("Couldn't encode the label map."));
            if (std::optional<QString> error = Png::write(labelsOutput, *png))
                return fail(QStringLiteral("%1: %2").arg(labelsOutput, *error));
            outcome.info["labels"] = labelsOutput;
        }
    }

    if (!options_.writes())
        return outcome;
    const std::optional<QImage> result = Compositor::composite(
        analysed.foreground.value_or(*image), analysed.mask, options_.feather, options_.background);
    const std::optional<QByteArray> png = result ? Png::encode(*result) : std::nullopt;
    if (!png)
        return fail(QStringLiteral("Couldn't compose the cutout."));
    if (std::optional<QString> error = Png::write(output, *png))
        return fail(QStringLiteral("%1: %2").arg(output, *error));
    outcome.info["output"] = output;
    return outcome;
}
