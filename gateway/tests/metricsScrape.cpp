#include "metricsScrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <cmath>

int connectLoopback(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval bound{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

QByteArray scrapeMetrics(quint16 port, double* ms) {
  QElapsedTimer t;
  t.start();
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  QByteArray reply;
  if (::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) == request.size()) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<int>(n));
  }
  ::close(fd);
  if (ms != nullptr) *ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
  const int body = reply.indexOf("\r\n\r\n");
  return reply.startsWith("HTTP/1.1 200") && body > 0 ? reply.mid(body + 4) : QByteArray();
}

double metricValue(const QByteArray& text, const QString& series) {
  const QRegularExpression line(QStringLiteral("^") + QRegularExpression::escape(series) + QStringLiteral(" (\\S+)$"),
                                QRegularExpression::MultilineOption);
  const auto m = line.match(QString::fromUtf8(text));
  return m.hasMatch() ? m.captured(1).toDouble() : std::nan("");
}
