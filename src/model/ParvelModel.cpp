#include "ParvelModel.h"

#include "Compositor.h"

const QColor ParvelModel::kStandardGreen = QColor::fromRgb(52, 199, 89);

ParvelModel::ParvelModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services)) {}

ParvelModel::~ParvelModel() = default;

// Every assignment is announced, equal values included: the views re-read on each signal.
void ParvelModel::setOriginal(std::optional<QImage> value) {
    original_ = std::move(value);
    emit originalChanged();
}

void ParvelModel::setResult(std::optional<QImage> value) {
    result_ = std::move(value);
    emit resultChanged();
}

void ParvelModel::setShowOriginal(bool value) {
    showOriginal_ = value;
    emit showOriginalChanged();
}

void ParvelModel::setIsProcessing(bool value) {
    isProcessing_ = value;
    emit isProcessingChanged();
}

void ParvelModel::setErrorMessage(std::optional<QString> value) {
    errorMessage_ = std::move(value);
    emit errorMessageChanged();
}

void ParvelModel::setStatusMessage(std::optional<QString> value) {
    statusMessage_ = std::move(value);
    emit statusMessageChanged();
}

void ParvelModel::setSelectedInstance(std::optional<qint64> value) {
    selectedInstance_ = value;
    emit selectedInstanceChanged();
}

void ParvelModel::setCanSelect(bool value) {
    canSelect_ = value;
    emit canSelectChanged();
}

// The user's choices re-composite once the new value is stored and announced.
void ParvelModel::setFeather(double value) {
    feather_ = value;
    emit featherChanged();
    recomposite();
}

void ParvelModel::setBackground(BackgroundChoice value) {
    background_ = value;
    emit backgroundChanged();
    recomposite();
}

void ParvelModel::setCustomColor(const QColor& value) {
    customColor_ = value;
    emit customColorChanged();
    recomposite();
}

std::optional<QColor> ParvelModel::backgroundColor() const {
    switch (background_.value()) {
    case BackgroundChoice::transparent:
        return std::nullopt;
    case BackgroundChoice::white:
        return QColor(Qt::white);
    case BackgroundChoice::black:
        return QColor(Qt::black);
    case BackgroundChoice::custom:
        return customColor_;
    }
    return std::nullopt;
}

void ParvelModel::recomposite() {
    if (!original_ || !baseMask_)
        return;
    setResult(Compositor::composite(*original_, *baseMask_, feather_, backgroundColor()));
}
