// A small real HTTP/1.1 server for tests: it listens on 127.0.0.1 only, on a
// port the system picks, and answers on its own threads with the responses a
// test registered for each path. It records every request it received, so
// tests can check what a client really sent.
//
//   LocalHttpServer server;
//   server.Serve("/list.txt", {200, "[Adblock]\n"});
//   server.Serve("/slow.txt", HttpResponse(200, big_body).Slow(4096, 20));
//   DownloadUrlToFile(server.Url("/list.txt"), path);
//   EXPECT_EQ(server.Requests().at(0).target, "/list.txt");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veloxa::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  // Brace-initialisable: {404, ""}, {200, body, /*send_length=*/false}.
  HttpResponse(int status = 200, std::string body = std::string(), bool send_length = true)
      : status(status), body(std::move(body)), send_length(send_length) {}

  // A slow server: the body goes out in pieces of `size` bytes, each after a
  // pause of `delay_ms`.
  HttpResponse& Slow(size_t size, uint32_t delay_ms) {
    chunk_size = size;
    chunk_delay_ms = delay_ms;
    return *this;
  }
  // The status line and headers go out in the pieces of Slow too: a server
  // that trickles its whole answer.
  HttpResponse& SlowHead() {
    slow_head = true;
    return *this;
  }
  // An endless body: `body` is sent again and again (in the pieces of Slow,
  // when set) until the client closes the connection; no Content-Length.
  HttpResponse& Endless() {
    endless = true;
    send_length = false;
    return *this;
  }
  // A server that never answers: the connection is closed without a byte of
  // answer (a handler that wants the client to wait first waits before it
  // returns this).
  HttpResponse& NoAnswer() {
    no_answer = true;
    return *this;
  }
  // Adds a header line (a Content-Type replaces the default text/plain).
  HttpResponse& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  int status;
  std::string body;
  // false: no Content-Length; the body ends when the server closes the
  // connection.
  bool send_length;
  size_t chunk_size = 0;
  uint32_t chunk_delay_ms = 0;
  bool slow_head = false;
  bool no_answer = false;
  bool endless = false;
  HttpHeaders headers;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HttpHeaders headers;
  std::string body;

  // The path without the query.
  std::string Path() const;
  // The value of the first header called `name` (any case), or empty.
  std::string Header(std::string_view name) const;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest& request)>;

class LocalHttpServer {
 public:
  // Starts listening on `port` (0: one the system picks); throws
  // std::runtime_error when it cannot.
  explicit LocalHttpServer(uint16_t port = 0);
  // Stops: open connections are cut and every thread is joined.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Answers requests for `path` (matched without the query) with `response`.
  // Unregistered paths get 404.
  void Serve(const std::string& path, HttpResponse response);
  // Answers requests for `path` with what `handler` returns; it runs on a
  // server thread.
  void Handle(const std::string& path, HttpHandler handler);
  // Answers every request whose path has no response of its own (instead of
  // 404) with what `handler` returns, proxy requests ("GET http://host/x")
  // and CONNECT included.
  void HandleOthers(HttpHandler handler);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::wstring Url(const std::string& path_and_query) const;

  // The requests received so far, in order of arrival (recorded before the
  // answer is sent).
  std::vector<HttpRequest> Requests() const;

  // How many slow or endless responses (HttpResponse::Slow, Endless) the
  // client stopped taking before their end: a send of the body failed because the client closed
  // the connection.
  size_t CutResponses() const { return cut_responses_; }

 private:
  struct Connection;

  void AcceptLoop();
  void ServeConnection(Connection* connection);
  bool SendResponse(uintptr_t socket, const HttpRequest& request, const HttpResponse& response,
                    bool keep_alive);
  bool Pause(uint32_t ms) const;  // false when the server is stopping

  uintptr_t listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> cut_responses_{0};
  mutable std::mutex mutex_;
  std::map<std::string, HttpHandler> handlers_;
  HttpHandler fallback_;
  std::vector<HttpRequest> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

// A port of 127.0.0.1 on which nothing listens: bound, then closed, so a
// connection attempt is refused.
uint16_t ClosedLocalPort();

}  // namespace veloxa::testing
