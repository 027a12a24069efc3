#include "mqttHub.h"

#include <mosquitto.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr int keepaliveSeconds = 30;
constexpr int firstRetryMs = 1000;
constexpr int longestRetryMs = 5000;
constexpr int miscPeriodMs = 1000;  // keep-alive bookkeeping of the library
constexpr std::size_t ioThreadsAtMost = 4;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Session;

struct Command {
  enum class Kind { Add, Publish, Availability, Stop };
  Kind kind = Kind::Add;
  Session* session = nullptr;
  uint32_t connection = 0;
  bool online = false;
  int graceMs = 0;
  std::vector<GatewayReading> rows;
};

struct Event {
  enum class Kind { Connected, Disconnected, Acked, Log } kind;
  int session = 0;
  uint32_t connection = 0;
  std::vector<uint64_t> seqs;
  std::string text;
};

struct Session {
  enum class State { Idle, Connecting, Up };

  int id = 0;
  std::string meter, clientId, stateTopic, availabilityTopic;
  std::vector<DiscoveryConfig> discovery;

  mosquitto* mosq = nullptr;
  State state = State::Idle;
  int fd = -1;
  bool pollingOut = false;
  uint32_t connection = 0;  // counts connect attempts
  int64_t nextAttemptMs = 0;
  int64_t connectStartMs = 0;
  int64_t nextMiscMs = 0;
  int failures = 0;
  bool online = false;
  std::deque<std::pair<int, uint64_t>> inflight;  // message id, seq; in the order sent
  std::vector<uint64_t> acked;                    // not yet reported

  // Set by the library's callbacks, looked at once its call has returned.
  bool justUp = false;
  bool refused = false;
  int refusedCode = 0;
  bool lost = false;
  int lostCode = 0;
  int lostErrno = 0;
  std::string libraryError;  // the library's last error line while connecting
};

struct IoThread {
  int epfd = -1;
  int wakeFd = -1;
  std::thread thread;
  std::mutex m;
  std::vector<Command> inbox;
  std::vector<Session*> sessions;  // owned by the hub
  bool stopping = false;
  int64_t stopDeadlineMs = 0;
};

std::string errnoText(int e) { return e == 0 ? std::string("connection closed") : std::string(std::strerror(e)); }

}  // namespace

struct MqttHub::Impl {
  MqttSettings settings;
  Events events;
  std::unique_ptr<QObject> receiver;  // in the owner's thread; queued calls die with it
  std::string where;  // host:port, for messages

  std::vector<std::unique_ptr<Session>> sessions;  // added by the owner only
  std::vector<IoThread*> threadOf;                 // per session; owner only
  std::vector<std::unique_ptr<IoThread>> threads;
  bool stopped = false;

  std::mutex eventsMutex;
  std::vector<Event> outbox;
  bool drainPosted = false;

  std::mutex logMutex;
  std::string lastLog;  // one line for what many clients report alike
  int upCount = 0;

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
    bool postNow = false;
    {
      std::lock_guard lk(eventsMutex);
      for (Event& e : batch) outbox.push_back(std::move(e));
      if (!drainPosted) drainPosted = postNow = true;
    }
    batch.clear();
    if (postNow) QMetaObject::invokeMethod(receiver.get(), [this] { drain(); }, Qt::QueuedConnection);
  }

  void drain() {
    std::vector<Event> batch;
    {
      std::lock_guard lk(eventsMutex);
      batch.swap(outbox);
      drainPosted = false;
    }
    for (const Event& e : batch) {
      switch (e.kind) {
        case Event::Kind::Connected:
          if (events.connected) events.connected(e.session, e.connection);
          break;
        case Event::Kind::Disconnected:
          if (events.disconnected) events.disconnected(e.session);
          break;
        case Event::Kind::Acked:
          if (events.acked) events.acked(e.session, e.seqs);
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
    batch.push_back({Event::Kind::Log, 0, 0, {}, "MQTT: " + text});
  }

  void run(IoThread& t);
  void startConnect(IoThread& t, Session& s, std::vector<Event>& batch);
  void afterCall(IoThread& t, Session& s, std::vector<Event>& batch);
  void teardown(IoThread& t, Session& s, const std::string& why, std::vector<Event>& batch);
  void sendAvailability(Session& s);
  void watch(IoThread& t, Session& s);
  void handle(IoThread& t, Command& c, std::vector<Event>& batch);
};

namespace {

Session& sessionOf(mosquitto*, void* obj) { return *static_cast<Session*>(obj); }

void onConnect(mosquitto* m, void* obj, int rc) {
  Session& s = sessionOf(m, obj);
  if (rc == 0) {
    s.justUp = true;
  } else {
    s.refused = true;
    s.refusedCode = rc;
  }
}

void onDisconnect(mosquitto* m, void* obj, int rc) {
  Session& s = sessionOf(m, obj);
  s.lost = true;
  s.lostCode = rc;
  s.lostErrno = errno;
}

void onPublish(mosquitto* m, void* obj, int mid) {
  Session& s = sessionOf(m, obj);
  if (s.inflight.empty()) return;  // availability or discovery
  // Acknowledgements come in the order sent; search only when one is out of turn.
  auto it = s.inflight.begin();
  if (it->first != mid) {
    it = std::find_if(s.inflight.begin(), s.inflight.end(), [&](const auto& e) { return e.first == mid; });
    if (it == s.inflight.end()) return;
  }
  s.acked.push_back(it->second);
  s.inflight.erase(it);
}

void onLog(mosquitto* m, void* obj, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  sessionOf(m, obj).libraryError = text;
}

}  // namespace

void MqttHub::Impl::watch(IoThread& t, Session& s) {
  if (s.mosq == nullptr) return;
  const int fd = mosquitto_socket(s.mosq);
  const bool out = mosquitto_want_write(s.mosq);
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
  ev.data.ptr = &s;
  if (fd != s.fd) {
    s.fd = fd;
    s.pollingOut = out;
    epoll_ctl(t.epfd, EPOLL_CTL_ADD, fd, &ev);
  } else if (out != s.pollingOut) {
    s.pollingOut = out;
    epoll_ctl(t.epfd, EPOLL_CTL_MOD, fd, &ev);
  }
}

void MqttHub::Impl::sendAvailability(Session& s) {
  const std::string_view p = s.online ? payloadOnline : payloadOffline;
  mosquitto_publish(s.mosq, nullptr, s.availabilityTopic.c_str(), static_cast<int>(p.size()), p.data(), 1, true);
}

void MqttHub::Impl::startConnect(IoThread& t, Session& s, std::vector<Event>& batch) {
  ++s.connection;
  s.mosq = mosquitto_new(s.clientId.c_str(), true, &s);
  if (s.mosq == nullptr) {
    logOnce(batch, "cannot create a client: " + errnoText(errno));
    s.nextAttemptMs = nowMs() + longestRetryMs;
    return;
  }
  mosquitto_connect_callback_set(s.mosq, onConnect);
  mosquitto_disconnect_callback_set(s.mosq, onDisconnect);
  mosquitto_publish_callback_set(s.mosq, onPublish);
  mosquitto_log_callback_set(s.mosq, onLog);  // only until connected: it formats every line
  mosquitto_max_inflight_messages_set(s.mosq, static_cast<unsigned>(window + 16));
  mosquitto_int_option(s.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_will_set(s.mosq, s.availabilityTopic.c_str(), static_cast<int>(payloadOffline.size()),
                     payloadOffline.data(), 1, true);
  if (!settings.user.empty()) {
    mosquitto_username_pw_set(s.mosq, settings.user.c_str(),
                              settings.password ? settings.password->c_str() : nullptr);
  }
  if (!settings.cafile.empty()) {
    const int rc = mosquitto_tls_set(s.mosq, settings.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      teardown(t, s, "cannot use the CA file " + settings.cafile + ": " + mosquitto_strerror(rc), batch);
      return;
    }
  }
  s.libraryError.clear();
  s.justUp = s.refused = s.lost = false;
  s.state = Session::State::Connecting;
  s.connectStartMs = nowMs();
  errno = 0;
  const int rc = mosquitto_connect_async(s.mosq, settings.broker.host.c_str(), settings.broker.port, keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why;
    if (rc == MOSQ_ERR_ERRNO) why = errnoText(errno);
    else if (rc == MOSQ_ERR_EAI) why = "the host name is not known";
    else why = mosquitto_strerror(rc);
    teardown(t, s, "cannot connect to " + where + ": " + why, batch);
    return;
  }
  watch(t, s);
  afterCall(t, s, batch);
}

void MqttHub::Impl::teardown(IoThread& t, Session& s, const std::string& why, std::vector<Event>& batch) {
  const bool wasUp = s.state == Session::State::Up;
  if (s.mosq != nullptr) {
    const int fd = mosquitto_socket(s.mosq);
    if (fd >= 0) epoll_ctl(t.epfd, EPOLL_CTL_DEL, fd, nullptr);
    mosquitto_destroy(s.mosq);  // drops whatever it still held: the owner hands it again
    s.mosq = nullptr;
  }
  s.fd = -1;
  s.pollingOut = false;
  s.inflight.clear();
  s.state = Session::State::Idle;
  if (!s.acked.empty()) {
    batch.push_back({Event::Kind::Acked, s.id, s.connection, std::move(s.acked), {}});
    s.acked.clear();
  }
  if (wasUp) {
    s.failures = 0;
    batch.push_back({Event::Kind::Disconnected, s.id, s.connection, {}, {}});
    std::lock_guard lk(logMutex);
    --upCount;
  }
  const int delay = std::min(longestRetryMs, firstRetryMs << std::min(s.failures, 3));
  ++s.failures;
  s.nextAttemptMs = nowMs() + delay;
  if (!t.stopping) logOnce(batch, why + "; trying again");
}

void MqttHub::Impl::afterCall(IoThread& t, Session& s, std::vector<Event>& batch) {
  if (s.refused) {
    s.refused = false;
    std::string who = settings.user.empty() ? std::string("anonymous login") : "login of user " + settings.user;
    std::string reason = mosquitto_connack_string(s.refusedCode);  // "Connection Refused: not authorised."
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    teardown(t, s, "the broker " + where + " refused the " + who + " (" + reason + ")", batch);
    return;
  }
  if (s.justUp) {
    s.justUp = false;
    s.state = Session::State::Up;
    s.failures = 0;
    s.nextMiscMs = nowMs() + miscPeriodMs;
    mosquitto_log_callback_set(s.mosq, nullptr);
    for (const DiscoveryConfig& c : s.discovery) {
      mosquitto_publish(s.mosq, nullptr, c.topic.c_str(), static_cast<int>(c.payload.size()), c.payload.data(), 1,
                        true);
    }
    sendAvailability(s);
    batch.push_back({Event::Kind::Connected, s.id, s.connection, {}, {}});
    std::lock_guard lk(logMutex);
    if (upCount++ == 0) {
      lastLog.clear();
      batch.push_back({Event::Kind::Log, 0, 0, {}, "MQTT: connected to " + where});
    }
  }
  if (!s.acked.empty()) {
    batch.push_back({Event::Kind::Acked, s.id, s.connection, std::move(s.acked), {}});
    s.acked.clear();
  }
  if (s.lost) {
    s.lost = false;
    std::string why;
    if (s.state == Session::State::Up) {
      why = "connection to " + where + " lost";
      if (s.lostCode == MOSQ_ERR_ERRNO && s.lostErrno != 0) why += " (" + errnoText(s.lostErrno) + ")";
      else if (s.lostCode != 0 && s.lostCode != MOSQ_ERR_CONN_LOST) why += std::string(" (") + mosquitto_strerror(s.lostCode) + ")";
    } else if (s.lostCode == MOSQ_ERR_TLS || s.libraryError.rfind("OpenSSL", 0) == 0) {
      // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the reason is last.
      std::string reason = s.libraryError.empty() ? std::string(mosquitto_strerror(s.lostCode)) : s.libraryError;
      if (const auto colons = reason.rfind("::"); colons != std::string::npos) reason.erase(0, colons + 2);
      why = "TLS to " + where + " failed: " + reason + " (checked against " + settings.cafile + ")";
    } else if (!s.libraryError.empty()) {
      why = "cannot connect to " + where + ": " + s.libraryError;
    } else if (s.lostCode == MOSQ_ERR_ERRNO || s.lostCode == MOSQ_ERR_CONN_LOST) {
      why = "cannot connect to " + where + ": " + errnoText(s.lostErrno);
    } else {
      why = "cannot connect to " + where + ": " + mosquitto_strerror(s.lostCode);
    }
    teardown(t, s, why, batch);
    return;
  }
  watch(t, s);
}

void MqttHub::Impl::handle(IoThread& t, Command& c, std::vector<Event>& batch) {
  switch (c.kind) {
    case Command::Kind::Add:
      t.sessions.push_back(c.session);
      startConnect(t, *c.session, batch);
      break;
    case Command::Kind::Publish: {
      Session* s = c.session;
      if (s->state != Session::State::Up || s->connection != c.connection || t.stopping) return;
      std::string payload;
      for (const GatewayReading& r : c.rows) {
        stateJson(r, payload);
        int mid = 0;
        const int rc = mosquitto_publish(s->mosq, &mid, s->stateTopic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) break;  // the connection is going; the owner hands them again
        s->inflight.emplace_back(mid, r.seq);
      }
      afterCall(t, *s, batch);
      break;
    }
    case Command::Kind::Availability: {
      Session* s = c.session;
      s->online = c.online;
      if (s->state == Session::State::Up) {
        sendAvailability(*s);
        afterCall(t, *s, batch);
      }
      break;
    }
    case Command::Kind::Stop:
      t.stopping = true;
      t.stopDeadlineMs = nowMs() + c.graceMs;
      for (Session* s : t.sessions) {
        s->online = false;
        if (s->state == Session::State::Up) {
          sendAvailability(*s);
          afterCall(t, *s, batch);
        }
      }
      break;
  }
}

void MqttHub::Impl::run(IoThread& t) {
  std::vector<Event> batch;
  std::vector<Command> commands;
  epoll_event ready[64];
  for (;;) {
    int64_t now = nowMs();
    int64_t next = now + miscPeriodMs;
    for (Session* s : t.sessions) {
      if (s->state == Session::State::Idle && !t.stopping) next = std::min(next, s->nextAttemptMs);
      if (s->state == Session::State::Connecting) next = std::min(next, s->connectStartMs + answerTimeoutMs);
      if (s->state == Session::State::Up) next = std::min(next, s->nextMiscMs);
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
      Session& s = *static_cast<Session*>(ready[i].data.ptr);
      if (s.mosq == nullptr || mosquitto_socket(s.mosq) != s.fd) continue;  // torn down in this pass
      int rc = MOSQ_ERR_SUCCESS;
      if (ready[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) rc = mosquitto_loop_read(s.mosq, 1);
      if (rc == MOSQ_ERR_SUCCESS && !s.lost && (ready[i].events & EPOLLOUT)) rc = mosquitto_loop_write(s.mosq, 1);
      // A failed TLS handshake comes back only as the result, without the disconnect callback.
      if (rc != MOSQ_ERR_SUCCESS && !s.lost) {
        s.lost = true;
        s.lostCode = rc;
        s.lostErrno = errno;
      }
      afterCall(t, s, batch);
    }

    now = nowMs();
    for (Session* s : t.sessions) {
      switch (s->state) {
        case Session::State::Idle:
          if (!t.stopping && now >= s->nextAttemptMs) startConnect(t, *s, batch);
          break;
        case Session::State::Connecting:
          if (now - s->connectStartMs >= answerTimeoutMs) {
            teardown(t, *s,
                     "no answer from " + where + " within " + std::to_string(answerTimeoutMs / 1000) +
                         " s (is an MQTT broker listening there?)",
                     batch);
          }
          break;
        case Session::State::Up:
          if (now >= s->nextMiscMs) {
            s->nextMiscMs = now + miscPeriodMs;
            mosquitto_loop_misc(s->mosq);
            afterCall(t, *s, batch);
          }
          break;
      }
    }
    post(batch);

    if (t.stopping) {
      const bool settled = std::all_of(t.sessions.begin(), t.sessions.end(), [](const Session* s) {
        return s->state != Session::State::Up || (s->inflight.empty() && !mosquitto_want_write(s->mosq));
      });
      if (settled || nowMs() >= t.stopDeadlineMs) break;
    }
  }
  // Clean disconnects: the broker keeps the retained "offline" and sends no will.
  for (Session* s : t.sessions) {
    if (s->mosq == nullptr) continue;
    if (s->state == Session::State::Up) {
      mosquitto_disconnect(s->mosq);
      mosquitto_loop_write(s->mosq, 1);
    }
    if (!s->acked.empty()) batch.push_back({Event::Kind::Acked, s->id, s->connection, std::move(s->acked), {}});
    mosquitto_destroy(s->mosq);
    s->mosq = nullptr;
    s->state = Session::State::Idle;
  }
  post(batch);
}

MqttHub::MqttHub(MqttSettings settings, Events events) : d(std::make_unique<Impl>()) {
  mosquitto_lib_init();
  d->settings = std::move(settings);
  d->events = std::move(events);
  d->receiver = std::make_unique<QObject>();
  const std::string& host = d->settings.broker.host;
  d->where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ':' +
             std::to_string(d->settings.broker.port);
}

MqttHub::~MqttHub() {
  stop(0);
  mosquitto_lib_cleanup();
}

int MqttHub::addSession(const std::string& meter, std::string stateTopic, std::string availabilityTopic,
                        std::vector<DiscoveryConfig> discovery) {
  auto s = std::make_unique<Session>();
  s->id = static_cast<int>(d->sessions.size());
  s->meter = meter;
  s->clientId = d->settings.clientPrefix + meter;
  s->stateTopic = std::move(stateTopic);
  s->availabilityTopic = std::move(availabilityTopic);
  s->discovery = std::move(discovery);
  const int id = s->id;
  d->sessions.push_back(std::move(s));

  IoThread* t = nullptr;
  if (d->threads.size() < ioThreadsAtMost) {
    auto fresh = std::make_unique<IoThread>();
    fresh->epfd = epoll_create1(EPOLL_CLOEXEC);
    fresh->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(fresh->epfd, EPOLL_CTL_ADD, fresh->wakeFd, &ev);
    t = fresh.get();
    fresh->thread = std::thread([this, t] { d->run(*t); });
    d->threads.push_back(std::move(fresh));
  } else {
    t = d->threads[static_cast<std::size_t>(id) % d->threads.size()].get();
  }
  d->threadOf.push_back(t);
  Command c;
  c.kind = Command::Kind::Add;
  c.session = d->sessions.back().get();
  d->send(*t, std::move(c));
  return id;
}

void MqttHub::publish(int session, uint32_t connection, std::vector<GatewayReading> rows) {
  if (d->stopped || rows.empty()) return;
  Command c;
  c.kind = Command::Kind::Publish;
  c.session = d->sessions[static_cast<std::size_t>(session)].get();
  c.connection = connection;
  c.rows = std::move(rows);
  d->send(*d->threadOf[static_cast<std::size_t>(session)], std::move(c));
}

void MqttHub::setAvailability(int session, bool online) {
  if (d->stopped) return;
  Command c;
  c.kind = Command::Kind::Availability;
  c.session = d->sessions[static_cast<std::size_t>(session)].get();
  c.online = online;
  d->send(*d->threadOf[static_cast<std::size_t>(session)], std::move(c));
}

void MqttHub::stop(int graceMs) {
  if (d->stopped) return;
  d->stopped = true;
  for (auto& t : d->threads) {
    Command c;
    c.kind = Command::Kind::Stop;
    c.graceMs = graceMs;
    d->send(*t, std::move(c));
  }
  for (auto& t : d->threads) {
    t->thread.join();
    ::close(t->epfd);
    ::close(t->wakeFd);
  }
  d->threads.clear();
  d->drain();
}
