#pragma once

#include <QPushButton>

// A push button whose bezel is filled with the accent colour: the one action its row leads
// to. Its symbol and title are drawn in the highlighted-text colour.
class ProminentButton final : public QPushButton {
    Q_OBJECT
public:
    ProminentButton(const QString& title, const QString& symbol, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
