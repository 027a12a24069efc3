// The ledger of settled readings: runs that come in order, out of order, overlapping, and the
// marks they leave for the database.
#include <QtTest>

#include "ledger.h"

class GatewayLedgerTest : public QObject {
  Q_OBJECT

 private slots:
  void runsInOrderAdvanceThePublishedSeq() {
    Ledger l;
    l.restart(10);
    l.settle(11, 12, 1);
    l.settle(13, 13, 1);
    QCOMPARE(l.publishedSeq(), uint64_t{13});
    QVERIFY(l.ahead().empty());
    // Adjacent runs of one value make one mark.
    QCOMPARE(l.marks().size(), std::size_t{1});
    QCOMPARE(l.marks().front().first, uint64_t{11});
    QCOMPARE(l.marks().front().last, uint64_t{13});
  }

  void runsAheadWaitUntilTheGapCloses() {
    Ledger l;
    l.settle(5, 6, 1);
    l.settle(9, 9, 1);
    l.settle(8, 8, 1);
    QCOMPARE(l.publishedSeq(), uint64_t{0});
    QCOMPARE(l.ahead().size(), std::size_t{2});  // 5..6 and 8..9
    QCOMPARE(l.ahead().at(8), uint64_t{9});
    l.settle(1, 4, 1);
    QCOMPARE(l.publishedSeq(), uint64_t{6});
    l.settle(7, 7, 1);
    QCOMPARE(l.publishedSeq(), uint64_t{9});
    QVERIFY(l.ahead().empty());
  }

  void overlappingAndOldRunsChangeNothingTwice() {
    Ledger l;
    l.restart(20);
    l.settleRun(3, 15);  // all of it settled already
    QCOMPARE(l.publishedSeq(), uint64_t{20});
    QVERIFY(l.ahead().empty());
    l.settleRun(25, 30);
    l.settleRun(28, 35);
    l.settleRun(23, 26);
    QCOMPARE(l.ahead().size(), std::size_t{1});
    QCOMPARE(l.ahead().begin()->first, uint64_t{23});
    QCOMPARE(l.ahead().begin()->second, uint64_t{35});
    l.settleRun(18, 22);
    QCOMPARE(l.publishedSeq(), uint64_t{35});
    QVERIFY(l.marks().empty());  // settleRun leaves no mark
  }

  void marksKeepTheirValueAndOrder() {
    Ledger l;
    l.settle(1, 2, 1);
    l.settle(3, 3, -1);  // refused by the client library
    l.settle(4, 5, -1);
    l.settle(7, 7, -1);  // not adjacent
    QCOMPARE(l.marks().size(), std::size_t{3});
    QCOMPARE(l.marks()[1].first, uint64_t{3});
    QCOMPARE(l.marks()[1].last, uint64_t{5});
    QCOMPARE(l.marks()[1].published, -1);
    QCOMPARE(l.marks()[2].first, uint64_t{7});
    QCOMPARE(l.publishedSeq(), uint64_t{5});
    l.clearMarks();
    QVERIFY(l.marks().empty());
    QCOMPARE(l.publishedSeq(), uint64_t{5});
  }

  void restartForgetsRunsAhead() {
    Ledger l;
    l.settleRun(10, 12);
    l.restart(4);
    QVERIFY(l.ahead().empty());
    QCOMPARE(l.publishedSeq(), uint64_t{4});
  }
};

QTEST_APPLESS_MAIN(GatewayLedgerTest)
#include "test_gatewayLedger.moc"
