#include "mqttProbe.h"

#include <mosquitto.h>
#include <time.h>

#include <QJsonDocument>
#include <QtTest>

MqttProbe::MqttProbe(quint16 port, Options options) {
  mosquitto_lib_init();
  const QByteArray id = options.clientId.toUtf8();
  const bool persistent = !id.isEmpty();
  mosq_ = mosquitto_new(persistent ? id.constData() : nullptr, !persistent, this);
  mosquitto_connect_callback_set(mosq_, onConnect);
  mosquitto_subscribe_callback_set(mosq_, onSubscribe);
  mosquitto_message_callback_set(mosq_, onMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!options.user.isEmpty()) {
    mosquitto_username_pw_set(mosq_, options.user.toUtf8().constData(), options.password.toUtf8().constData());
  }
  if (!options.cafile.isEmpty()) {
    mosquitto_tls_set(mosq_, QFile::encodeName(options.cafile).constData(), nullptr, nullptr, nullptr, nullptr);
  }
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
}

MqttProbe::~MqttProbe() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

void MqttProbe::onConnect(mosquitto* m, void*, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
}

void MqttProbe::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* p = static_cast<MqttProbe*>(self);
  std::lock_guard lk(p->m_);
  p->subscribed_ = true;
}

void MqttProbe::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  auto* p = static_cast<MqttProbe*>(self);
  Message msg{QString::fromUtf8(m->topic), QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain,
              static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec};
  std::lock_guard lk(p->m_);
  p->messages_.push_back(std::move(msg));
}

bool MqttProbe::waitSubscribed(int timeoutMs) {
  return QTest::qWaitFor(
      [&] {
        std::lock_guard lk(m_);
        return subscribed_;
      },
      timeoutMs);
}

QVector<MqttProbe::Message> MqttProbe::messages() const {
  std::lock_guard lk(m_);
  return messages_;
}

QVector<MqttProbe::Message> MqttProbe::on(const QString& topic) const {
  QVector<Message> got;
  std::lock_guard lk(m_);
  for (const Message& m : messages_)
    if (m.topic == topic) got.push_back(m);
  return got;
}

QByteArray MqttProbe::last(const QString& topic) const {
  const QVector<Message> got = on(topic);
  return got.isEmpty() ? QByteArray() : got.back().payload;
}

QVector<QJsonObject> MqttProbe::states(const QString& prefix, const QString& meter) const {
  QVector<QJsonObject> got;
  for (const Message& m : on(prefix + QLatin1Char('/') + meter + QStringLiteral("/state")))
    got.push_back(QJsonDocument::fromJson(m.payload).object());
  return got;
}
