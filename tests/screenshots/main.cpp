// Renders the panel in its main states to PNG files: parvel-screenshots OUTPUT_DIR.
// Offscreen, with the real widgets, compositor and segmentation model; only the "processing"
// picture holds its segmentation back (a scripted segmenter that never answers), so that the
// busy state can be caught.
#include "ContentView.h"
#include "EditorView.h"
#include "ParvelModel.h"
#include "PreviewView.h"
#include "ScriptedServices.h"
#include "TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <cstdio>

namespace {

const QString kCoffee = QStringLiteral("coffee.jpg");
const QString kRocket = QStringLiteral("rocket.jpg"); // a rocket between two towers

struct Scene {
    // No segmenter given: the model's own, the real one.
    explicit Scene(std::shared_ptr<Segmenter> segmenter = nullptr)
        : model(ParvelModel::Services{std::move(segmenter),
                                      std::make_shared<ScriptedDialogs>(),
                                      std::make_shared<ScriptedScreenshotTool>(),
                                      {}})
        , view(model) {
        // Lets show() lay the widgets out and mark them visible without putting a window on the
        // screen.
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.show();
    }
    // Brings the photograph in as a drop would, and waits for its result.
    bool open(const QString& name) {
        model.openFile(TestSupport::fixture(name));
        // False when the wait runs out, and also when the model comes to rest without a result.
        return TestSupport::waitUntilIdle(model, 120000) && model.result();
    }
    // Declared before the view, which is constructed from it: members are built in this order and
    // destroyed in reverse, so the model outlives the view.
    ParvelModel model;
    ContentView view;
};

class Shots {
public:
    explicit Shots(QString directory)
        : directory_(std::move(directory)) {}

    void take(Scene& scene, const QString& name) {
        // The scene may have changed since the last picture, so the panel is fitted to its present
        // content and pending events are handled before it is grabbed.
        scene.view.adjustSize();
        QCoreApplication::processEvents();
        const QString path = QDir(directory_).filePath(name + QStringLiteral(".png"));
        const bool saved = scene.view.grab().save(path, "PNG");
        std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
        // One failure sticks, but the run goes on, so the remaining pictures are still attempted.
        ok_ &= saved;
    }
    void expect(bool condition, const char* what) {
        if (!condition)
            std::fprintf(stderr, "not as expected: %s\n", what);
        ok_ &= condition;
    }
    bool ok() const { return ok_; }

private:
    QString directory_;
    bool ok_ = true;
};

void dropZone(Shots& shots) {
    Scene scene;
    shots.take(scene, QStringLiteral("drop-zone"));
    // The drag events carry only a pointer to this data, so it has to outlive them. They are sent
    // straight to the view, with no real drag behind them.
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(TestSupport::fixture(kCoffee))});
    QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &file, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&scene.view, &enter);
    shots.expect(scene.view.targeted(), "the drag is over the panel");
    shots.take(scene, QStringLiteral("drop-zone-targeted"));
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&scene.view, &leave);
}

void error(Shots& shots) {
    Scene scene;
    // Text in place of an image gives paste() something it has to refuse.
    QGuiApplication::clipboard()->setText(QStringLiteral("just some words"));
    scene.model.paste();
    shots.expect(scene.model.errorMessage().has_value(), "an error to show");
    shots.take(scene, QStringLiteral("error"));
}

void processing(Shots& shots) {
    auto held = std::make_shared<ScriptedSegmenter>();
    // Held before the file is opened; otherwise the segmentation could finish before the picture
    // is taken.
    held->hold(ScriptedSegmenter::segmentation, true);
    Scene scene(held);
    scene.model.openFile(TestSupport::fixture(kCoffee));
    shots.expect(scene.model.isProcessing(), "busy");
    shots.take(scene, QStringLiteral("processing"));
    // Released and waited for while the scene still exists, so the pending work ends before its
    // model is destroyed.
    held->hold(ScriptedSegmenter::segmentation, false);
    TestSupport::waitUntilIdle(scene.model);
}

void results(Shots& shots) {
    Scene scene;
    shots.expect(scene.open(kCoffee), "a result for the coffee");
    shots.take(scene, QStringLiteral("result-clear"));
    scene.model.setBackground(BackgroundChoice::custom);
    scene.model.setCustomColor(QColor(74, 144, 226));
    shots.take(scene, QStringLiteral("result-custom"));
    scene.model.setBackground(BackgroundChoice::white);
    // The three pictures share one scene and settings carry over, so the feather is set last to
    // keep it out of the earlier two.
    scene.model.setFeather(6);
    scene.model.copyPNG(); // the status text shows beside the export buttons
    shots.take(scene, QStringLiteral("result-white"));
}

void selectedSubject(Shots& shots) {
    Scene scene;
    shots.expect(scene.open(kRocket), "a result for the rocket");
    shots.expect(scene.model.canSelect(), "several subjects");
    // A click on the rocket itself, in the middle of its body.
    PreviewView& preview = scene.view.editor().preview();
    const QRectF area = preview.imageArea();
    // Fractions of the image area keep the point on the rocket whatever size the preview gets. An
    // area 300 wide and 200 high at (10, 20) gives (160, 144).
    const QPointF rocket(area.left() + area.width() * 0.5, area.top() + area.height() * 0.62);
    QTest::mouseClick(&preview, Qt::LeftButton, {}, rocket.toPoint());
    // The click may start more work; the check and the picture need the settled state.
    TestSupport::waitUntilIdle(scene.model);
    shots.expect(scene.model.selectedInstance().has_value(), "a subject kept");
    shots.take(scene, QStringLiteral("selected-subject"));
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform plugin when constructed. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: parvel-screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The outcome is not checked here: if the folder can't be made, each save fails and the exit
    // code becomes 1. Wrong usage gives 2.
    QDir().mkpath(out);
    Shots shots(out);
    dropZone(shots);
    error(shots);
    processing(shots);
    results(shots);
    selectedSubject(shots);
    return shots.ok() ? 0 : 1;
}
