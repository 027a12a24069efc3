#include "gatewayStatus.h"

#include <algorithm>
#include <cmath>

#include "jsonWriter.h"
#include "mqtt/topics.h"

std::string constantsText(uint32_t calibrationRecord) {
  return calibrationRecord == 0 ? std::string("built-in") : "record " + std::to_string(calibrationRecord);
}

std::string statusJson(const GatewayStatus& s) {
  std::string out;
  JsonObject status(out);
  status.string("state", "online")
      .string("gateway", s.gatewayId)
      .string("version", s.version)
      .string("started", s.started)
      .string("database", s.database)
      .string("database_state", s.databaseProblem.empty() ? std::string("ok") : "failing: " + s.databaseProblem)
      .count("backlog", s.backlog)
      .count("readings_held", s.readingsHeld)
      .number("readings_per_second", std::round(s.readingsPerSecond * 10) / 10)  // one decimal
      .count("rejected_frames", s.rejectedFrames)
      .count("connected_meters", s.connectedMeters);
  if (s.postgres) {
    JsonObject pg(status.object("postgres"));
    pg.string("state", s.postgres->connected         ? std::string("connected")
                       : s.postgres->problem.empty() ? std::string("connecting")
                                                     : "failing: " + s.postgres->problem)
        .count("backlog", s.postgres->backlog)
        .count("seconds_since_commit", static_cast<unsigned long long>(std::max<int64_t>(0, s.postgres->secondsSinceCommit)));
  }
  JsonObject meters(status.object("meters"));
  for (const GatewayStatus::Meter& m : s.meters) {
    JsonObject meter(meters.object(m.id));
    meter.string("state", m.online ? payloadOnline : payloadOffline).string("port", m.port).count("last_seq", m.lastSeq);
    if (m.constantsTold) meter.string("constants", constantsText(m.calibrationRecord));
    if (!m.resetCause.empty()) meter.string("reset_cause", m.resetCause).count("resets", m.resets);
    if (m.followsRegisters) meter.number("energy_import_pc_less_meter", m.integrationLessRegisterKWh);
  }
  meters.close();
  status.close();
  return out;
}

std::string offlineStatus(std::string_view gatewayId) {
  std::string out;
  JsonObject(out).string("state", "offline").string("gateway", gatewayId);
  return out;
}
