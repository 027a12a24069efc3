// A real prometheus server for a test: scrapes one target every second, listens on a
// loopback port of its own and keeps its data in a temporary directory; stopped with the test.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrometheusServer {
 public:
  explicit PrometheusServer(QString target);  // HOST:PORT serving /metrics
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // False, with the reason in error(), when it does not come up ready.
  bool start();
  // The value of an instant query's first series (through the HTTP query API); NaN when it
  // has none, with the reason in error().
  double value(const QString& query);
  QString error() const { return error_; }

 private:
  QByteArray get(const QString& pathAndQuery, int* status);

  QString target_;
  QTemporaryDir dir_;
  QProcess process_;
  quint16 port_ = 0;
  QString error_;
};
