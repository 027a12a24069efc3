// The gateway's side of the MQTT broker. One client carries every meter's state messages
// (and the discovery configs), so that a burst of readings goes out in one write and comes
// back acknowledged in one read. Each meter also has a client of its own that carries only
// its availability: its last will, which the broker publishes when the gateway vanishes, is
// that meter's "offline". The clients are driven by two network threads (libmosquitto's
// non-blocking calls under epoll); the owner talks to them from its own thread and hears
// back when it calls drain().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/options.h"
#include "mqtt/haDiscovery.h"
#include "mqtt/stateMessage.h"

struct MqttSettings {
  BrokerAddress broker;
  std::string user;                     // empty: no login
  std::optional<std::string> password;  // held in memory only
  std::string cafile;                   // TLS when set
  std::string clientId;                 // of the state client; a meter's is this + "-meter-" + its
                                        // Home Assistant id (unique among the meters)
  // The gateway's status (retained), carried by the state client, with `statusWill` as its
  // last will; no status when the topic is empty.
  std::string statusTopic;
  std::string statusWill;
};

class MqttHub {
 public:
  using Acked = std::vector<std::pair<int, uint64_t>>;  // meter, seq

  // Called from drain(), in the owner's thread.
  struct Events {
    // The state client is connected; readings for it go out with this connection's number.
    std::function<void(uint32_t connection)> connected;
    // Its connection is gone: readings handed over and not acknowledged will not be.
    std::function<void()> disconnected;
    // The broker acknowledged these readings, in the order sent.
    std::function<void(const Acked&)> acked;
    // The client library refused to publish these readings (`reason` is its own); they are
    // not sent, and the rest go on.
    std::function<void(const Acked& refused, const std::string& reason)> refused;
    std::function<void(const std::string&)> log;
  };

  // State messages sent and not yet acknowledged, at most.
  static constexpr std::size_t window = 256;
  // Longest wait for the broker's answer to a connect.
  static constexpr int answerTimeoutMs = 5000;
  // Acknowledgements are handed to the owner in batches at least this far apart: they free
  // room for more and mark readings published, neither of which is in a hurry.
  static constexpr int ackBatchMs = 50;

  // Why `cafile` cannot verify a broker (not readable, no PEM certificate in it); empty when
  // it can.
  static std::string caFileProblem(const std::string& cafile);

  MqttHub(MqttSettings settings, Events events);
  ~MqttHub();
  MqttHub(const MqttHub&) = delete;
  MqttHub& operator=(const MqttHub&) = delete;

  // A meter: its topics, its discovery configs (sent retained by the state client after
  // every connect) and its availability client, which connects at once. Returns its number.
  int addMeter(const std::string& meter, std::string stateTopic, std::string availabilityTopic,
               std::vector<DiscoveryConfig> discovery);
  // Replaces a meter's discovery configs (-1: the gateway's own) and publishes them; the
  // topics of `clear` that are not among them get an empty retained message (Home Assistant
  // then removes their entities).
  void setDiscovery(int meter, std::vector<DiscoveryConfig> discovery, std::vector<std::string> clear);
  // The meter is gone: its state messages are dropped, its configs cleared as above, its
  // availability set offline and its client disconnected. Its number is not used again.
  void removeMeter(int meter, std::vector<std::string> clear);
  // The gateway's status, retained; sent now when connected, and again after every connect.
  void setStatus(std::string payload);
  // State messages, QoS 1, on the given connection of the state client, sent in the order
  // handed over as the window allows; messages for a connection that has ended are dropped
  // (the owner hands them again after the next `connected`).
  void publish(uint32_t connection, std::vector<StateMessage> messages);
  // Retained availability of a meter; sent now if its client is connected, and again after
  // every connect.
  void setAvailability(int meter, bool online);
  // Every meter offline, state messages given up to graceMs to be acknowledged, clean
  // disconnects, threads joined. Events still pending are delivered before it returns.
  void stop(int graceMs);

  // Readable while events wait; drain() then delivers them.
  int eventFd() const;
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
