// The measurement workbook written to disk and read back with openpyxl.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <ctime>

#include "rowJournal.h"
#include "sqliteDb.h"
#include "stdoutCapture.h"
#include "xlsxReadBack.h"
#include "workbook.h"
#include "workbookFile.h"

namespace {

using Row = std::array<double, 7>;

// 2025-03-07 14:05:30 UTC; the tests run with TZ=UTC.
constexpr std::time_t kMarch7 = 1741356330;

meterData reading(const Row& v) {
  meterData d;
  d.Vrms = v[0];
  d.Irms = v[1];
  d.Freq = v[2];
  d.Pactive = v[3];
  d.Preactive = v[4];
  d.Papparent = v[5];
  d.Pfactor = v[6];
  d.Counter = 99;  // never logged
  return d;
}

Row sample(int i) {
  return {230.0 + i, 5.0, 50.0, -1150.0 - i, -200.0, 1167.262, 0.985};
}

meterData readingAt(const Row& v, int64_t utcMs) {
  meterData d = reading(v);
  d.receivedAtMs = utcMs;
  return d;
}

// Rows committed to the journals in dir, read through a connection of their own.
std::size_t rowsOnDisk(const QString& dir) {
  std::size_t n = 0;
  for (const std::string& path : RowJournal::findIn(dir.toStdString())) {
    sqlite::Database db(path, {.readOnly = true});
    sqlite::Statement count = db.prepare("SELECT count(*) FROM reading");
    if (count.step()) n += static_cast<std::size_t>(count.int64(0));
  }
  return n;
}

QStringList workbooksIn(const QString& dir) { return QDir(dir).entryList({"*.xlsx"}, QDir::Files, QDir::Name); }

// Runs body in a child process that ends with _exit, as a killed program ends: nothing is
// saved, closed or unlocked by the program itself.
template <class Body>
bool diesAfter(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Workbook::Options at(const QString& dir, std::time_t when = kMarch7) {
  Workbook::Options o;
  o.directory = dir.toStdString();
  o.clock = [when] { return when; };
  return o;
}

}  // namespace

class WorkbookTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    qputenv("TZ", "UTC");
    tzset();
  }

  void name_and_headers_of_a_new_workbook() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    wb.excel_Init();
    QCOMPARE(QString::fromStdString(wb.sheetTitle()), QStringLiteral("2025-03-07-14-05-meterData"));
    QCOMPARE(wb.lineCount(), std::size_t{2});
  }

  void three_rows_give_rows_one_to_four() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    wb.excel_Init();
    StdoutCapture out;
    for (int i = 0; i < 3; ++i) QVERIFY(!wb.Excel_MeterDataHandle(reading(sample(i))).attempted);
    QCOMPARE(out.finish(), QStringLiteral("3\n4\n5\n"));
    const SaveOutcome saved = wb.save();
    QVERIFY(saved.attempted && saved.ok);
    const QString file = dir.filePath("2025-03-07-14-05-meterData.xlsx");
    QCOMPARE(QString::fromStdString(saved.files.back().path), file);
    QCOMPARE(filesIn(dir.path()), QStringList{"2025-03-07-14-05-meterData.xlsx"});
    QCOMPARE(xlsxMismatch(readXlsx(file), {sample(0), sample(1), sample(2)}), QString());
    // Saved once: a second end of the connection writes nothing more.
    QVERIFY(!wb.save().attempted);
    QCOMPARE(filesIn(dir.path()).size(), 1);
  }

  void decoded_extremes_read_back_as_numbers() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    const Row extremes = {0.0, 262143.99, 655.35, -0.0, 18014398509481.98, -1e-3, 429496.729};
    QVERIFY(wb.Excel_MeterDataHandle(reading(extremes)).ok);
    QVERIFY(wb.save().ok);
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData.xlsx")), {extremes}), QString());
  }

  void first_reading_of_zero_still_saves() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    wb.excel_Init();
    const Row zeros{};
    wb.Excel_MeterDataHandle(reading(zeros));
    QVERIFY(wb.save().ok);
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData.xlsx")), {zeros}), QString());
  }

  void nothing_logged_writes_no_file() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    wb.excel_Init();
    const SaveOutcome saved = wb.save();
    QVERIFY(!saved.attempted);
    QVERIFY(saved.ok);
    QVERIFY(filesIn(dir.path()).isEmpty());
  }

  void two_saves_within_one_minute_give_two_files() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    wb.excel_Init();
    wb.Excel_MeterDataHandle(reading(sample(1)));
    QVERIFY(wb.save().ok);
    wb.excel_Init();
    wb.Excel_MeterDataHandle(reading(sample(2)));
    wb.Excel_MeterDataHandle(reading(sample(3)));
    const SaveOutcome second = wb.save();
    QVERIFY(second.ok);
    QCOMPARE(QString::fromStdString(second.files.back().path), dir.filePath("2025-03-07-14-05-meterData-2.xlsx"));
    QCOMPARE(filesIn(dir.path()),
             (QStringList{"2025-03-07-14-05-meterData-2.xlsx", "2025-03-07-14-05-meterData.xlsx"}));
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData.xlsx")), {sample(1)}), QString());
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData-2.xlsx")), {sample(2), sample(3)}),
             QString());
  }

  void an_existing_file_is_never_replaced() {
    QTemporaryDir dir;
    for (const char* name : {"2025-03-07-14-05-meterData.xlsx", "2025-03-07-14-05-meterData-2.xlsx"}) {
      QFile f(dir.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("older");
    }
    Workbook wb(at(dir.path()));
    wb.Excel_MeterDataHandle(reading(sample(0)));
    const SaveOutcome saved = wb.save();
    QVERIFY(saved.ok);
    QCOMPARE(QString::fromStdString(saved.files.back().path), dir.filePath("2025-03-07-14-05-meterData-3.xlsx"));
    for (const char* name : {"2025-03-07-14-05-meterData.xlsx", "2025-03-07-14-05-meterData-2.xlsx"}) {
      QFile f(dir.filePath(name));
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), QByteArray("older"));
    }
    QCOMPARE(filesIn(dir.path()).size(), 3);
  }

  void a_failed_save_keeps_the_rows_for_the_next() {
    QTemporaryDir root;
    // Write permission does not stop root, a missing directory stops everyone.
    const bool privileged = geteuid() == 0;
    const QString dir = root.filePath("out");
    if (!privileged) {
      QVERIFY(QDir().mkdir(dir));
      QVERIFY(chmod(QFile::encodeName(dir).constData(), 0500) == 0);
    }
    Workbook wb(at(dir));
    wb.excel_Init();
    wb.Excel_MeterDataHandle(reading(sample(1)));
    const SaveOutcome failed = wb.save();
    QVERIFY(failed.attempted);
    QVERIFY(!failed.ok);
    QVERIFY2(failed.error.find(privileged ? "No such file or directory" : "Permission denied") != std::string::npos,
             failed.error.c_str());
    QCOMPARE(wb.unsavedRows(), std::size_t{1});

    // The next connection starts a new workbook; the unsaved one is kept, not dropped.
    wb.excel_Init();
    wb.Excel_MeterDataHandle(reading(sample(2)));
    QVERIFY(!wb.save().ok);
    QCOMPARE(wb.unsavedRows(), std::size_t{2});

    if (privileged) {
      QVERIFY(QDir().mkdir(dir));
    } else {
      QVERIFY(chmod(QFile::encodeName(dir).constData(), 0700) == 0);
    }
    wb.excel_Init();
    const SaveOutcome later = wb.save();
    QVERIFY(later.attempted && later.ok);
    QCOMPARE(wb.unsavedRows(), std::size_t{0});
    QCOMPARE(filesIn(dir),
             (QStringList{"2025-03-07-14-05-meterData-2.xlsx", "2025-03-07-14-05-meterData.xlsx"}));
    QCOMPARE(xlsxMismatch(readXlsx(dir + "/2025-03-07-14-05-meterData.xlsx"), {sample(1)}), QString());
    QCOMPARE(xlsxMismatch(readXlsx(dir + "/2025-03-07-14-05-meterData-2.xlsx"), {sample(2)}), QString());
  }

  void a_full_sheet_rolls_over_to_a_new_workbook() {
    QTemporaryDir dir;
    Workbook::Options o = at(dir.path());
    o.rowsPerSheet = 4;  // header and three readings
    Workbook wb(o);
    wb.excel_Init();
    StdoutCapture out;
    std::vector<SaveOutcome> outcomes;
    for (int i = 0; i < 7; ++i) outcomes.push_back(wb.Excel_MeterDataHandle(reading(sample(i))));
    QCOMPARE(out.finish(), QStringLiteral("3\n4\n2\n3\n4\n2\n3\n"));
    for (int i : {2, 5}) {
      QVERIFY(outcomes[i].attempted);
      QVERIFY(outcomes[i].ok);
    }
    for (int i : {0, 1, 3, 4, 6}) QVERIFY(!outcomes[i].attempted);
    QCOMPARE(wb.unsavedRows(), std::size_t{1});
    QVERIFY(wb.save().ok);
    QCOMPARE(filesIn(dir.path()),
             (QStringList{"2025-03-07-14-05-meterData-2.xlsx", "2025-03-07-14-05-meterData-3.xlsx",
                          "2025-03-07-14-05-meterData.xlsx"}));
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData.xlsx")), {sample(0), sample(1), sample(2)}),
             QString());
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData-2.xlsx")), {sample(3), sample(4), sample(5)}),
             QString());
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData-3.xlsx")), {sample(6)}), QString());
  }

  void the_time_column_holds_local_date_times() {
    // India: +5:30 all year, no zone database needed.
    qputenv("TZ", "IST-5:30");
    tzset();
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    const int64_t t0 = int64_t{kMarch7} * 1000;  // 14:05:30 UTC is 19:35:30 here
    {
      StdoutCapture quiet;
      wb.Excel_MeterDataHandle(readingAt(sample(0), t0));
      wb.Excel_MeterDataHandle(readingAt(sample(1), t0 + 1500));
      wb.Excel_MeterDataHandle(readingAt(sample(2), t0 + 86400000));
    }
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(wb.save().ok);
    const XlsxContent x = readXlsx(dir.filePath(workbooksIn(dir.path()).value(0)));
    QCOMPARE(xlsxMismatch(x, {sample(0), sample(1), sample(2)}), QString());
    QCOMPARE(x.rows[0][7].text, QStringLiteral("Time"));
    QCOMPARE(x.rows[1][7].text, QStringLiteral("2025-03-07T19:35:30"));
    QCOMPARE(x.rows[2][7].text, QStringLiteral("2025-03-07T19:35:31.500000"));
    QCOMPARE(x.rows[3][7].text, QStringLiteral("2025-03-08T19:35:30"));
  }

  void a_row_is_on_disk_as_soon_as_it_is_logged() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    StdoutCapture out;
    // After a quiet spell the first row goes to disk at once, the next ones within syncEvery.
    wb.Excel_MeterDataHandle(reading(sample(0)));
    wb.Excel_MeterDataHandle(reading(sample(1)));
    QCOMPARE(out.finish(), QStringLiteral("3\n4\n"));
    QVERIFY(rowsOnDisk(dir.path()) >= 1);
    QCOMPARE(filesIn(dir.path()), (QStringList{"2025-03-07-14-05-meterData.journal", "2025-03-07-14-05-meterData.journal-shm",
                                               "2025-03-07-14-05-meterData.journal-wal"}));
    QTRY_VERIFY((wb.flushRows(), rowsOnDisk(dir.path()) == 2));
    QCOMPARE(wb.counts().notOnDisk, std::size_t{0});
    // Saved: the workbook replaces the journal.
    QVERIFY(wb.save().ok);
    QCOMPARE(filesIn(dir.path()), QStringList{"2025-03-07-14-05-meterData.xlsx"});
  }

  void rows_of_a_killed_run_become_a_workbook_at_the_next_start() {
    QTemporaryDir dir;
    // A connection logged 3 rows; the program died before any save.
    QVERIFY(diesAfter([&] {
      auto* wb = new Workbook(at(dir.path(), kMarch7 - 3600));  // never destroyed
      StdoutCapture quiet;
      for (int i = 0; i < 3; ++i) {
        wb->Excel_MeterDataHandle(reading(sample(i)));
        while (wb->counts().notOnDisk > 0) wb->flushRows();
      }
    }));
    QCOMPARE(rowsOnDisk(dir.path()), std::size_t{3});

    Workbook next(at(dir.path()));
    const SaveOutcome r = next.recover();
    QVERIFY(r.attempted && r.ok);
    QCOMPARE(r.files.size(), std::size_t{1});
    // Named as the workbook of the run that logged the rows.
    QCOMPARE(QString::fromStdString(r.files[0].path), dir.filePath("2025-03-07-13-05-meterData.xlsx"));
    QCOMPARE(r.files[0].rows, std::size_t{3});
    QCOMPARE(filesIn(dir.path()), QStringList{"2025-03-07-13-05-meterData.xlsx"});
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-13-05-meterData.xlsx")), {sample(0), sample(1), sample(2)}),
             QString());
    QVERIFY(!next.recover().attempted);  // nothing left
  }

  void a_journal_in_use_is_left_to_its_owner() {
    QTemporaryDir dir;
    Workbook running(at(dir.path()));
    {
      StdoutCapture quiet;
      running.Excel_MeterDataHandle(reading(sample(0)));
    }
    Workbook starting(at(dir.path()));
    QVERIFY(!starting.recover().attempted);
    QVERIFY(running.save().ok);
    QCOMPARE(workbooksIn(dir.path()).size(), 1);
  }

  void workbooks_and_journals_follow_the_umask() {
    QTemporaryDir dir;
    const mode_t old = umask(002);
    Workbook wb(at(dir.path()));
    {
      StdoutCapture quiet;
      wb.Excel_MeterDataHandle(reading(sample(0)));
    }
    const auto modeOf = [&](const char* name) {
      struct stat st {};
      stat(QFile::encodeName(dir.filePath(name)).constData(), &st);
      return st.st_mode & 0777;
    };
    QCOMPARE(modeOf("2025-03-07-14-05-meterData.journal"), mode_t{0664});
    const SaveOutcome saved = wb.save();
    umask(old);
    QVERIFY(saved.ok);
    QCOMPARE(modeOf("2025-03-07-14-05-meterData.xlsx"), mode_t{0664});
  }

  void a_broken_workbook_is_found_out() {
    QTemporaryDir dir;
    Workbook wb(at(dir.path()));
    {
      StdoutCapture quiet;
      for (int i = 0; i < 50; ++i) wb.Excel_MeterDataHandle(reading(sample(i)));
    }
    const SaveOutcome saved = wb.save();
    QVERIFY(saved.ok);
    const std::string good = saved.files.back().path;
    QCOMPARE(QString::fromStdString(checkWorkbookFile(good, 50)), QString());
    QVERIFY(!checkWorkbookFile(good, 49).empty());  // a row missing or one too many
    QVERIFY(!checkWorkbookFile(good, 51).empty());

    QFile f(QString::fromStdString(good));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    const auto broken = [&](const QByteArray& content) {
      const QString path = dir.filePath("broken.xlsx");
      QFile out(path);
      out.open(QIODevice::WriteOnly | QIODevice::Truncate);
      out.write(content);
      out.close();
      return QString::fromStdString(checkWorkbookFile(path.toStdString(), 50));
    };
    QVERIFY(!broken(bytes.left(bytes.size() / 2)).isEmpty());  // cut short
    QVERIFY(!broken(bytes.left(4096)).isEmpty());              // the 4 KB file of a full disk
    QByteArray flipped = bytes;
    flipped[flipped.size() / 3] = static_cast<char>(flipped[flipped.size() / 3] ^ 0x40);
    QVERIFY(!broken(flipped).isEmpty());  // a changed byte inside a member
    QVERIFY(!broken(QByteArray()).isEmpty());
  }

  void a_kill_at_any_step_of_a_save_leaves_one_workbook_data() {
    QTest::addColumn<int>("step");
    const std::pair<const char*, SaveStep> steps[] = {
        {"rows in journal", SaveStep::RowsInJournal}, {"written", SaveStep::Written},
        {"synced", SaveStep::Synced},                 {"checked", SaveStep::Checked},
        {"name recorded", SaveStep::NameRecorded},   {"renamed", SaveStep::Renamed},
        {"directory synced", SaveStep::DirectorySynced}, {"journal closed", SaveStep::JournalClosed},
        {"journal removed", SaveStep::JournalRemoved}};
    for (const auto& [name, s] : steps) QTest::newRow(name) << int(s);
  }
  void a_kill_at_any_step_of_a_save_leaves_one_workbook() {
    QFETCH(int, step);
    QTemporaryDir dir;
    // An older workbook of the same minute: the save's name is the second one.
    QVERIFY(QFile(dir.filePath("2025-03-07-14-05-meterData.xlsx")).open(QIODevice::WriteOnly));
    QVERIFY(diesAfter([&] {
      Workbook::Options o = at(dir.path());
      o.onSaveStep = [step](SaveStep s) {
        if (int(s) == step) _exit(0);
      };
      auto* wb = new Workbook(o);  // never destroyed
      {
        StdoutCapture quiet;
        for (int i = 0; i < 3; ++i) wb->Excel_MeterDataHandle(reading(sample(i)));
      }
      wb->save();
      _exit(4);  // the step never came
    }));
    Workbook next(at(dir.path()));
    const SaveOutcome r = next.recover();
    QVERIFY(r.ok);
    QCOMPARE(filesIn(dir.path()),
             (QStringList{"2025-03-07-14-05-meterData-2.xlsx", "2025-03-07-14-05-meterData.xlsx"}));
    QCOMPARE(xlsxMismatch(readXlsx(dir.filePath("2025-03-07-14-05-meterData-2.xlsx")), {sample(0), sample(1), sample(2)}),
             QString());
    // Whatever the step, nothing hidden is left either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    if (step == int(SaveStep::JournalRemoved)) QVERIFY(!r.attempted);
  }

  void a_journal_naming_no_plain_file_is_left_alone_data() {
    QTest::addColumn<QString>("stem");
    QTest::newRow("absolute") << QStringLiteral("/../../escaped");
    QTest::newRow("relative") << QStringLiteral("../../escaped");
    QTest::newRow("sub-directory") << QStringLiteral("a/escaped");
    QTest::newRow("parent") << QStringLiteral("..");
    QTest::newRow("empty") << QString();
    QTest::newRow("control character") << QStringLiteral("esc\naped");
  }
  void a_journal_naming_no_plain_file_is_left_alone() {
    QFETCH(QString, stem);
    QTemporaryDir root;
    const QString dir = root.filePath("a/b");
    QVERIFY(QDir().mkpath(dir));
    std::string journalPath;
    {
      auto j = RowJournal::create(dir.toStdString(), "2025-03-07-14-05-meterData");
      const std::vector<JournalRow> rows = {JournalRow{1741356330000, 0, sample(0)}};
      j->append(rows);
      journalPath = j->path();
    }
    {
      sqlite::Database db(journalPath, {.create = false});
      db.prepare("UPDATE meta SET value=? WHERE key='stem'").run(stem.toStdString());
    }
    for (int start = 0; start < 2; ++start) {
      Workbook wb(at(dir));
      const SaveOutcome r = wb.recover();
      QVERIFY(r.attempted);
      QVERIFY(!r.ok);
      QVERIFY2(r.error.find("not a plain file name") != std::string::npos, r.error.c_str());
      QVERIFY(r.files.empty());
    }
    QCOMPARE(QDir(dir).entryList({"*.journal"}, QDir::Files), QStringList{"2025-03-07-14-05-meterData.journal"});
    QCOMPARE(rowsOnDisk(dir), std::size_t{1});
    QVERIFY(workbooksIn(dir).isEmpty());
    QVERIFY(workbooksIn(root.path()).isEmpty());
    QVERIFY(workbooksIn(root.filePath("a")).isEmpty());
    QVERIFY(!QFile::exists(QStringLiteral("/escaped.xlsx")));
    QVERIFY_EXCEPTION_THROWN(RowJournal::create(dir.toStdString(), "../escaped"), std::invalid_argument);
  }

  void stale_temporary_files_go_at_start_held_ones_stay() {
    QTemporaryDir dir;
    const QString stale = dir.filePath(".2025-03-07-14-05-meterData.xlsx.0badcafe.tmp");
    const QString held = dir.filePath(".2025-03-07-14-05-meterData.xlsx.12345678.tmp");
    const QString other = dir.filePath(".notes.xlsx.tmp");  // not of our making
    for (const QString& p : {stale, held, other}) {
      QFile f(p);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4096, 'x'));
    }
    // A save in another acdesk holds its file (an open file of its own, as another process has).
    const int fd = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Workbook wb(at(dir.path()));
    QVERIFY(!wb.recover().attempted);
    QVERIFY(!QFile::exists(stale));
    QVERIFY(QFile::exists(held));
    QVERIFY(QFile::exists(other));
    ::close(fd);
    Workbook later(at(dir.path()));
    later.recover();
    QVERIFY(!QFile::exists(held));
    QVERIFY(QFile::exists(other));
  }

  void rows_go_to_disk_not_to_memory() {
    QTemporaryDir dir;
    Workbook::Options o = at(dir.path());
    o.syncEvery = std::chrono::milliseconds(20);
    Workbook wb(o);
    const int rows = 100000;
    {
      StdoutCapture quiet;
      for (int i = 0; i < rows; ++i) wb.Excel_MeterDataHandle(reading(sample(i)));
    }
    QTRY_VERIFY((wb.flushRows(), wb.counts().notOnDisk == 0));
    QCOMPARE(wb.bytesHeld(), std::size_t{0});
    QCOMPARE(wb.counts().rows, std::size_t(rows));
  }
};

QTEST_GUILESS_MAIN(WorkbookTest)
#include "test_workbook.moc"
