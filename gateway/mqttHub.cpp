#include "mqttHub.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "clocks.h"
#include "meterId.h"
#include "mqtt/topics.h"

namespace {

constexpr int keepaliveSeconds = 30;
constexpr int firstRetryMs = 1000;
constexpr int longestRetryMs = 5000;
constexpr int miscPeriodMs = 1000;  // keep-alive bookkeeping of the library

// Results of a call that say the connection is gone or going, not that the call was wrong.
bool connectionGoing(int rc) {
  return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NOMEM ||
         rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_KEEPALIVE;
}

std::string errnoText(int e) { return e == 0 ? std::string("connection closed") : std::string(std::strerror(e)); }

struct Client {
  enum class Role { State, Availability };
  enum class Phase { Idle, Connecting, Up };

  Role role = Role::State;
  std::string clientId;
  mosquitto* mosq = nullptr;
  Phase phase = Phase::Idle;
  int fd = -1;
  bool pollingIn = true;
  bool pollingOut = false;
  uint32_t connection = 0;  // counts connect attempts
  int64_t nextAttemptMs = 0;
  int64_t connectStartMs = 0;
  int failures = 0;

  // Availability client: its meter's topic and what it says there.
  std::string availabilityTopic;
  bool online = false;

  // State client.
  struct InFlight {
    int mid;
    int meter;
    uint64_t seq;
  };
  std::vector<std::string> stateTopics;  // per meter; empty once removed
  std::vector<std::pair<int, DiscoveryConfig>> discovery;  // meter (-1: the gateway), config
  std::string statusTopic, status;
  std::deque<StateMessage> queue;  // handed over, not yet sent
  std::deque<InFlight> inflight;   // sent, in the order sent
  MqttHub::Acked acked;            // not yet reported
  MqttHub::Acked refused;          // by the library, not yet reported
  int refusedCode = MOSQ_ERR_SUCCESS;
  int64_t ackedSinceMs = 0;
  std::string payload;

  // Set by the library's callbacks, looked at once its call has returned.
  bool justUp = false;
  bool connackRefused = false;
  int connackCode = 0;
  bool lost = false;
  int lostCode = 0;
  int lostErrno = 0;
  std::string libraryError;  // the library's last error line while connecting
};

struct Command {
  enum class Kind { AddClient, AddMeter, Discovery, RemoveMeter, Status, Publish, Availability, Retire, Stop };
  Kind kind = Kind::AddClient;
  Client* client = nullptr;
  uint32_t connection = 0;
  bool online = false;
  int graceMs = 0;
  int meter = 0;
  std::string stateTopic;  // or the status
  std::vector<DiscoveryConfig> discovery;
  std::vector<std::string> clear;
  std::vector<StateMessage> messages;
};

struct Event {
  enum class Kind { Connected, Disconnected, Acked, Refused, Log };
  Kind kind = Kind::Log;
  uint32_t connection = 0;
  MqttHub::Acked acked;
  std::string text;
};

struct IoThread {
  int epfd = -1;
  int wakeFd = -1;
  std::thread thread;
  std::mutex m;
  std::vector<Command> inbox;
  std::vector<Client*> clients;  // owned by the hub
  bool stopping = false;
  int64_t stopDeadlineMs = 0;
  int64_t nextMiscMs = 0;  // every client's keep-alive bookkeeping, in one pass
};

// What the last failed check of a broker's certificate in this thread found ("IP address
// mismatch"); the check runs inside the library's calls of the thread.
thread_local std::string certificateFailure;

int verifyBroker(int ok, X509_STORE_CTX* store) {
  if (ok == 0 && certificateFailure.empty())
    certificateFailure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  return ok;
}

std::string openSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// The TLS set-up of every client: certificates verified against `cafile` and made out to
// `host` (a name or an address), TLS 1.2 at least. Null, with the reason, when the CA file
// cannot be used.
SSL_CTX* makeTlsContext(const std::string& cafile, const std::string& host, std::string& error) {
  if (FILE* f = std::fopen(cafile.c_str(), "r")) {
    std::fclose(f);
  } else {
    error = "cannot read " + cafile + ": " + std::strerror(errno);
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = "cannot set up TLS: " + openSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, cafile.c_str(), nullptr) != 1) {
    error = cafile + " holds no PEM certificate (" + openSslError() + ")";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyBroker);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  unsigned char address[16];
  const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
  if (!host.empty()) {
    if (literal) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  return ctx;
}

Client& clientOf(void* obj) { return *static_cast<Client*>(obj); }

void onConnect(mosquitto*, void* obj, int rc) {
  Client& c = clientOf(obj);
  if (rc == 0) {
    c.justUp = true;
  } else {
    c.connackRefused = true;
    c.connackCode = rc;
  }
}

void onDisconnect(mosquitto*, void* obj, int rc) {
  Client& c = clientOf(obj);
  c.lost = true;
  c.lostCode = rc;
  c.lostErrno = errno;
}

void onPublish(mosquitto*, void* obj, int mid) {
  Client& c = clientOf(obj);
  if (c.inflight.empty()) return;  // availability or discovery
  // Acknowledgements come in the order sent; search only when one is out of turn.
  auto it = c.inflight.begin();
  if (it->mid != mid) {
    it = std::find_if(c.inflight.begin(), c.inflight.end(), [&](const Client::InFlight& f) { return f.mid == mid; });
    if (it == c.inflight.end()) return;
  }
  if (c.acked.empty() && c.refused.empty()) c.ackedSinceMs = monotonicMs();
  c.acked.emplace_back(it->meter, it->seq);
  c.inflight.erase(it);
}

void onLog(mosquitto*, void* obj, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  clientOf(obj).libraryError = text;
}

}  // namespace

struct MqttHub::Impl {
  MqttSettings settings;
  Events events;
  std::string where;  // host:port, for messages
  int eventFd = -1;   // readable while events wait for drain()
  SSL_CTX* tls = nullptr;  // shared by the clients (each holds a reference); null: no TLS

  std::unique_ptr<Client> state;
  std::vector<std::unique_ptr<Client>> availability;  // per meter; the owner adds
  IoThread stateThread;
  IoThread availabilityThread;
  bool stopped = false;

  std::mutex eventsMutex;
  std::vector<Event> outbox;
  bool drainPosted = false;

  std::mutex logMutex;
  std::string lastLog;  // one line for what many clients report alike

  void send(IoThread& t, Command c) {
    {
      std::lock_guard lk(t.m);
      t.inbox.push_back(std::move(c));
    }
    const uint64_t one = 1;
    (void)!::write(t.wakeFd, &one, sizeof one);
  }

  void post(std::vector<Event>& batch) {
    if (batch.empty()) return;
    bool wake = false;
    {
      std::lock_guard lk(eventsMutex);
      for (Event& e : batch) outbox.push_back(std::move(e));
      if (!drainPosted) drainPosted = wake = true;
    }
    batch.clear();
    if (wake) {
      const uint64_t one = 1;
      (void)!::write(eventFd, &one, sizeof one);
    }
  }

  void drain() {
    std::vector<Event> batch;
    {
      uint64_t count = 0;
      (void)!::read(eventFd, &count, sizeof count);
      std::lock_guard lk(eventsMutex);
      batch.swap(outbox);
      drainPosted = false;
    }
    for (const Event& e : batch) {
      switch (e.kind) {
        case Event::Kind::Connected:
          if (events.connected) events.connected(e.connection);
          break;
        case Event::Kind::Disconnected:
          if (events.disconnected) events.disconnected();
          break;
        case Event::Kind::Acked:
          if (events.acked) events.acked(e.acked);
          break;
        case Event::Kind::Refused:
          if (events.refused) events.refused(e.acked, e.text);
          break;
        case Event::Kind::Log:
          if (events.log) events.log(e.text);
          break;
      }
    }
  }

  // A line that many clients would say alike goes out once, until something changes.
  void logOnce(std::vector<Event>& batch, const std::string& text) {
    std::lock_guard lk(logMutex);
    if (text == lastLog) return;
    lastLog = text;
    Event e;
    e.text = "MQTT: " + text;
    batch.push_back(std::move(e));
  }

  void reportAcked(Client& c, std::vector<Event>& batch) {
    if (!c.refused.empty()) {
      Event e;
      e.kind = Event::Kind::Refused;
      e.acked.swap(c.refused);
      e.text = mosquitto_strerror(c.refusedCode);
      batch.push_back(std::move(e));
    }
    if (c.acked.empty()) return;
    Event e;
    e.kind = Event::Kind::Acked;
    e.acked.swap(c.acked);
    batch.push_back(std::move(e));
  }

  void run(IoThread& t);
  void handle(IoThread& t, Command& c, std::vector<Event>& batch);
  void startConnect(IoThread& t, Client& c, std::vector<Event>& batch);
  void afterCall(IoThread& t, Client& c, std::vector<Event>& batch);
  void teardown(IoThread& t, Client& c, const std::string& why, std::vector<Event>& batch);
  void watch(IoThread& t, Client& c);
  void pump(Client& c, std::vector<Event>& batch);
  void sendAvailability(Client& c);
  void retained(Client& c, const std::string& topic, std::string_view payload) {
    mosquitto_publish(c.mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
  }
  void replaceDiscovery(Client& c, int meter, std::vector<DiscoveryConfig> configs, const std::vector<std::string>& clear);
  std::string lossReason(const Client& c) const;
};

// The state client's acknowledgements are awaited only while readings wait for room in the
// window (or at the end); otherwise they are picked up at the thread's next wake-up, which
// the next hand-over brings anyway.
void MqttHub::Impl::watch(IoThread& t, Client& c) {
  if (c.mosq == nullptr) return;
  const int fd = mosquitto_socket(c.mosq);
  if (fd < 0) return;
  const bool in = c.role == Client::Role::Availability || c.phase != Client::Phase::Up || !c.queue.empty() ||
                  t.stopping;
  const bool out = mosquitto_want_write(c.mosq);
  epoll_event ev{};
  ev.events = (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  if (fd != c.fd) {
    c.fd = fd;
    epoll_ctl(t.epfd, EPOLL_CTL_ADD, fd, &ev);
  } else if (in != c.pollingIn || out != c.pollingOut) {
    epoll_ctl(t.epfd, EPOLL_CTL_MOD, fd, &ev);
  }
  c.pollingIn = in;
  c.pollingOut = out;
}

// Sends queued readings while fewer than `window` await their acknowledgement.
void MqttHub::Impl::pump(Client& c, std::vector<Event>& batch) {
  if (c.phase != Client::Phase::Up) return;
  while (!c.queue.empty() && c.inflight.size() < window) {
    const StateMessage& m = c.queue.front();
    const auto meter = static_cast<std::size_t>(m.meter);
    if (meter >= c.stateTopics.size() || c.stateTopics[meter].empty()) {
      c.queue.pop_front();
      continue;
    }
    stateJson(m.state, c.payload);
    int mid = 0;
    const int rc = mosquitto_publish(c.mosq, &mid, c.stateTopics[meter].c_str(), static_cast<int>(c.payload.size()),
                                     c.payload.data(), 1, false);
    if (connectionGoing(rc)) return;  // the owner hands them again after the next connect
    if (rc == MOSQ_ERR_SUCCESS) {
      c.inflight.push_back({mid, m.meter, m.state.values.seq});
    } else {
      // Refused for what it is (its topic, its size): it would be refused again.
      if (c.refused.empty() && c.acked.empty()) c.ackedSinceMs = monotonicMs();
      if (!c.refused.empty() && rc != c.refusedCode) reportAcked(c, batch);
      c.refusedCode = rc;
      c.refused.emplace_back(m.meter, m.state.values.seq);
    }
    c.queue.pop_front();
  }
}

void MqttHub::Impl::sendAvailability(Client& c) {
  const std::string_view p = c.online ? payloadOnline : payloadOffline;
  mosquitto_publish(c.mosq, nullptr, c.availabilityTopic.c_str(), static_cast<int>(p.size()), p.data(), 1, true);
}

void MqttHub::Impl::startConnect(IoThread& t, Client& c, std::vector<Event>& batch) {
  ++c.connection;
  c.mosq = mosquitto_new(c.clientId.c_str(), true, &c);
  if (c.mosq == nullptr) {
    logOnce(batch, "cannot create a client: " + errnoText(errno));
    c.nextAttemptMs = monotonicMs() + longestRetryMs;
    return;
  }
  mosquitto_connect_callback_set(c.mosq, onConnect);
  mosquitto_disconnect_callback_set(c.mosq, onDisconnect);
  mosquitto_publish_callback_set(c.mosq, onPublish);
  mosquitto_log_callback_set(c.mosq, onLog);  // only until connected: it formats every line
  mosquitto_max_inflight_messages_set(c.mosq, static_cast<unsigned>(window));
  // TCP_NODELAY stays off (the library's default): a burst of readings leaves in few segments
  // while the first waits for its acknowledgement, which comes at once with the broker's.
  const std::string& willTopic = c.role == Client::Role::Availability ? c.availabilityTopic : settings.statusTopic;
  if (!willTopic.empty()) {
    const std::string_view will = c.role == Client::Role::Availability ? payloadOffline : settings.statusWill;
    const int rc = mosquitto_will_set(c.mosq, willTopic.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
      teardown(t, c, "cannot set the last will on " + willTopic + ": " + mosquitto_strerror(rc), batch);
      return;
    }
  }
  if (!settings.user.empty()) {
    mosquitto_username_pw_set(c.mosq, settings.user.c_str(), settings.password ? settings.password->c_str() : nullptr);
  }
  if (!settings.cafile.empty() && tls == nullptr) {
    teardown(t, c, "no TLS: the CA file " + settings.cafile + " cannot be used", batch);  // never in the clear
    return;
  }
  if (tls != nullptr) {
    mosquitto_int_option(c.mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);  // used as set up here
    const int rc = mosquitto_void_option(c.mosq, MOSQ_OPT_SSL_CTX, tls);
    if (rc != MOSQ_ERR_SUCCESS) {
      teardown(t, c, std::string("cannot set up TLS: ") + mosquitto_strerror(rc), batch);
      return;
    }
  }
  certificateFailure.clear();
  c.libraryError.clear();
  c.justUp = c.connackRefused = c.lost = false;
  c.phase = Client::Phase::Connecting;
  c.connectStartMs = monotonicMs();
  errno = 0;
  const int rc = mosquitto_connect_async(c.mosq, settings.broker.host.c_str(), settings.broker.port, keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why;
    if (rc == MOSQ_ERR_ERRNO) why = errnoText(errno);
    else if (rc == MOSQ_ERR_EAI) why = "the host name is not known";
    else why = mosquitto_strerror(rc);
    teardown(t, c, "cannot connect to " + where + ": " + why, batch);
    return;
  }
  afterCall(t, c, batch);
}

void MqttHub::Impl::teardown(IoThread& t, Client& c, const std::string& why, std::vector<Event>& batch) {
  const bool wasUp = c.phase == Client::Phase::Up;
  if (c.mosq != nullptr) {
    const int fd = mosquitto_socket(c.mosq);
    if (fd >= 0) epoll_ctl(t.epfd, EPOLL_CTL_DEL, fd, nullptr);
    mosquitto_destroy(c.mosq);  // drops whatever it still held: the owner hands it again
    c.mosq = nullptr;
  }
  c.fd = -1;
  c.pollingIn = true;
  c.pollingOut = false;
  c.phase = Client::Phase::Idle;
  if (c.role == Client::Role::State) {
    reportAcked(c, batch);  // before the owner hears that the rest is lost
    c.queue.clear();
    c.inflight.clear();
    if (wasUp) {
      Event e;
      e.kind = Event::Kind::Disconnected;
      batch.push_back(std::move(e));
    }
  }
  if (wasUp) c.failures = 0;
  const int delay = std::min(longestRetryMs, firstRetryMs << std::min(c.failures, 3));
  ++c.failures;
  c.nextAttemptMs = monotonicMs() + delay;
  if (!t.stopping) logOnce(batch, why + "; trying again");
}

std::string MqttHub::Impl::lossReason(const Client& c) const {
  if (c.phase == Client::Phase::Up) {
    std::string why = "connection to " + where + " lost";
    if (c.lostCode == MOSQ_ERR_ERRNO && c.lostErrno != 0) why += " (" + errnoText(c.lostErrno) + ")";
    else if (c.lostCode != 0 && c.lostCode != MOSQ_ERR_CONN_LOST) why += std::string(" (") + mosquitto_strerror(c.lostCode) + ")";
    return why;
  }
  if (c.lostCode == MOSQ_ERR_TLS || c.libraryError.rfind("OpenSSL", 0) == 0) {
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the reason is last.
    std::string reason = c.libraryError.empty() ? std::string(mosquitto_strerror(c.lostCode)) : c.libraryError;
    if (const auto colons = reason.rfind("::"); colons != std::string::npos) reason.erase(0, colons + 2);
    std::string check = "checked against " + settings.cafile;
    if (!certificateFailure.empty()) {
      std::string found = certificateFailure;
      if (found.find("mismatch") != std::string::npos)
        found += ": the broker's certificate is not made out to " + settings.broker.host;
      check = found + "; " + check;
    }
    return "TLS to " + where + " failed: " + reason + " (" + check + ")";
  }
  if (!c.libraryError.empty()) return "cannot connect to " + where + ": " + c.libraryError;
  if (c.lostCode == MOSQ_ERR_ERRNO || c.lostCode == MOSQ_ERR_CONN_LOST)
    return "cannot connect to " + where + ": " + errnoText(c.lostErrno);
  return "cannot connect to " + where + ": " + mosquitto_strerror(c.lostCode);
}

void MqttHub::Impl::afterCall(IoThread& t, Client& c, std::vector<Event>& batch) {
  if (c.connackRefused) {
    c.connackRefused = false;
    const std::string who = settings.user.empty() ? std::string("anonymous login") : "login of user " + settings.user;
    std::string reason = mosquitto_connack_string(c.connackCode);  // "Connection Refused: not authorised."
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    teardown(t, c, "the broker " + where + " refused the " + who + " (" + reason + ")", batch);
    return;
  }
  if (c.justUp) {
    c.justUp = false;
    c.phase = Client::Phase::Up;
    c.failures = 0;
    mosquitto_log_callback_set(c.mosq, nullptr);
    if (c.role == Client::Role::Availability) {
      sendAvailability(c);
    } else {
      if (!c.status.empty()) retained(c, c.statusTopic, c.status);
      for (const auto& [meter, d] : c.discovery) retained(c, d.topic, d.payload);
      Event e;
      e.kind = Event::Kind::Connected;
      e.connection = c.connection;
      batch.push_back(std::move(e));
      std::lock_guard lk(logMutex);
      lastLog.clear();
      Event said;
      said.text = "MQTT: connected to " + where;
      batch.push_back(std::move(said));
    }
  }
  if (c.lost) {
    c.lost = false;
    teardown(t, c, lossReason(c), batch);
    return;
  }
  if (!c.queue.empty()) pump(c, batch);
  watch(t, c);
}

void MqttHub::Impl::handle(IoThread& t, Command& cmd, std::vector<Event>& batch) {
  switch (cmd.kind) {
    case Command::Kind::AddClient:
      t.clients.push_back(cmd.client);
      startConnect(t, *cmd.client, batch);
      break;
    case Command::Kind::AddMeter:
      state->stateTopics.push_back(std::move(cmd.stateTopic));
      [[fallthrough]];
    case Command::Kind::Discovery:
      replaceDiscovery(*state, cmd.meter, std::move(cmd.discovery), cmd.clear);
      if (state->phase == Client::Phase::Up) afterCall(t, *state, batch);
      break;
    case Command::Kind::RemoveMeter: {
      Client& c = *state;
      c.stateTopics.at(static_cast<std::size_t>(cmd.meter)).clear();
      std::erase_if(c.queue, [&](const StateMessage& m) { return m.meter == cmd.meter; });
      replaceDiscovery(c, cmd.meter, {}, cmd.clear);
      if (c.phase == Client::Phase::Up) afterCall(t, c, batch);
      break;
    }
    case Command::Kind::Status: {
      Client& c = *state;
      c.status = std::move(cmd.stateTopic);
      if (c.phase == Client::Phase::Up) {
        retained(c, c.statusTopic, c.status);
        afterCall(t, c, batch);
      }
      break;
    }
    case Command::Kind::Retire: {
      // Offline, said with a clean disconnect (no will), and the client gone.
      Client& c = *cmd.client;
      std::erase(t.clients, &c);
      if (c.mosq == nullptr) break;
      const int fd = mosquitto_socket(c.mosq);
      if (fd >= 0) epoll_ctl(t.epfd, EPOLL_CTL_DEL, fd, nullptr);
      if (c.phase == Client::Phase::Up) {
        c.online = false;
        sendAvailability(c);
        mosquitto_disconnect(c.mosq);
        mosquitto_loop_write(c.mosq, 1);
      }
      mosquitto_destroy(c.mosq);
      c.mosq = nullptr;
      c.phase = Client::Phase::Idle;
      break;
    }
    case Command::Kind::Publish: {
      Client& c = *state;
      if (c.phase != Client::Phase::Up || c.connection != cmd.connection || t.stopping) return;
      c.queue.insert(c.queue.end(), std::make_move_iterator(cmd.messages.begin()),
                     std::make_move_iterator(cmd.messages.end()));
      pump(c, batch);
      afterCall(t, c, batch);
      break;
    }
    case Command::Kind::Availability: {
      Client& c = *cmd.client;
      c.online = cmd.online;
      if (c.phase == Client::Phase::Up) {
        sendAvailability(c);
        afterCall(t, c, batch);
      }
      break;
    }
    case Command::Kind::Stop:
      t.stopping = true;
      t.stopDeadlineMs = monotonicMs() + cmd.graceMs;
      for (Client* c : t.clients) {
        watch(t, *c);
        if (c->role != Client::Role::Availability) continue;
        c->online = false;
        if (c->phase == Client::Phase::Up) {
          sendAvailability(*c);
          afterCall(t, *c, batch);
        }
      }
      break;
  }
}

void MqttHub::Impl::replaceDiscovery(Client& c, int meter, std::vector<DiscoveryConfig> configs,
                                     const std::vector<std::string>& clear) {
  std::erase_if(c.discovery, [&](const auto& entry) { return entry.first == meter; });
  const bool up = c.phase == Client::Phase::Up;
  for (const std::string& topic : clear) {
    const bool kept = std::any_of(configs.begin(), configs.end(), [&](const DiscoveryConfig& d) { return d.topic == topic; });
    if (up && !kept) retained(c, topic, {});
  }
  for (DiscoveryConfig& d : configs) {
    if (up) retained(c, d.topic, d.payload);
    c.discovery.emplace_back(meter, std::move(d));
  }
}

void MqttHub::Impl::run(IoThread& t) {
  std::vector<Event> batch;
  std::vector<Command> commands;
  epoll_event ready[64];
  for (;;) {
    int64_t now = monotonicMs();
    int64_t next = t.nextMiscMs;
    for (const Client* c : t.clients) {
      if (c->phase == Client::Phase::Idle && !t.stopping) next = std::min(next, c->nextAttemptMs);
      if (c->phase == Client::Phase::Connecting) next = std::min(next, c->connectStartMs + answerTimeoutMs);
      if (!c->acked.empty() || !c->refused.empty()) next = std::min(next, c->ackedSinceMs + ackBatchMs);
    }
    if (t.stopping) next = std::min(next, t.stopDeadlineMs);
    const int timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, miscPeriodMs));
    const int n = epoll_wait(t.epfd, ready, 64, timeout);

    for (int i = 0; i < n; ++i) {
      if (ready[i].data.ptr == nullptr) {
        uint64_t count = 0;
        (void)!::read(t.wakeFd, &count, sizeof count);
        {
          std::lock_guard lk(t.m);
          commands.swap(t.inbox);
        }
        for (Command& c : commands) handle(t, c, batch);
        commands.clear();
        continue;
      }
      Client& c = *static_cast<Client*>(ready[i].data.ptr);
      if (c.mosq == nullptr || mosquitto_socket(c.mosq) != c.fd) continue;  // torn down in this pass
      int rc = MOSQ_ERR_SUCCESS;
      if (ready[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) rc = mosquitto_loop_read(c.mosq, 1);
      if (rc == MOSQ_ERR_SUCCESS && !c.lost && (ready[i].events & EPOLLOUT)) rc = mosquitto_loop_write(c.mosq, 1);
      // A failed TLS handshake comes back only as the result, without the disconnect callback.
      if (rc != MOSQ_ERR_SUCCESS && !c.lost) {
        c.lost = true;
        c.lostCode = rc;
        c.lostErrno = errno;
      }
      afterCall(t, c, batch);
    }

    // What came in for clients that are not waited on.
    for (Client* c : t.clients) {
      if (c->phase != Client::Phase::Up || c->pollingIn || c->mosq == nullptr) continue;
      const int rc = mosquitto_loop_read(c->mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS && !c->lost) {
        c->lost = true;
        c->lostCode = rc;
        c->lostErrno = errno;
      }
      afterCall(t, *c, batch);
    }

    now = monotonicMs();
    const bool misc = now >= t.nextMiscMs;
    if (misc) t.nextMiscMs = now + miscPeriodMs;
    for (Client* c : t.clients) {
      switch (c->phase) {
        case Client::Phase::Idle:
          if (!t.stopping && now >= c->nextAttemptMs) startConnect(t, *c, batch);
          break;
        case Client::Phase::Connecting:
          if (now - c->connectStartMs >= answerTimeoutMs) {
            teardown(t, *c,
                     "no answer from " + where + " within " + std::to_string(answerTimeoutMs / 1000) +
                         " s (is an MQTT broker listening there?)",
                     batch);
          }
          break;
        case Client::Phase::Up:
          if (misc) {
            mosquitto_loop_misc(c->mosq);
            afterCall(t, *c, batch);
          }
          break;
      }
      if ((!c->acked.empty() || !c->refused.empty()) && (now - c->ackedSinceMs >= ackBatchMs || t.stopping))
        reportAcked(*c, batch);
    }
    post(batch);

    if (t.stopping) {
      const bool settled = std::all_of(t.clients.begin(), t.clients.end(), [](const Client* c) {
        return c->phase != Client::Phase::Up || (c->inflight.empty() && !mosquitto_want_write(c->mosq));
      });
      if (settled || monotonicMs() >= t.stopDeadlineMs) break;
    }
  }
  // Clean disconnects: the broker keeps the retained "offline" and sends no will.
  for (Client* c : t.clients) {
    if (c->mosq == nullptr) continue;
    if (c->phase == Client::Phase::Up) {
      mosquitto_disconnect(c->mosq);
      mosquitto_loop_write(c->mosq, 1);
    }
    reportAcked(*c, batch);
    mosquitto_destroy(c->mosq);
    c->mosq = nullptr;
    c->phase = Client::Phase::Idle;
  }
  post(batch);
}

std::string MqttHub::caFileProblem(const std::string& cafile) {
  std::string error;
  if (SSL_CTX* ctx = makeTlsContext(cafile, {}, error)) SSL_CTX_free(ctx);
  return error;
}

MqttHub::MqttHub(MqttSettings settings, Events events) : d(std::make_unique<Impl>()) {
  mosquitto_lib_init();
  d->settings = std::move(settings);
  d->events = std::move(events);
  if (!d->settings.cafile.empty()) {
    std::string error;
    d->tls = makeTlsContext(d->settings.cafile, d->settings.broker.host, error);
    if (d->tls == nullptr && d->events.log) d->events.log("MQTT: " + error);
  }
  d->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  d->where = d->settings.broker.text();
  for (IoThread* t : {&d->stateThread, &d->availabilityThread}) {
    t->epfd = epoll_create1(EPOLL_CLOEXEC);
    t->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(t->epfd, EPOLL_CTL_ADD, t->wakeFd, &ev);
    t->thread = std::thread([this, t] { d->run(*t); });
  }
  d->state = std::make_unique<Client>();
  d->state->role = Client::Role::State;
  d->state->clientId = d->settings.clientId;
  d->state->statusTopic = d->settings.statusTopic;
  Command c;
  c.kind = Command::Kind::AddClient;
  c.client = d->state.get();
  d->send(d->stateThread, std::move(c));
}

MqttHub::~MqttHub() {
  stop(0);
  if (d->tls != nullptr) SSL_CTX_free(d->tls);
  ::close(d->eventFd);
  mosquitto_lib_cleanup();
}

int MqttHub::eventFd() const { return d->eventFd; }

void MqttHub::drain() { d->drain(); }

int MqttHub::addMeter(const std::string& meter, std::string stateTopic, std::string availabilityTopic,
                      std::vector<DiscoveryConfig> discovery) {
  const int index = static_cast<int>(d->availability.size());
  Command m;
  m.kind = Command::Kind::AddMeter;
  m.meter = index;
  m.stateTopic = std::move(stateTopic);
  m.discovery = std::move(discovery);
  d->send(d->stateThread, std::move(m));

  auto c = std::make_unique<Client>();
  c->role = Client::Role::Availability;
  c->clientId = d->settings.clientId + "-meter-" + meter_id::homeAssistantId(meter);
  c->availabilityTopic = std::move(availabilityTopic);
  Command add;
  add.kind = Command::Kind::AddClient;
  add.client = c.get();
  d->availability.push_back(std::move(c));
  d->send(d->availabilityThread, std::move(add));
  return index;
}

void MqttHub::setDiscovery(int meter, std::vector<DiscoveryConfig> discovery, std::vector<std::string> clear) {
  if (d->stopped) return;
  Command c;
  c.kind = Command::Kind::Discovery;
  c.meter = meter;
  c.discovery = std::move(discovery);
  c.clear = std::move(clear);
  d->send(d->stateThread, std::move(c));
}

void MqttHub::removeMeter(int meter, std::vector<std::string> clear) {
  if (d->stopped) return;
  Command c;
  c.kind = Command::Kind::RemoveMeter;
  c.meter = meter;
  c.clear = std::move(clear);
  d->send(d->stateThread, std::move(c));
  Command retire;
  retire.kind = Command::Kind::Retire;
  retire.client = d->availability[static_cast<std::size_t>(meter)].get();
  d->send(d->availabilityThread, std::move(retire));
}

void MqttHub::setStatus(std::string payload) {
  if (d->stopped) return;
  Command c;
  c.kind = Command::Kind::Status;
  c.stateTopic = std::move(payload);
  d->send(d->stateThread, std::move(c));
}

void MqttHub::publish(uint32_t connection, std::vector<StateMessage> messages) {
  if (d->stopped || messages.empty()) return;
  Command c;
  c.kind = Command::Kind::Publish;
  c.connection = connection;
  c.messages = std::move(messages);
  d->send(d->stateThread, std::move(c));
}

void MqttHub::setAvailability(int meter, bool online) {
  if (d->stopped) return;
  Command c;
  c.kind = Command::Kind::Availability;
  c.client = d->availability[static_cast<std::size_t>(meter)].get();
  c.online = online;
  d->send(d->availabilityThread, std::move(c));
}

void MqttHub::stop(int graceMs) {
  if (d->stopped) return;
  d->stopped = true;
  for (IoThread* t : {&d->stateThread, &d->availabilityThread}) {
    Command c;
    c.kind = Command::Kind::Stop;
    c.graceMs = graceMs;
    d->send(*t, std::move(c));
  }
  for (IoThread* t : {&d->stateThread, &d->availabilityThread}) {
    t->thread.join();
    ::close(t->epfd);
    ::close(t->wakeFd);
  }
  d->drain();
}
