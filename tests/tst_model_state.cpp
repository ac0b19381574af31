/*
 * Checks what a ParvelModel without an image shows to the outside: its defaults, the colour that
 * follows from the background choice, and the signals that assignments raise. Properties are
 * reached by name through Qt's meta-object system as well as through the typed accessors, so their
 * names, types and notify signals are all held fixed. Each row creates its own model, and nothing
 * carries over to the next. Spies have to be attached before the assignments they count, as they
 * record just what is emitted from then on.
 */
#include "ParvelModel.h"
#include "TestMain.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(std::optional<QImage>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// One spy per change signal of the model, by property name.
struct AllSignals {
    // Starts at propertyOffset(), which leaves out the properties inherited from QObject and takes
    // in those ParvelModel declares. A property added to the model later is watched without a
    // change here.
    explicit AllSignals(ParvelModel& model) {
        const QMetaObject* meta = model.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            spies.emplace(property.name(),
                          std::make_unique<QSignalSpy>(&model, property.notifySignal()));
        }
    }
    // Lists just the properties that announced something. Comparing the whole map therefore checks
    // two things at once: how often the expected signal came, and that the others kept quiet.
    QMap<QString, int> counts() const {
        QMap<QString, int> result;
        for (const auto& [name, spy] : spies)
            if (spy->count() > 0)
                result.insert(name, spy->count());
        return result;
    }
    // A std::map because the spies are held by unique_ptr, which cannot be copied into a QMap.
    std::map<QString, std::unique_ptr<QSignalSpy>> spies;
};

} // namespace

class ModelStateTest : public QObject {
    Q_OBJECT
private slots:
    void freshModelDefaults_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("original") << "original" << QVariant::fromValue(std::optional<QImage>());
        QTest::newRow("result") << "result" << QVariant::fromValue(std::optional<QImage>());
        QTest::newRow("showOriginal") << "showOriginal" << QVariant(false);
        QTest::newRow("isProcessing") << "isProcessing" << QVariant(false);
        QTest::newRow("errorMessage")
            << "errorMessage" << QVariant::fromValue(std::optional<QString>());
        QTest::newRow("statusMessage")
            << "statusMessage" << QVariant::fromValue(std::optional<QString>());
        QTest::newRow("selectedInstance")
            << "selectedInstance" << QVariant::fromValue(std::optional<qint64>());
        QTest::newRow("canSelect") << "canSelect" << QVariant(false);
        QTest::newRow("feather") << "feather" << QVariant(0.0);
        QTest::newRow("background")
            << "background" << QVariant::fromValue(BackgroundChoice(BackgroundChoice::transparent));
        QTest::newRow("customColor") << "customColor" << QVariant(QColor(52, 199, 89));
    }
    void freshModelDefaults() {
        QFETCH(QString, property);
        QFETCH(QVariant, expected);
        ParvelModel model;
        const QVariant actual = model.property(property.toLatin1());
        // An empty optional inside a QVariant is still a valid variant, so this fails for a
        // misspelt or missing property and not for one without a value.
        QVERIFY2(actual.isValid(), "no such property");
        // The types are compared first because QVariant may convert between numeric types when
        // comparing: an int 0 would pass for a double 0.0.
        QCOMPARE(actual.metaType(), expected.metaType());
        QCOMPARE(actual, expected);
    }

    void freshModelPlainFieldsAndDerived() {
        ParvelModel model;
        QVERIFY(!model.analysis());
        QVERIFY(!model.baseMask());
        QCOMPARE(model.job(), 0);
        QVERIFY(model.usesTransparency());
        QVERIFY(!model.backgroundColor());
        QCOMPARE(ParvelModel::kStandardGreen, QColor(52, 199, 89));
    }

    void backgroundColorFollowsTheChoice_data() {
        QTest::addColumn<BackgroundChoice>("choice");
        QTest::addColumn<bool>("transparent");
        QTest::addColumn<QColor>("color");
        QTest::newRow("Clear") << BackgroundChoice(BackgroundChoice::transparent) << true
                               << QColor();
        QTest::newRow("White") << BackgroundChoice(BackgroundChoice::white) << false
                               << QColor(Qt::white);
        QTest::newRow("Black") << BackgroundChoice(BackgroundChoice::black) << false
                               << QColor(Qt::black);
        QTest::newRow("Custom") << BackgroundChoice(BackgroundChoice::custom) << false
                                << QColor(10, 20, 30, 128);
    }
    void backgroundColorFollowsTheChoice() {
        QFETCH(BackgroundChoice, choice);
        QFETCH(bool, transparent);
        QFETCH(QColor, color);
        ParvelModel model;
        // Set in each row, so the rows for Clear, White and Black also show that a custom colour
        // has no influence until it is chosen. Its alpha of 128 must survive too, since rgba()
        // below includes it.
        model.setCustomColor(QColor(10, 20, 30, 128));
        model.setBackground(choice);
        QCOMPARE(model.usesTransparency(), transparent);
        QCOMPARE(model.backgroundColor().has_value(), !transparent);
        if (!transparent)
            QCOMPARE(model.backgroundColor()->rgba(), color.rgba());
        // Going back to transparent takes the colour away again, whatever was chosen before.
        model.setBackground(BackgroundChoice::transparent);
        QVERIFY(!model.backgroundColor());
    }

    // Two-way bound properties announce every assignment, also of the value already held,
    // and with no image nothing but the property itself changes.
    void everyAssignmentNotifiesAndStartsNoWork_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("showOriginal") << "showOriginal" << QVariant(false);
        QTest::newRow("feather") << "feather" << QVariant(0.0);
        QTest::newRow("feather changed") << "feather" << QVariant(12.5);
        QTest::newRow("background")
            << "background" << QVariant::fromValue(BackgroundChoice(BackgroundChoice::transparent));
        QTest::newRow("background changed")
            << "background" << QVariant::fromValue(BackgroundChoice(BackgroundChoice::custom));
        QTest::newRow("customColor") << "customColor" << QVariant(QColor(52, 199, 89));
    }
    void everyAssignmentNotifiesAndStartsNoWork() {
        QFETCH(QString, property);
        QFETCH(QVariant, value);
        ParvelModel model;
        AllSignals signals_(model);
        // The same value twice. In "feather changed" the first call moves 0 to 12.5 and the second
        // repeats 12.5, and both must be announced. setProperty() returns false for a name the
        // class doesn't declare or a value it can't convert.
        QVERIFY(model.setProperty(property.toLatin1(), value));
        QVERIFY(model.setProperty(property.toLatin1(), value));
        QCOMPARE(signals_.counts(), (QMap<QString, int>{{property, 2}}));
        QCOMPARE(model.property(property.toLatin1()), value);
        QVERIFY(model.isIdle());
        QVERIFY(!model.result());
    }
};

PARVEL_TEST_MAIN(ModelStateTest)
#include "tst_model_state.moc"
