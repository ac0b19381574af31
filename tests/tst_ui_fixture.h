#pragma once

// The panel's views on a model whose services a test drives: a scripted segmenter (exact on
// synthetic black-on-white pictures, and able to hold its calls so that the busy state can be
// looked at), scripted dialogs and screenshot tool, and a clock that moves only when told.
// Everything else is real: widgets, compositor, clipboard.
#include "ContentView.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"

#include <QImage>
#include <QTest>
#include <memory>

struct UiFixture {
    // With `tool`, the model takes screenshots with it instead of `screenshots`.
    explicit UiFixture(std::shared_ptr<ScreenshotTool> tool = nullptr)
        : segmenter(std::make_shared<ScriptedSegmenter>())
        , dialogs(std::make_shared<ScriptedDialogs>())
        , screenshots(std::make_shared<ScriptedScreenshotTool>())
        , model(std::make_unique<ParvelModel>(ParvelModel::Services{
              segmenter, dialogs, tool ? std::move(tool) : screenshots, clock.scheduler()}))
        , view(std::make_unique<ContentView>(*model)) {
        view->show();
    }
    ~UiFixture() {
        segmenter->hold(ScriptedSegmenter::segmentation, false);
        segmenter->hold(ScriptedSegmenter::mask, false);
        TestSupport::waitUntilIdle(*model);
        view.reset();
    }
    UiFixture(const UiFixture&) = delete;
    UiFixture& operator=(const UiFixture&) = delete;

    // Starts the picture and waits until its result (or error) is applied.
    bool process(const QImage& image) {
        model->start(image);
        const bool done = TestSupport::waitUntilIdle(*model);
        QCoreApplication::processEvents();
        return done;
    }
    // Starts the picture and leaves it in the busy state.
    void startHeld(const QImage& image) {
        segmenter->hold(ScriptedSegmenter::segmentation, true);
        model->start(image);
    }

    std::shared_ptr<ScriptedSegmenter> segmenter;
    std::shared_ptr<ScriptedDialogs> dialogs;
    std::shared_ptr<ScriptedScreenshotTool> screenshots;
    ManualClock clock;
    std::unique_ptr<ParvelModel> model;
    std::unique_ptr<ContentView> view;
};
