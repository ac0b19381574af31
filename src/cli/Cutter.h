#pragma once

#include "CutOptions.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <memory>

class Segmenter;

// Cuts out one input after another, with the app's own steps: load and bound, analyse,
// mask, composite, encode.
class Cutter final {
public:
    Cutter(CutOptions options, std::shared_ptr<Segmenter> segmenter);

    struct Outcome {
        QString error;    // empty on success: the message for the user
        QJsonObject info; // what --info prints
    };

    // An input on its way, in steps that may each run on another thread: load() reads and
    // bounds the image (from `readFrom` where that is given), read() runs the model on it, and
    // analyse() splits, refines and masks. A step after a failure does nothing.
    struct Analysed;
    std::shared_ptr<Analysed> load(const QString& input, const QString& readFrom = {}) const;
    void read(Analysed& analysed) const;
    void analyse(Analysed& analysed) const;
    // The outputs of one input. Claimed one input after another, in order, so that a name two
    // inputs would share goes to the first; all of them before the first analysis, so that a
    // refusal comes at once. None when the options write nothing.
    struct Claim {
        QString output, labels;
        QString refused; // why the outputs may not be written; empty when they may
    };
    Claim claim(const QString& input);
    // The rest, once analysed: composite, encode, write. Safe to run for several inputs at once.
    Outcome finish(const QString& input, const Analysed& analysed, const Claim& claim) const;

    // Where the cutout of `input` goes.
    QString outputPath(const QString& input, const QString& suffix) const;

private:
    std::optional<QString> claimPath(const QString& path);
    std::optional<QString> folderRefusal(const QString& folder);
    Outcome write(const QString& input, const Analysed& analysed, const Claim& claim) const;

    CutOptions options_;
    std::shared_ptr<Segmenter> segmenter_;
    QSet<QString> inputs_;                           // canonical paths, never written
    QSet<QString> written_;                          // outputs of this run, never written twice
    QHash<QString, std::optional<QString>> folders_; // folderRefusal()'s answers
};
