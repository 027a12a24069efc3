// The commands of the hub's owner, carried out on the I/O thread that they are for.
#include <sys/epoll.h>

#include <algorithm>
#include <iterator>

#include "clocks.h"
#include "mqtt/hubImpl.h"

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
      // A removed meter's availability cleared (an empty retained message), a clean disconnect
      // (no will), and the client gone.
      Client& c = *cmd.client;
      std::erase(t.clients, &c);
      if (c.mosq == nullptr) break;
      const int fd = mosquitto_socket(c.mosq);
      if (fd >= 0) epoll_ctl(t.epfd, EPOLL_CTL_DEL, fd, nullptr);
      if (c.phase == Client::Phase::Up) {
        c.online = false;
        mosquitto_publish(c.mosq, nullptr, c.availabilityTopic.c_str(), 0, nullptr, 1, true);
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
