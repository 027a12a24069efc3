#include "mqtt/mqttHub.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "meterId.h"
#include "mqtt/hubImpl.h"
#include "mqtt/tls.h"

using namespace mqtt;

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
