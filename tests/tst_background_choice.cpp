/*
 * Checks that a background choice is identified by its raw string. The cases and their strings are
 * compared in order, strings are looked up from a table of good and bad spellings, and equality
 * and hashing are held to the strings, in both the Qt and the standard set.
 */
#include "BackgroundChoice.h"
#include "TestMain.h"

#include <QSet>
#include <QTest>
#include <unordered_set>

class BackgroundChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void casesInOrderWithRawValues() {
        const QList<BackgroundChoice> all = BackgroundChoice::allCases();
        // A failed QCOMPARE returns from the test, so the loop below never indexes past the four
        // expected entries.
        QCOMPARE(all.size(), 4);
        const QStringList raw{"Clear", "White", "Black", "Custom"};
        const QList<BackgroundChoice::Case> cases{BackgroundChoice::transparent,
                                                  BackgroundChoice::white, BackgroundChoice::black,
                                                  BackgroundChoice::custom};
        for (int i = 0; i < all.size(); ++i) {
            QCOMPARE(all[i].value(), cases[i]);
            QCOMPARE(all[i].rawValue(), raw[i]);
            QCOMPARE(all[i].id(), raw[i]);
        }
    }

    void fromRaw_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("expected"); // -1: none
        QTest::newRow("Clear") << "Clear" << int(BackgroundChoice::transparent);
        QTest::newRow("White") << "White" << int(BackgroundChoice::white);
        QTest::newRow("Black") << "Black" << int(BackgroundChoice::black);
        QTest::newRow("Custom") << "Custom" << int(BackgroundChoice::custom);
        QTest::newRow("lower case") << "clear" << -1;
        QTest::newRow("upper case") << "WHITE" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("padded") << " Black" << -1;
        // The case called transparent has the raw value Clear, so its name in the code finds
        // nothing.
        QTest::newRow("case name") << "transparent" << -1;
    }
    void fromRaw() {
        QFETCH(QString, raw);
        QFETCH(int, expected);
        const std::optional<BackgroundChoice> choice = BackgroundChoice::fromRaw(raw);
        // Only -1 stands for no choice, so this relies on each case converting to zero or more.
        QCOMPARE(choice.has_value(), expected >= 0);
        if (choice) {
            QCOMPARE(int(choice->value()), expected);
            QCOMPARE(choice->rawValue(), raw);
        }
    }

    void equalityAndHashingFollowTheRawValue() {
        const QList<BackgroundChoice> all = BackgroundChoice::allCases();
        for (BackgroundChoice a : all) {
            for (BackgroundChoice b : all)
                QCOMPARE(a == b, a.rawValue() == b.rawValue());
            // The seed has to be the same on both sides for the two hashes to be comparable.
            QCOMPARE(qHash(a, 7), qHash(a.rawValue(), 7));
        }
        QSet<BackgroundChoice> set(all.begin(), all.end());
        // White is already among the four, so the size stays 4 only if the insert finds the equal
        // entry.
        set.insert(BackgroundChoice::white);
        QCOMPARE(set.size(), 4);
        std::unordered_set<BackgroundChoice> stdSet(all.begin(), all.end());
        QCOMPARE(stdSet.size(), size_t(4));
        QVERIFY(stdSet.contains(BackgroundChoice::fromRaw("Black").value()));
    }
};

PARVEL_TEST_GUILESS_MAIN(BackgroundChoiceTest)
#include "tst_background_choice.moc"
