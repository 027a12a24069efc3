// A test's own MQTT subscriber: takes every message on every topic, in the order received,
// and reconnects by itself.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>
#include <cstdint>
#include <mutex>

struct mosquitto;

class MqttProbe {
 public:
  struct Message {
    QString topic;
    QByteArray payload;
    bool retained = false;
    int64_t receivedNs = 0;  // CLOCK_MONOTONIC
  };
  struct Options {
    QString clientId;     // set: a persistent session under this id, which the broker keeps
    QString cafile;       // set: TLS, verified against it
    QString user, password;
  };

  MqttProbe(quint16 port, Options options);
  explicit MqttProbe(quint16 port) : MqttProbe(port, Options{}) {}
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // Waits until subscribed (Qt events are processed meanwhile).
  bool waitSubscribed(int timeoutMs = 15000);
  QVector<Message> messages() const;
  QVector<Message> on(const QString& topic) const;
  // The newest payload on a topic, or an empty array.
  QByteArray last(const QString& topic) const;
  // Every state message of a meter, parsed.
  QVector<QJsonObject> states(const QString& prefix, const QString& meter) const;

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onMessage(mosquitto*, void* self, const struct mosquitto_message* m);

  mosquitto* mosq_ = nullptr;
  mutable std::mutex m_;
  QVector<Message> messages_;
  bool subscribed_ = false;
};
