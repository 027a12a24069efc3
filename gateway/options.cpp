#include "options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <fstream>

#include "meterId.h"
#include "pgSink.h"
#include "sim_ports.h"

namespace {

constexpr uint16_t plainPort = 1883;
constexpr uint16_t tlsPort = 8883;

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<MeterEntry> parseMeter(const std::string& text, std::string& error) {
  static const std::string simPrefix = "sim:";
  MeterEntry m;
  if (text.rfind(simPrefix, 0) == 0) {
    m.simName = text.substr(simPrefix.size());
    m.id = m.simName;
  } else {
    m.device = text;
    m.id = baseName(text);
  }
  const std::string why = m.simulated() ? sim_ports::nameProblem(m.simName) : meter_id::problem(m.id);
  if (!why.empty()) {
    error = "METER " + text + ": " + why;
    return std::nullopt;
  }
  return m;
}

std::optional<BrokerAddress> parseBroker(const std::string& text, uint16_t defaultPort, std::string& error) {
  auto bad = [&](const std::string& why) {
    error = "--mqtt: " + why;
    return std::nullopt;
  };
  BrokerAddress a;
  std::string rest;  // ":PORT" or nothing
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return bad("no ']' in '" + text + "'");
    a.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
      return bad("write an IPv6 address in brackets: '[" + text + "]'");
    a.host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (a.host.empty()) return bad("no host in '" + text + "'");
  a.port = defaultPort;
  if (rest.empty()) return a;
  if (rest.front() != ':') return bad("'" + text + "' is not HOST[:PORT]");
  const std::string portText = rest.substr(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || value < 1 ||
      value > 65535)
    return bad("bad port '" + portText + "' in '" + text + "' (1 to 65535)");
  a.port = static_cast<uint16_t>(value);
  return a;
}

std::optional<std::string> readPasswordFile(const std::string& path, std::string& error, const std::string& option) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = option + ": cannot read " + path;
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) {
    error = option + ": cannot read " + path;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ParseOutcome parseOptions(int argc, const char* const* argv) {
  CLI::App app{"acgate: readings of many meters to a local SQLite database and to an MQTT broker, no window."};
  app.name("acgate");
  app.get_formatter()->column_width(26);

  GatewayOptions o;
  std::vector<std::string> meters;
  std::string mqtt;
  app.add_option("METER", meters,
                 "a serial device path (/dev/ttyUSB0) or sim:NAME (a simulated meter published by "
                 "acfront-sim --pty --name NAME)")
      ->type_name("");
  app.add_flag("--all-sim", o.allSim, "also follow every simulated meter that appears or disappears");
  app.add_option("--db", o.db, "SQLite database (default ./acmeter.sqlite)")->type_name("FILE");
  auto* mqttOpt = app.add_option("--mqtt", mqtt, "publish to this broker (default port 1883, 8883 with "
                                                 "--mqtt-cafile; no MQTT without it)")
                      ->type_name("HOST[:PORT]");
  app.add_option("--topic", o.topic, "topic prefix (default acmeter)")->type_name("PREFIX");
  auto* user = app.add_option("--mqtt-user", o.mqttUser,
                              "with the password from the file named by --mqtt-password-file (never on "
                              "the command line)")
                   ->type_name("USER");
  auto* password = app.add_option("--mqtt-password-file", o.mqttPasswordFile,
                                  "file whose first line is the password of --mqtt-user")
                       ->type_name("FILE");
  auto* cafile = app.add_option("--mqtt-cafile", o.mqttCafile, "TLS to the broker, verified against this CA")
                     ->type_name("FILE");
  bool noDiscovery = false;
  app.add_flag("--no-ha-discovery", noDiscovery, "do not publish Home Assistant discovery configs");
  auto* pg = app.add_option("--pg", o.pg, "also forward every reading to this PostgreSQL database (libpq's "
                                         "connection string, no password in it)")
                 ->type_name("CONNINFO");
  app.add_option("--pg-password-file", o.pgPasswordFile,
                 "file whose first line is the PostgreSQL password (else libpq's PGPASSFILE or ~/.pgpass)")
      ->type_name("FILE")
      ->needs(pg);
  password->needs(user);
  user->needs(mqttOpt);
  cafile->needs(mqttOpt);

  ParseOutcome out;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.message = app.help();
    return out;
  } catch (const CLI::ParseError& e) {
    out.message = std::string(e.what()) + "\nRun with --help for more information.";
    out.exitCode = 2;
    return out;
  }
  auto fail = [&](std::string message) {
    out.message = std::move(message) + "\nRun with --help for more information.";
    out.exitCode = 2;
    return out;
  };

  o.haDiscovery = !noDiscovery;
  if (meters.empty() && !o.allSim) return fail("no meter: name at least one METER, or give --all-sim");
  std::vector<std::string> ids;
  for (const std::string& text : meters) {
    std::string error;
    auto m = parseMeter(text, error);
    if (!m) return fail(error);
    if (const std::string clash = meter_id::clash(m->id, ids); !clash.empty()) return fail("METER " + text + ": " + clash);
    ids.push_back(m->id);
    o.meters.push_back(*m);
  }
  if (o.db.empty()) return fail("--db: empty file name");
  if (const std::string problem = meter_id::prefixProblem(o.topic); !problem.empty()) return fail("--topic: " + problem);
  if (!mqtt.empty() || mqttOpt->count() > 0) {
    std::string error;
    auto broker = parseBroker(mqtt, o.mqttCafile.empty() ? plainPort : tlsPort, error);
    if (!broker) return fail(error);
    o.mqtt = *broker;
  }
  if (pg->count() > 0) {
    std::string error;
    if (o.pg.empty()) return fail("--pg: empty connection string");
    if (!checkConninfo(o.pg, error)) return fail(error);
  }
  out.options = std::move(o);
  return out;
}
