// The gateway's side of the MQTT broker: one client per meter, so that the broker's last
// will of each client marks its own meter offline when the gateway vanishes. The clients are
// driven by a few network threads (libmosquitto's non-blocking calls under epoll); the
// owner talks to them from its Qt thread and hears back in it.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "payload.h"

struct MqttSettings {
  BrokerAddress broker;
  std::string user;                     // empty: no login
  std::optional<std::string> password;  // held in memory only
  std::string cafile;                   // TLS when set
  std::string clientPrefix;             // a meter's client id is this + its id
};

class MqttHub {
 public:
  // Called in the thread that made the hub, from its event loop.
  struct Events {
    // The client is connected; rows for it go out with this connection's number.
    std::function<void(int session, uint32_t connection)> connected;
    // The connection is gone: rows handed over and not acknowledged will not be.
    std::function<void(int session)> disconnected;
    // The broker acknowledged these readings (seq numbers, in the order sent).
    std::function<void(int session, const std::vector<uint64_t>& seqs)> acked;
    std::function<void(const std::string&)> log;
  };

  // Readings a client has out at a time: handed over and not yet acknowledged.
  static constexpr std::size_t window = 256;
  // Longest wait for the broker's answer to a connect.
  static constexpr int answerTimeoutMs = 5000;

  MqttHub(MqttSettings settings, Events events);
  ~MqttHub();
  MqttHub(const MqttHub&) = delete;
  MqttHub& operator=(const MqttHub&) = delete;

  // One client per meter; it connects at once and reconnects by itself. Returns its number.
  int addSession(const std::string& meter, std::string stateTopic, std::string availabilityTopic,
                 std::vector<DiscoveryConfig> discovery);
  // State messages, QoS 1, on the given connection; rows for a connection that has ended are
  // dropped (the owner hands them again after the next `connected`).
  void publish(int session, uint32_t connection, std::vector<GatewayReading> rows);
  // Retained availability; sent now if connected and again after every connect.
  void setAvailability(int session, bool online);
  // Every meter offline, in-flight readings given up to graceMs to be acknowledged, clean
  // disconnects, threads joined. Events still pending are delivered before it returns.
  void stop(int graceMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
