// The gateway's status message, byte for byte: members in their order, strings escaped, the
// readings per second with one decimal, an empty meter list as {}; and its last word.
#include <QtTest>

#include "gatewayStatus.h"

class GatewayStatusTest : public QObject {
  Q_OBJECT

 private slots:
  void onlineWithMeters() {
    GatewayStatus s;
    s.gatewayId = "host-0123456789abcdef";
    s.version = "0.1";
    s.started = "2026-12-24T10:00:00.123Z";
    s.database = "/var/lib/acgate/a \"quoted\"\\db";
    s.backlog = 12;
    s.readingsPerSecond = 2.96;
    s.rejectedFrames = 3;
    s.connectedMeters = 1;
    s.meters.push_back({"bench", true, "sim:bench", 42});
    s.meters.push_back({"rack\t1", false, "/dev/ttyUSB0", 0});
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             QByteArray("{\"state\":\"online\",\"gateway\":\"host-0123456789abcdef\",\"version\":\"0.1\","
                        "\"started\":\"2026-12-24T10:00:00.123Z\",\"database\":\"/var/lib/acgate/a \\\"quoted\\\"\\\\db\","
                        "\"database_state\":\"ok\",\"backlog\":12,\"readings_held\":0,\"readings_per_second\":3,\"rejected_frames\":3,\"connected_meters\":1,"
                        "\"meters\":{\"bench\":{\"state\":\"online\",\"port\":\"sim:bench\",\"last_seq\":42},"
                        "\"rack\\u00091\":{\"state\":\"offline\",\"port\":\"/dev/ttyUSB0\",\"last_seq\":0}}}"));
  }

  // Where a meter's constants come from, once it has said it.
  void theMetersConstants() {
    GatewayStatus s;
    s.gatewayId = "g";
    s.version = "0.1";
    s.started = "2026-12-24T10:00:00.000Z";
    s.database = "d";
    s.meters.push_back({"a", true, "sim:a", 1});
    s.meters.push_back({"b", true, "sim:b", 2, 0, 0, true, 0});
    s.meters.push_back({"c", true, "sim:c", 3, 0, 0, true, 17});
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             QByteArray("{\"state\":\"online\",\"gateway\":\"g\",\"version\":\"0.1\",\"started\":\"2026-12-24T10:00:00.000Z\","
                        "\"database\":\"d\",\"database_state\":\"ok\",\"backlog\":0,\"readings_held\":0,\"readings_per_second\":0,\"rejected_frames\":0,"
                        "\"connected_meters\":0,\"meters\":{\"a\":{\"state\":\"online\",\"port\":\"sim:a\",\"last_seq\":1},"
                        "\"b\":{\"state\":\"online\",\"port\":\"sim:b\",\"last_seq\":2,\"constants\":\"built-in\"},"
                        "\"c\":{\"state\":\"online\",\"port\":\"sim:c\",\"last_seq\":3,\"constants\":\"record 17\"}}}"));
  }

  void noMeters() {
    GatewayStatus s;
    s.gatewayId = "g";
    s.version = "0.1";
    s.started = "2026-12-24T10:00:00.000Z";
    s.database = "d";
    s.readingsPerSecond = 0.25;
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             QByteArray("{\"state\":\"online\",\"gateway\":\"g\",\"version\":\"0.1\",\"started\":\"2026-12-24T10:00:00.000Z\","
                        "\"database\":\"d\",\"database_state\":\"ok\",\"backlog\":0,\"readings_held\":0,\"readings_per_second\":0.3,\"rejected_frames\":0,"
                        "\"connected_meters\":0,\"meters\":{}}"));
  }

  void aFailingDatabaseIsSaid() {
    GatewayStatus s;
    s.gatewayId = "g";
    s.version = "0.1";
    s.started = "2026-12-24T10:00:00.000Z";
    s.database = "d";
    s.databaseProblem = "COMMIT: database or disk is full (No space left on device)";
    s.readingsHeld = 17;
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             QByteArray("{\"state\":\"online\",\"gateway\":\"g\",\"version\":\"0.1\",\"started\":\"2026-12-24T10:00:00.000Z\","
                        "\"database\":\"d\",\"database_state\":\"failing: COMMIT: database or disk is full (No space left "
                        "on device)\",\"backlog\":0,\"readings_held\":17,\"readings_per_second\":0,\"rejected_frames\":0,"
                        "\"connected_meters\":0,\"meters\":{}}"));
  }

  void postgresState() {
    GatewayStatus s;
    s.gatewayId = "g";
    s.version = "0.1";
    s.started = "2026-12-24T10:00:00.000Z";
    s.database = "d";
    s.postgres = GatewayStatus::Forwarding{false, "connection to server at \"db\" failed", 42, 17};
    const QByteArray head = "{\"state\":\"online\",\"gateway\":\"g\",\"version\":\"0.1\",\"started\":\"2026-12-24T10:00:00.000Z\","
                            "\"database\":\"d\",\"database_state\":\"ok\",\"backlog\":0,\"readings_held\":0,\"readings_per_second\":0,"
                            "\"rejected_frames\":0,\"connected_meters\":0,";
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             head + "\"postgres\":{\"state\":\"failing: connection to server at \\\"db\\\" failed\",\"backlog\":42,"
                    "\"seconds_since_commit\":17},\"meters\":{}}");
    s.postgres = GatewayStatus::Forwarding{true, {}, 0, 0};
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             head + "\"postgres\":{\"state\":\"connected\",\"backlog\":0,\"seconds_since_commit\":0},\"meters\":{}}");
    s.postgres = GatewayStatus::Forwarding{false, {}, 5, 3};
    QVERIFY(statusJson(s).find("\"postgres\":{\"state\":\"connecting\",\"backlog\":5,") != std::string::npos);
  }

  void aMeterThatAnsweredItsStatusCommand() {
    GatewayStatus s;
    s.gatewayId = "g";
    s.version = "0.1";
    s.started = "2026-12-24T10:00:00.000Z";
    s.database = "d";
    s.meters.push_back({"bench", true, "sim:bench", 7});
    s.meters.back().resetCause = "watchdog";
    s.meters.back().resets = 2;
    QCOMPARE(QByteArray::fromStdString(statusJson(s)),
             QByteArray("{\"state\":\"online\",\"gateway\":\"g\",\"version\":\"0.1\",\"started\":\"2026-12-24T10:00:00.000Z\","
                        "\"database\":\"d\",\"database_state\":\"ok\",\"backlog\":0,\"readings_held\":0,\"readings_per_second\":0,\"rejected_frames\":0,"
                        "\"connected_meters\":0,\"meters\":{\"bench\":{\"state\":\"online\",\"port\":\"sim:bench\",\"last_seq\":7,"
                        "\"reset_cause\":\"watchdog\",\"resets\":2}}}"));
  }

  void offline() {
    QCOMPARE(QByteArray::fromStdString(offlineStatus("host-\"x\"")),
             QByteArray("{\"state\":\"offline\",\"gateway\":\"host-\\\"x\\\"\"}"));
  }
};

QTEST_APPLESS_MAIN(GatewayStatusTest)
#include "test_gatewayStatus.moc"
