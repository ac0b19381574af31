// Renders the panel in its main states to PNG files: parvel-screenshots OUTPUT_DIR.
// Offscreen, with the real widgets, compositor and segmentation model; only the "processing"
// picture holds its segmentation back, so that the busy state can be caught.
#include "ContentView.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "Segmenter.h"
#include "TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTextStream>
#include <QUrl>
#include <cstdio>

namespace {

struct Scene {
    explicit Scene(std::shared_ptr<Segmenter> segmenter)
        : model(ParvelModel::Services{std::move(segmenter),
                                      std::make_shared<ScriptedDialogs>(),
                                      std::make_shared<ScriptedScreenshotTool>(),
                                      {}})
        , view(model) {
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.show();
    }
    ParvelModel model;
    ContentView view;
};

bool settle(Scene& scene) {
    const bool done = TestSupport::waitUntilIdle(scene.model, 120000);
    QCoreApplication::processEvents();
    return done;
}

bool save(Scene& scene, const QString& directory, const QString& name) {
    scene.view.adjustSize();
    QCoreApplication::processEvents();
    const QString path = QDir(directory).filePath(name + QStringLiteral(".png"));
    const bool saved = scene.view.grab().save(path, "PNG");
    std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    return saved;
}

QImage photo(const QString& name) {
    QImage image(TestSupport::fixture(name));
    if (image.isNull())
        std::fprintf(stderr, "missing fixture %s\n", qPrintable(name));
    return image;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: parvel-screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    bool ok = true;

    {
        Scene empty(nullptr);
        ok &= save(empty, out, QStringLiteral("drop-zone"));
        QMimeData file;
        file.setUrls({QUrl::fromLocalFile(TestSupport::fixture(QStringLiteral("coffee.jpg")))});
        QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &file, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(&empty.view, &enter);
        ok &= save(empty, out, QStringLiteral("drop-zone-targeted"));
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&empty.view, &leave);
    }
    {
        Scene error(nullptr);
        QGuiApplication::clipboard()->setText(QStringLiteral("just some text"));
        error.model.paste();
        ok &= save(error, out, QStringLiteral("error"));
    }
    {
        // Held back, so the picture shows the state while the background is being removed.
        auto held = std::make_shared<ScriptedSegmenter>();
        held->hold(ScriptedSegmenter::segmentation, true);
        Scene busy(held);
        busy.model.start(
            photo(QStringLiteral("coffee.jpg")).convertToFormat(QImage::Format_RGBA8888));
        ok &= save(busy, out, QStringLiteral("processing"));
        held->hold(ScriptedSegmenter::segmentation, false);
        settle(busy);
    }
    return ok ? 0 : 1;
}
