// A client's life on its I/O thread: connect, what the library's callbacks found after each
// call, the state client's window of state messages, retained messages, and the teardown and
// its retry.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "clocks.h"
#include "mqtt/hubImpl.h"
#include "mqtt/stateMessage.h"
#include "mqtt/tls.h"
#include "mqtt/topics.h"

using namespace mqtt;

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
  setCallbacks(c.mosq);  // the log callback only until connected: it formats every line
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
  certificateFailure().clear();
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
    if (!certificateFailure().empty()) {
      std::string found = certificateFailure();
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
    dropLogCallback(c.mosq);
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
