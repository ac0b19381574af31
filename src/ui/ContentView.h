#pragma once

#include <QWidget>

class ParvelModel;

// The panel's root view.
// Placeholder until the drop zone and editor land: shows the app's name and a Quit button.
class ContentView final : public QWidget {
    Q_OBJECT
public:
    explicit ContentView(ParvelModel& model, QWidget* parent = nullptr);

    ParvelModel& model() const { return model_; }

private:
    ParvelModel& model_;
};
