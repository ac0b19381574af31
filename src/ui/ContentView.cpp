#include "ContentView.h"

#include "ParvelModel.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ContentView::ContentView(ParvelModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model) {
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    auto* title = new QLabel(QStringLiteral("Parvel"), this);
    title->setMinimumHeight(300);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* quit = new QPushButton(QStringLiteral("Quit"), this);
    connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);
    layout->addWidget(quit, 0, Qt::AlignRight);
}
