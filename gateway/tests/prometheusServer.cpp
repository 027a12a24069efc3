#include "prometheusServer.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>
#include <cmath>

#include "broker.h"

namespace {
constexpr int waitMs = 30000;
}

PrometheusServer::PrometheusServer(QString target) : target_(std::move(target)) {}

PrometheusServer::~PrometheusServer() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(waitMs)) {
    process_.kill();
    process_.waitForFinished(waitMs);
  }
}

bool PrometheusServer::start() {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return false;
  }
  port_ = freeLoopbackPort();
  const QString config = dir_.filePath(QStringLiteral("prometheus.yml"));
  QFile f(config);
  if (!f.open(QIODevice::WriteOnly)) {
    error_ = QStringLiteral("cannot write ") + config;
    return false;
  }
  f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\nscrape_configs:\n  - job_name: acgate\n"
          "    static_configs:\n      - targets: ['" + target_.toUtf8() + "']\n");
  f.close();
  process_.setProgram(QStringLiteral("prometheus"));
  process_.setArguments({QStringLiteral("--config.file=") + config,
                         QStringLiteral("--storage.tsdb.path=") + dir_.filePath(QStringLiteral("data")),
                         QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port_),
                         QStringLiteral("--log.level=warn")});
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.start();
  if (!process_.waitForStarted(waitMs)) {
    error_ = QStringLiteral("prometheus not started: ") + process_.errorString();
    return false;
  }
  int status = 0;
  const bool ready = QTest::qWaitFor(
      [&] {
        if (process_.state() == QProcess::NotRunning) return true;
        get(QStringLiteral("/-/ready"), &status);
        return status == 200;
      },
      waitMs);
  if (!ready || process_.state() == QProcess::NotRunning) {
    error_ = QStringLiteral("prometheus did not come up: ") + QString::fromLocal8Bit(process_.readAll());
    return false;
  }
  return true;
}

QByteArray PrometheusServer::get(const QString& pathAndQuery, int* status) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_) + pathAndQuery));
  QNetworkReply* reply = manager.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->isFinished() ? reply->readAll() : QByteArray();
  reply->abort();
  reply->deleteLater();
  return body;
}

double PrometheusServer::value(const QString& query) {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("query"), QString::fromUtf8(QUrl::toPercentEncoding(query)));
  int status = 0;
  const QByteArray body = get(QStringLiteral("/api/v1/query?") + q.toString(QUrl::FullyEncoded), &status);
  const QJsonArray result = QJsonDocument::fromJson(body).object()[QStringLiteral("data")].toObject()
                                [QStringLiteral("result")].toArray();
  if (status != 200 || result.isEmpty()) {
    error_ = QStringLiteral("query %1: HTTP %2 %3").arg(query).arg(status).arg(QString::fromUtf8(body));
    return std::nan("");
  }
  return result.first().toObject()[QStringLiteral("value")].toArray().at(1).toString().toDouble();
}
