// A test's own client of acgate's /metrics: one plain GET per call, on loopback.
#pragma once

#include <QByteArray>
#include <QString>

// A connected TCP socket to 127.0.0.1:port (30 s bounds on its reads and writes); -1 when
// the connection fails.
int connectLoopback(quint16 port);
// One GET /metrics: the body, empty when it failed; `ms` how long it took.
QByteArray scrapeMetrics(quint16 port, double* ms = nullptr);
// A series' value in a scrape's text (`name{labels}` exactly as written); NaN when absent.
double metricValue(const QByteArray& text, const QString& series);
