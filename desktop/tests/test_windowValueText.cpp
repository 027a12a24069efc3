// The text a result field shows for a decoded value.
#include <QtTest>
#include <limits>

#include "valueText.h"

class ValueTextTest : public QObject {
  Q_OBJECT

 private slots:
  void text_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    const struct {
      double value;
      const char* text;
    } table[] = {
        // Typical readings, as decoded (3 decimals, active power 2).
        {230.0, "230.0"},
        {75.352, "75.352"},
        {0.062, "0.062"},
        {50.03, "50.03"},
        {5.0, "5.0"},
        {-1150.0, "-1150.0"},
        {1167.262, "1167.262"},
        {0.12, "0.12"},
        {0.38, "0.38"},
        {0.999, "0.999"},
        {-200.0, "-200.0"},
        // Zero of both signs.
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        // The lower end of fixed notation.
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {-0.0001, "-0.0001"},
        {0.00009, "9e-05"},
        {1.5e-7, "1.5e-07"},
        {5e-324, "5e-324"},
        // The upper end: 1e16 and beyond in exponent notation.
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1234567890123.125, "1234567890123.125"},
        {1e16, "1e+16"},
        {-18014398509481984.0, "-1.8014398509481984e+16"},
        {18014398509481983.0 + 1.0, "1.8014398509481984e+16"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& row : table) QTest::newRow(row.text) << row.value << QString::fromLatin1(row.text);
  }

  void text() {
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(valueText(value)), text);
  }
};

QTEST_APPLESS_MAIN(ValueTextTest)
#include "test_windowValueText.moc"
