#include "configFile.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "meterId.h"
#include "postgres/conninfo.h"

namespace {

// The first problem found, with where it is: "FILE:LINE: KEY: what".
struct Problem {
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void fail(const toml::source_region& at, const std::string& key, const std::string& why) const {
    std::string where = path_;
    if (at.begin.line > 0) where += ':' + std::to_string(at.begin.line);
    throw Problem{where + ": " + (key.empty() ? why : key + ": " + why)};
  }

  // Every key of `table` must be one of `known`.
  void onlyKnown(const toml::table& table, const std::string& within, std::initializer_list<const char*> known) const {
    for (auto&& [k, v] : table) {
      bool found = false;
      for (const char* name : known) found = found || k.str() == name;
      if (!found) {
        std::string names;
        for (const char* name : known) names += std::string(names.empty() ? "" : ", ") + name;
        fail(k.source(), within + std::string(k.str()), "not a setting here (known: " + names + ")");
      }
    }
  }

  std::optional<std::string> text(const toml::table& t, const char* key, const std::string& within,
                                   bool mayBeEmpty = false) const {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    const auto* s = n->as_string();
    if (s == nullptr) fail(n->source(), within + key, "must be a string");
    if (!mayBeEmpty && s->get().empty()) fail(n->source(), within + key, "must not be empty");
    return s->get();
  }

  std::optional<bool> flag(const toml::table& t, const char* key, const std::string& within) const {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    const auto* b = n->as_boolean();
    if (b == nullptr) fail(n->source(), within + key, "must be true or false");
    return b->get();
  }

  std::optional<unsigned> seconds(const toml::table& t, const char* key, const std::string& within) const {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    const auto* i = n->as_integer();
    if (i == nullptr || i->get() < 0 || i->get() > longestInterval)
      fail(n->source(), within + key,
           "must be a whole number of seconds from 0 (every reading) to " + std::to_string(longestInterval));
    return static_cast<unsigned>(i->get());
  }

  const toml::table* table(const toml::table& t, const char* key) const {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    const auto* sub = n->as_table();
    if (sub == nullptr) fail(n->source(), key, "must be a table ([" + std::string(key) + "])");
    return sub;
  }

  BrokerAddress address(const toml::table& t, const char* key, const std::string& within, const std::string& value,
                        uint16_t defaultPort) const {
    std::string error;
    auto a = parseBroker(value, defaultPort, error, within + key);
    if (!a) fail(t.get(key)->source(), {}, error);
    return *a;
  }

  void meter(const toml::table& t, std::size_t index, GatewayOptions& into) const {
    // Counted from 1, as the file's reader counts its [[meter]] tables.
    const std::string within = "meter[" + std::to_string(index + 1) + "].";
    onlyKnown(t, within, {"port", "id", "name", "interval", "power_sign", "reversed"});
    const auto port = text(t, "port", within);
    if (!port) fail(t.source(), within + "port", "missing (a serial device path, or sim:NAME)");
    std::string error;
    auto m = parseMeter(*port, error);
    if (!m) fail(t.get("port")->source(), within + "port", error.substr(error.find(": ") + 2));
    if (auto id = text(t, "id", within)) {
      if (const std::string why = meter_id::problem(*id); !why.empty()) fail(t.get("id")->source(), within + "id", why);
      m->id = *id;
    }
    if (auto name = text(t, "name", within)) {
      if (const std::string why = meter_id::textProblem(*name); !why.empty()) fail(t.get("name")->source(), within + "name", why);
      m->name = *name;
    }
    m->interval = seconds(t, "interval", within);
    if (auto sign = text(t, "power_sign", within)) {
      if (*sign == "meter") m->powerSign = PowerSign::Meter;
      else if (*sign == "import_positive") m->powerSign = PowerSign::ImportPositive;
      else fail(t.get("power_sign")->source(), within + "power_sign", "\"" + *sign + "\" is neither \"meter\" nor \"import_positive\"");
    }
    m->reversed = flag(t, "reversed", within).value_or(false);
    std::vector<std::string> ids;
    for (const MeterEntry& other : into.meters) {
      ids.push_back(other.id);
      if (other.port() == m->port())
        fail(t.get("port")->source(), within + "port", "a second meter on " + m->port());
    }
    if (const std::string clash = meter_id::clash(m->id, ids); !clash.empty())
      fail(t.source(), within + "id", clash);
    into.meters.push_back(*m);
  }

  void read(const toml::table& root, GatewayOptions& into) const {
    onlyKnown(root, "",
              {"database", "topic_prefix", "discovery", "discovery_prefix", "interval", "metrics", "all_sim", "mqtt",
               "postgres", "meter"});
    if (auto db = text(root, "database", "")) into.db = *db;
    if (auto topic = text(root, "topic_prefix", "")) {
      const std::string why = meter_id::prefixProblem(*topic);
      if (!why.empty()) fail(root.get("topic_prefix")->source(), "topic_prefix", why);
      into.topic = *topic;
    }
    if (auto d = flag(root, "discovery", "")) into.haDiscovery = *d;
    if (auto d = text(root, "discovery_prefix", "")) {
      const std::string why = meter_id::prefixProblem(*d);
      if (!why.empty()) fail(root.get("discovery_prefix")->source(), "discovery_prefix", why);
      into.discoveryPrefix = *d;
    }
    if (auto i = seconds(root, "interval", "")) into.interval = *i;
    if (auto m = text(root, "metrics", "")) into.metrics = address(root, "metrics", "", *m, metricsDefaultPort);
    if (auto a = flag(root, "all_sim", "")) into.allSim = *a;

    if (const toml::table* mqtt = table(root, "mqtt")) {
      onlyKnown(*mqtt, "mqtt.", {"broker", "user", "password_file", "cafile"});
      if (auto c = text(*mqtt, "cafile", "mqtt.")) into.mqttCafile = *c;
      if (auto b = text(*mqtt, "broker", "mqtt."))
        into.mqtt = address(*mqtt, "broker", "mqtt.", *b, into.mqttCafile.empty() ? mqttPlainPort : mqttTlsPort);
      if (auto u = text(*mqtt, "user", "mqtt.")) into.mqttUser = *u;
      if (auto p = text(*mqtt, "password_file", "mqtt.")) into.mqttPasswordFile = *p;
    }

    if (const toml::table* pg = table(root, "postgres")) {
      onlyKnown(*pg, "postgres.", {"conninfo", "password_file", "retention_days"});
      if (auto c = text(*pg, "conninfo", "postgres.")) {
        std::string why;
        if (!checkConninfo(*c, why)) fail(pg->get("conninfo")->source(), "postgres.conninfo", why);
        into.pg = *c;
      }
      if (auto p = text(*pg, "password_file", "postgres.")) into.pgPasswordFile = *p;
      if (const toml::node* n = pg->get("retention_days")) {
        const auto* i = n->as_integer();
        if (i == nullptr || i->get() < 0 || i->get() > 100000)
          fail(n->source(), "postgres.retention_days", "must be a whole number of days (0: for ever)");
        into.pgRetentionDays = static_cast<int>(i->get());
      }
    }

    if (const toml::node* meters = root.get("meter")) {
      const auto* list = meters->as_array();
      if (list == nullptr || !list->is_array_of_tables())
        fail(meters->source(), "meter", "must be tables, one [[meter]] per meter");
      std::size_t index = 0;
      for (const toml::node& n : *list) meter(*n.as_table(), index++, into);
    }
  }

 private:
  std::string path_;
};

}  // namespace

std::string loadConfigFile(const std::string& path, GatewayOptions& into) {
  // The system's reason, as the failed open() or read() left it.
  const auto unreadable = [&] { return path + ": cannot be read" + (errno != 0 ? ": " + std::string(std::strerror(errno)) : ""); };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable();
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return unreadable();
  const std::string text = content.str();
  Reader reader(path);
  try {
    const toml::table root = toml::parse(text, path);
    GatewayOptions o = into;
    o.meters.clear();
    reader.read(root, o);
    into = std::move(o);
  } catch (const toml::parse_error& e) {
    return path + ':' + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
  } catch (const Problem& p) {
    return p.text;
  }
  return {};
}
