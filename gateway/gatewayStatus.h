// The gateway's status message (retained on its status topic): who it is, how it is doing and
// its meters; and its last word, "offline".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GatewayStatus {
  struct Meter {
    std::string id;
    bool online = false;
    std::string port;
    uint64_t lastSeq = 0;  // the newest committed reading
    uint64_t rejectedFrames = 0;  // since the start (not in the message)
    uint64_t noiseBytes = 0;      // bytes of no accepted frame since the start (not in the message)
    // The constants the meter last said it uses ("constants": "built-in" or "record N", left
    // out until it has said).
    bool constantsTold = false;
    uint32_t calibrationRecord = 0;  // the record's counter; 0: the built-in constants
    // The meter's own report (its status command), once it has answered: the cause of its last
    // reset ("power-on", "watchdog", ...) and the resets since its power-on; empty: not yet.
    std::string resetCause = {};
    uint64_t resets = 0;
    // Once the totals follow the meter's energy registers: acgate's own integration of the
    // readings less what the import register moved over the same connection, kWh (a
    // diagnostic: frames lost on the line make it negative).
    bool followsRegisters = false;
    double integrationLessRegisterKWh = 0.0;
  };
  std::string_view gatewayId;
  std::string_view version;
  std::string_view started;   // UTC text
  std::string_view database;  // its path
  // Empty while the database takes every write; else why the last one failed ("COMMIT:
  // database or disk is full (No space left on device)").
  std::string databaseProblem;
  uint64_t readingsHeld = 0;  // decoded readings waiting in memory for the database
  uint64_t backlog = 0;       // committed readings not yet settled, over all meters
  double readingsPerSecond = 0;
  uint64_t rejectedFrames = 0;
  unsigned connectedMeters = 0;
  bool brokerConnected = false;  // the broker's state client (not in the message)
  // The PostgreSQL sink's state (--pg only).
  struct Forwarding {
    bool connected = false;
    std::string problem;  // why not, in libpq's words; empty before the first try has ended
    uint64_t backlog = 0;  // readings committed locally that the server does not hold yet
    // Seconds since the server's last COMMIT of readings (since the start, before the first).
    int64_t secondsSinceCommit = 0;
  };
  std::optional<Forwarding> postgres;
  std::vector<Meter> meters;
};

// {"state":"online","gateway":…,"database":…,"database_state":"ok" or "failing: REASON","backlog":…,
//  "readings_held":…,…,["postgres":{"state":"connected" or "failing: REASON" or "connecting","backlog":…,
//  "seconds_since_commit":…},]"meters":{ID:{"state":…,"port":…,"last_seq":…[,"constants":…][,"reset_cause":…,"resets":…][,"energy_import_pc_less_meter":…]},…}}
std::string statusJson(const GatewayStatus& s);
// "built-in" for 0, else "record N": where a meter's constants come from, as the status says it.
std::string constantsText(uint32_t calibrationRecord);
// The status once the gateway is gone: its last will, and its last word at a stop.
std::string offlineStatus(std::string_view gatewayId);
