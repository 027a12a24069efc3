#include "mqtt/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clocks.h"

namespace mqtt {

bool connectionGoing(int rc) {
  return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NOMEM ||
         rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_KEEPALIVE;
}

std::string errnoText(int e) { return e == 0 ? std::string("connection closed") : std::string(std::strerror(e)); }

namespace {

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

void setCallbacks(mosquitto* mosq) {
  mosquitto_connect_callback_set(mosq, onConnect);
  mosquitto_disconnect_callback_set(mosq, onDisconnect);
  mosquitto_publish_callback_set(mosq, onPublish);
  mosquitto_log_callback_set(mosq, onLog);
}

void dropLogCallback(mosquitto* mosq) { mosquitto_log_callback_set(mosq, nullptr); }

}  // namespace mqtt
