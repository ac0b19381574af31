#pragma once

#include "CutOptions.h"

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

    // The slow half: load, bound, analyse, mask. Safe to run on another thread while the
    // previous input is finished. The file is read from `readFrom` where that is given.
    struct Analysed;
    std::shared_ptr<Analysed> analyse(const QString& input, const QString& readFrom = {}) const;
    // The outputs of one input. Claimed one input after another, in order, so that a name two
    // inputs would share goes to the first.
    struct Claim {
        QString output, labels;
        QString refused; // why the outputs may not be written; empty when they may
    };
    Claim claim(const QString& input);
    // The rest: composite, encode, write. Safe to run for several inputs at once.
    Outcome finish(const QString& input, const Analysed& analysed, const Claim& claim) const;

    // Where the cutout of `input` goes.
    QString outputPath(const QString& input, const QString& suffix) const;

private:
    std::optional<QString> claimPath(const QString& path);
    Outcome write(const QString& input, const Analysed& analysed, const Claim& claim) const;

    CutOptions options_;
    std::shared_ptr<Segmenter> segmenter_;
    QSet<QString> inputs_;  // canonical paths, never written
    QSet<QString> written_; // outputs of this run, never written twice
};
