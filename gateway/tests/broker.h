// A real mosquitto broker for a test, on loopback ports of its own, with its files in a
// temporary directory; stopped with the test.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <vector>

class Broker {
 public:
  struct Config {
    bool persistent = false;  // sessions and retained messages survive a restart
    QString user;             // set: logins only, with this user and password
    QString password;
    bool tls = false;         // a second listener with TLS, its certificate signed by caFile()
    QString certificateFor = QStringLiteral("IP:127.0.0.1,DNS:localhost");  // its subjectAltName
  };

  explicit Broker(Config config);
  Broker() : Broker(Config{}) {}
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The first start picks free ports; later ones use them again. False, with the reason in
  // error(), when the broker does not come up.
  bool start();
  // SIGTERM and the wait for the exit (a persistent broker saves its state).
  bool stop();

  quint16 port() const { return port_; }        // plain MQTT
  quint16 tlsPort() const { return tlsPort_; }  // MQTT over TLS (Config::tls)
  QString caFile() const;                       // the CA that signed the TLS listener's certificate
  QString otherCaFile() const;                  // a CA that signed nothing of this broker
  QString dir() const { return dir_.path(); }
  QByteArray log();
  QString error() const { return error_; }

 private:
  bool makeCertificates();
  bool writeConfig();

  Config config_;
  QTemporaryDir dir_;
  QProcess process_;
  quint16 port_ = 0;
  quint16 tlsPort_ = 0;
  QByteArray log_;
  QString error_;
};

// A loopback TCP port that nothing listens on at the moment.
quint16 freeLoopbackPort();

// Listens on a loopback port and never says a word: the kernel completes the connections.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  quint16 port() const { return port_; }
  // The connections made to it so far (each taken and held open, silent as before).
  int connections();

 private:
  int fd_ = -1;
  quint16 port_ = 0;
  std::vector<int> taken_;
};
