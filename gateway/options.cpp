#include "gateway/options.h"

#include <fcntl.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "configFile.h"
#include "meterId.h"
#include "meterLine.h"
#include "postgres/conninfo.h"
#include "sim_ports.h"

std::string MeterEntry::port() const { return simulated() ? simulatedPort(simName) : device; }

namespace {

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<MeterEntry> parseMeter(const std::string& text, std::string& error) {
  MeterEntry m;
  if (const std::optional<std::string> name = simulatedName(text)) {
    m.simName = *name;
    m.id = m.simName;
  } else {
    m.device = text;
    m.id = baseName(text);
  }
  std::string why = m.simulated() ? sim_ports::nameProblem(m.simName) : meter_id::problem(m.id);
  if (why.empty()) why = meter_id::textProblem(m.id);
  if (!why.empty()) {
    error = "METER " + text + ": " + why;
    return std::nullopt;
  }
  return m;
}

std::string BrokerAddress::text() const {
  return (host.find(':') != std::string::npos ? '[' + host + ']' : host) + ':' + std::to_string(port);
}

std::optional<BrokerAddress> parseBroker(const std::string& text, uint16_t defaultPort, std::string& error,
                                         const std::string& what) {
  auto bad = [&](const std::string& why) {
    error = what + ": " + why;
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

namespace {

// True when no one but the file's owner, and this process's own user if an access ACL names
// it, may read or change the file. A systemd credential is such a file: root's, mode 0400,
// with an ACL entry that lets the service's user read it, which makes its group bits show
// the ACL's mask.
bool onlyOwnerAndSelf(int fd, const struct stat& st) {
  if ((st.st_mode & 007) != 0) return false;
  if ((st.st_mode & 070) == 0) return true;
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return false;
  bool extended = false, ok = true;
  acl_permset_t maskSet = nullptr;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) acl_get_permset(entry, &maskSet);
  }
  auto has = [](acl_permset_t set, acl_perm_t perm) { return set != nullptr && acl_get_perm(set, perm) == 1; };
  // What an entry lets its user or group do once the mask has had its say.
  auto grants = [&](acl_entry_t e) {
    acl_permset_t set;
    if (acl_get_permset(e, &set) != 0) return true;
    const bool unmasked = maskSet == nullptr;
    return (has(set, ACL_READ) && (unmasked || has(maskSet, ACL_READ))) ||
           (has(set, ACL_WRITE) && (unmasked || has(maskSet, ACL_WRITE)));
  };
  for (int which = ACL_FIRST_ENTRY; ok && acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) {
      ok = false;
    } else if (tag == ACL_USER) {
      extended = true;
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr || (*static_cast<uid_t*>(qualifier) != ::geteuid() && grants(entry))) ok = false;
      if (qualifier != nullptr) acl_free(qualifier);
    } else if (tag == ACL_GROUP || tag == ACL_GROUP_OBJ) {
      extended = extended || tag == ACL_GROUP;
      if (grants(entry)) ok = false;
    }
  }
  acl_free(acl);
  return ok && extended;
}

}  // namespace

std::optional<std::string> readPasswordFile(const std::string& path, std::string& error, const std::string& option) {
  auto fail = [&](const std::string& why) {
    error = option + ": " + why;
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a file");
  }
  // As ssh treats a private key: a secret that others may read or change is no secret.
  if (!onlyOwnerAndSelf(fd, st)) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + " can be read or changed by other users (mode " + mode + "); let only its owner read it (chmod 600)");
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail("cannot read " + path + ": " + std::strerror(err));
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return fail(path + " is empty (its first line is the password)");
  return line;
}

ParseOutcome parseOptions(int argc, const char* const* argv) {
  CLI::App app{"acgate: readings of many meters to a local SQLite database and to an MQTT broker, no window."};
  app.name("acgate");
  app.get_formatter()->column_width(26);

  // What the command line gives; each given one overrides the configuration file.
  GatewayOptions cli;
  std::vector<std::string> meters;
  std::string mqtt, metrics, configFile;
  bool noDiscovery = false;
  app.add_option("METER", meters,
                 "a serial device path (/dev/ttyUSB0) or sim:NAME (a simulated meter published by "
                 "acfront-sim --pty --name NAME)")
      ->type_name("");
  auto* configOpt = app.add_option("--config", configFile,
                                   "settings and meters from this TOML file (read again on SIGHUP); the "
                                   "options given here override it")
                        ->type_name("FILE");
  auto* allSim = app.add_flag("--all-sim", cli.allSim, "also follow every simulated meter that appears or disappears");
  auto* db = app.add_option("--db", cli.db, "SQLite database (default ./acmeter.sqlite)")->type_name("FILE");
  auto* mqttOpt = app.add_option("--mqtt", mqtt, "publish to this broker (default port 1883, 8883 with "
                                                 "--mqtt-cafile; no MQTT without it)")
                      ->type_name("HOST[:PORT]");
  auto* topic = app.add_option("--topic", cli.topic, "topic prefix (default acmeter)")->type_name("PREFIX");
  auto* user = app.add_option("--mqtt-user", cli.mqttUser,
                              "with the password from the file named by --mqtt-password-file (never on "
                              "the command line)")
                   ->type_name("USER");
  auto* password = app.add_option("--mqtt-password-file", cli.mqttPasswordFile,
                                  "file whose first line is the password of --mqtt-user")
                       ->type_name("FILE");
  auto* cafile = app.add_option("--mqtt-cafile", cli.mqttCafile, "TLS to the broker, verified against this CA")
                     ->type_name("FILE");
  auto* discovery = app.add_flag("--no-ha-discovery", noDiscovery, "do not publish Home Assistant discovery configs");
  auto* discoveryPrefix = app.add_option("--discovery-prefix", cli.discoveryPrefix,
                                         "Home Assistant's discovery prefix (default homeassistant)")
                              ->type_name("PREFIX");
  auto* interval = app.add_option("--interval", cli.interval,
                                  "one state message per meter every SECONDS, with the interval's means "
                                  "(default 0: every reading)")
                       ->type_name("SECONDS");
  auto* metricsOpt = app.add_option("--metrics", metrics,
                                    "serve Prometheus's /metrics there (default port 9464)")
                         ->type_name("HOST[:PORT]");
  auto* pg = app.add_option("--pg", cli.pg, "also forward every reading to this PostgreSQL database (libpq's "
                                           "connection string, no password in it)")
                 ->type_name("CONNINFO");
  auto* pgPassword = app.add_option("--pg-password-file", cli.pgPasswordFile,
                                    "file whose first line is the PostgreSQL password (else libpq's PGPASSFILE or "
                                    "~/.pgpass)")
                         ->type_name("FILE");
  auto* reconcileOpt = app.add_option("--reconcile", cli.reconcileDay,
                                      "compare each meter's energy of the UTC day DAY (YYYY-MM-DD) in the database "
                                      "with the PostgreSQL server's (--pg), list differences over 1 Wh and exit")
                           ->type_name("DAY");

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

  GatewayOptions o;
  if (configOpt->count() > 0) {
    const std::string error = loadConfigFile(configFile, o);
    if (!error.empty()) {
      out.message = error;
      out.exitCode = 2;
      return out;
    }
    o.configFile = configFile;
  }
  if (allSim->count() > 0) o.allSim = true;
  if (db->count() > 0) o.db = cli.db;
  if (topic->count() > 0) o.topic = cli.topic;
  if (user->count() > 0) o.mqttUser = cli.mqttUser;
  if (password->count() > 0) o.mqttPasswordFile = cli.mqttPasswordFile;
  if (cafile->count() > 0) o.mqttCafile = cli.mqttCafile;
  if (discovery->count() > 0) o.haDiscovery = !noDiscovery;
  if (discoveryPrefix->count() > 0) o.discoveryPrefix = cli.discoveryPrefix;
  if (interval->count() > 0) {
    if (cli.interval > longestInterval)
      return fail("--interval: " + std::to_string(cli.interval) + " s is longer than a day (" +
                  std::to_string(longestInterval) + " s)");
    o.interval = cli.interval;
  }
  if (pg->count() > 0) o.pg = cli.pg;
  if (pgPassword->count() > 0) o.pgPasswordFile = cli.pgPasswordFile;

  if (reconcileOpt->count() > 0) {
    const std::string& d = cli.reconcileDay;
    const bool shaped = d.size() == 10 && d[4] == '-' && d[7] == '-' &&
                        std::all_of(d.begin(), d.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    if (!shaped) return fail("--reconcile: \"" + d + "\" is not a day (YYYY-MM-DD)");
    o.reconcileDay = d;
  }
  if (o.meters.empty() && meters.empty() && !o.allSim && o.reconcileDay.empty())
    return fail("no meter: name at least one METER, or give --all-sim");
  std::vector<std::string> ids;
  for (const MeterEntry& m : o.meters) ids.push_back(m.id);
  for (const std::string& text : meters) {
    std::string error;
    auto m = parseMeter(text, error);
    if (!m) return fail(error);
    if (const std::string clash = meter_id::clash(m->id, ids); !clash.empty()) return fail("METER " + text + ": " + clash);
    ids.push_back(m->id);
    o.meters.push_back(*m);
  }
  if (o.db.empty()) return fail("--db: empty file name");
  if (const std::string why = meter_id::prefixProblem(o.topic); !why.empty()) return fail("--topic: " + why);
  if (const std::string why = meter_id::prefixProblem(o.discoveryPrefix); !why.empty())
    return fail("--discovery-prefix: " + why);
  if (mqttOpt->count() > 0) {
    std::string error;
    auto broker = parseBroker(mqtt, o.mqttCafile.empty() ? mqttPlainPort : mqttTlsPort, error);
    if (!broker) return fail(error);
    o.mqtt = *broker;
  }
  if (metricsOpt->count() > 0) {
    std::string error;
    auto address = parseBroker(metrics, metricsDefaultPort, error, "--metrics");
    if (!address) return fail(error);
    o.metrics = *address;
  }
  if (!o.mqttPasswordFile.empty() && o.mqttUser.empty()) return fail("--mqtt-password-file requires --mqtt-user");
  if (!o.mqttUser.empty() && !o.mqtt) return fail("--mqtt-user requires --mqtt");
  // A login without its password would be refused by the broker for ever, tried again and again.
  if (!o.mqttUser.empty() && o.mqttPasswordFile.empty()) return fail("--mqtt-user requires --mqtt-password-file");
  if (!o.mqttCafile.empty() && !o.mqtt) return fail("--mqtt-cafile requires --mqtt");
  if (!o.pgPasswordFile.empty() && o.pg.empty()) return fail("--pg-password-file requires --pg");
  if (pg->count() > 0 && o.pg.empty()) return fail("--pg: empty connection string");
  if (!o.reconcileDay.empty() && o.pg.empty()) return fail("--reconcile requires --pg (or [postgres] conninfo)");
  if (pg->count() > 0) {
    std::string error;
    if (!checkConninfo(o.pg, error)) return fail("--pg: " + error);
  }
  out.options = std::move(o);
  return out;
}
