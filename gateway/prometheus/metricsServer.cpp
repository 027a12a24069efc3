#include "prometheus/metricsServer.h"

#include <prometheus/counter.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request line and headers longer than this are no scrape.
constexpr std::uint32_t headerLimit = 8192;

void count(prometheus::Counter* c) {
  if (c != nullptr) c->Increment();
}

}  // namespace

struct MetricsServer::Impl {
  struct Session;
  using Sessions = std::list<std::shared_ptr<Session>>;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  Render render;
  Limits limits;
  Counters counters;
  Sessions sessions;  // in the order accepted (the io thread only)
  std::atomic<std::size_t> open{0};
  uint16_t port = 0;
  std::thread thread;

  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& server, tcp::socket socket) : server(server), stream(std::move(socket)) {
      parser.header_limit(headerLimit);
      parser.body_limit(0);
    }
    Impl& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer{headerLimit};
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> response;
    bool answering = false;
    bool closed = false;
    Sessions::iterator place;

    void start() {
      // A deadline for the whole request, not a pause between its bytes.
      stream.expires_after(std::chrono::milliseconds(server.limits.requestMs));
      http::async_read(stream, buffer, parser,
                       [self = shared_from_this()](beast::error_code e, std::size_t) { self->read(e); });
    }

    void read(beast::error_code e) {
      if (closed) return;
      if (e == beast::error::timeout) count(server.counters.timedOut);
      if (e) return close();
      answering = true;
      const auto& request = parser.get();
      response.version(request.version());
      response.keep_alive(false);
      response.set(http::field::server, "acgate");
      if (request.target() != "/metrics") {
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Not found: acgate serves /metrics\n";
      } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET, HEAD");
      } else {
        count(server.counters.scrapes);
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        response.body() = server.render();
        if (request.method() == http::verb::head) {
          response.content_length(response.body().size());
          response.body().clear();
        }
      }
      if (request.method() != http::verb::head) response.prepare_payload();
      stream.expires_after(std::chrono::milliseconds(server.limits.writeMs));
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e == beast::error::timeout) count(self->server.counters.timedOut);
        if (!e) {
          beast::error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        self->close();
      });
    }

    void close() {
      if (closed) return;
      closed = true;
      beast::error_code ignored;
      stream.socket().close(ignored);
      server.open.fetch_sub(1);
      server.sessions.erase(place);  // may release this session: nothing of it after
    }
  };

  void accept() {
    acceptor.async_accept([this](beast::error_code e, tcp::socket socket) {
      if (e == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!e) admit(std::move(socket));
      accept();
    });
  }

  void admit(tcp::socket socket) {
    if (sessions.size() >= limits.maxConnections) {
      // The oldest connection still short of a whole request makes room; when every one is
      // being answered, the newcomer goes.
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if ((*it)->answering) continue;
        count(counters.overLimit);
        const std::shared_ptr<Session> oldest = *it;
        oldest->close();
        break;
      }
      if (sessions.size() >= limits.maxConnections) {
        count(counters.overLimit);
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    session->place = sessions.insert(sessions.end(), session);
    open.fetch_add(1);
    session->start();
  }
};

MetricsServer::MetricsServer(const std::string& host, uint16_t port, Render render, Limits limits, Counters counters)
    : d(std::make_unique<Impl>()) {
  d->render = std::move(render);
  d->limits = limits;
  d->counters = counters;
  beast::error_code e;
  tcp::resolver resolver(d->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, e);
  if (e) throw std::runtime_error(e.message());
  std::string why = "no address for " + host;
  for (const auto& entry : endpoints) {
    tcp::acceptor a(d->io);
    if (a.open(entry.endpoint().protocol(), e) || a.set_option(asio::socket_base::reuse_address(true), e) ||
        a.bind(entry.endpoint(), e) || a.listen(asio::socket_base::max_listen_connections, e)) {
      why = e.message();
      continue;
    }
    d->acceptor = std::move(a);
    break;
  }
  if (!d->acceptor.is_open()) throw std::runtime_error(why);
  d->port = d->acceptor.local_endpoint().port();
  d->accept();
  d->thread = std::thread([impl = d.get()] { impl->io.run(); });
}

MetricsServer::~MetricsServer() {
  // Everything closed on the server's thread; its handlers then end with "aborted" and
  // run() returns, the server still held here.
  asio::post(d->io, [impl = d.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    while (!impl->sessions.empty()) {
      const std::shared_ptr<Impl::Session> s = impl->sessions.front();
      s->close();
    }
  });
  d->thread.join();
}

uint16_t MetricsServer::port() const { return d->port; }

std::size_t MetricsServer::connections() const { return d->open.load(); }
