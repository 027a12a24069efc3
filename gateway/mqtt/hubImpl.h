// The hub's state behind its façade, shared by the files of mqtt/: the clients, the two
// I/O threads and the outbox of events for the owner.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/ioThread.h"
#include "mqtt/mailbox.h"
#include "mqtt/mqttHub.h"

using mqtt::Client;
using mqtt::Command;
using mqtt::Event;
using mqtt::IoThread;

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

  // The mailbox (mailbox.cpp).
  void send(IoThread& t, Command c);
  void post(std::vector<Event>& batch);
  void drain();
  // A line that many clients would say alike goes out once, until something changes.
  void logOnce(std::vector<Event>& batch, const std::string& text);
  void reportAcked(Client& c, std::vector<Event>& batch);

  // The thread's loop (ioThread.cpp) and its commands (dispatch.cpp).
  void run(IoThread& t);
  void handle(IoThread& t, Command& c, std::vector<Event>& batch);
  // A client's life (clientMachine.cpp).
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
