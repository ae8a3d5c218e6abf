// One accepting thread and one thread per connection, all polling with short
// timeouts so that the destructor can stop them without closing sockets under
// their feet. Connections are kept alive between requests as HTTP/1.1 wants,
// except after a close-delimited body, which only the end of the connection
// can end.
#include "support/http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veloxa::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutdownSend = SD_SEND;
void CloseSocket(Socket socket) {
  ::closesocket(socket);
}

// Winsock must be started by every user; it counts the starts itself.
class WinsockUser {
 public:
  WinsockUser() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  }
  ~WinsockUser() { ::WSACleanup(); }
};
#else
using Socket = int;
const Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a vanished client must not raise SIGPIPE
constexpr int kShutdownSend = SHUT_WR;
void CloseSocket(Socket socket) {
  ::close(socket);
}

class WinsockUser {};
#endif

Socket ToSocket(uintptr_t value) {
  return static_cast<Socket>(value);
}
uintptr_t FromSocket(Socket socket) {
  return static_cast<uintptr_t>(socket);
}

constexpr uint32_t kPollMs = 50;
constexpr uint32_t kIdleTimeoutMs = 30000;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// > 0 readable, 0 not within `ms`, < 0 error.
int WaitReadable(Socket socket, uint32_t ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval timeout{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  return ::select(static_cast<int>(socket + 1), &set, nullptr, nullptr, &timeout);
}

// A listening socket on 127.0.0.1 at `*port` (0: any), and its port.
Socket Listen(uint16_t* port) {
  const Socket socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == kNoSocket) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
#ifndef _WIN32
  // A chosen port is reused at once after an earlier run (Windows would let
  // another program take it too, so there it stays exclusive).
  const int reuse = 1;
  if (*port != 0) ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket, SOMAXCONN) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(socket);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return socket;
}

bool SendAll(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    const int sent = ::send(socket, bytes.data(), chunk, kSendFlags);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Parses the request line and headers of `head` (without the blank line).
bool ParseHead(std::string_view head, HttpRequest* request) {
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t first_space = line.find(' ');
  const size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return false;
  }
  request->method = std::string(line.substr(0, first_space));
  request->target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                  std::string(Trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string HttpRequest::Path() const {
  return target.substr(0, target.find('?'));
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::string();
}

struct LocalHttpServer::Connection {
  Socket socket;
  std::thread thread;
};

LocalHttpServer::LocalHttpServer(uint16_t port) : port_(port) {
  [[maybe_unused]] static WinsockUser winsock;  // started once, for every server of the program
  listener_ = FromSocket(Listen(&port_));
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  stopping_ = true;
  acceptor_.join();
  for (auto& connection : connections_) connection->thread.join();
  CloseSocket(ToSocket(listener_));
}

void LocalHttpServer::Serve(const std::string& path, HttpResponse response) {
  Handle(path, [response = std::move(response)](const HttpRequest&) { return response; });
}

void LocalHttpServer::Handle(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void LocalHttpServer::HandleOthers(HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

std::wstring LocalHttpServer::Url(const std::string& path_and_query) const {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  return std::wstring(url.begin(), url.end());
}

std::vector<HttpRequest> LocalHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LocalHttpServer::AcceptLoop() {
  const Socket listener = ToSocket(listener_);
  while (!stopping_) {
    if (WaitReadable(listener, kPollMs) <= 0) continue;
    const Socket socket = ::accept(listener, nullptr, nullptr);
    if (socket == kNoSocket) continue;
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    Connection* raw = connection.get();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { ServeConnection(raw); });
  }
}

void LocalHttpServer::ServeConnection(Connection* connection) {
  const Socket socket = connection->socket;
  std::string buffer;
  bool open = true;
  // Receives more bytes into `buffer`; false at the end of the connection,
  // on errors, when idle too long and when the server stops.
  auto receive = [&]() {
    for (uint32_t waited = 0; !stopping_ && waited < kIdleTimeoutMs; waited += kPollMs) {
      const int ready = WaitReadable(socket, kPollMs);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char chunk[16384];
      const int received = ::recv(socket, chunk, sizeof chunk, 0);
      if (received <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(received));
      return true;
    }
    return false;
  };

  while (open) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes || !receive()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    HttpRequest request;
    if (!ParseHead(std::string_view(buffer).substr(0, head_end), &request)) break;
    buffer.erase(0, head_end + 4);
    const size_t body_length =
        static_cast<size_t>(std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10));
    while (buffer.size() < body_length) {
      if (!receive()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    request.body = buffer.substr(0, body_length);
    buffer.erase(0, body_length);

    HttpHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      const auto found = handlers_.find(request.Path());
      if (found != handlers_.end()) {
        handler = found->second;
      } else {
        handler = fallback_;
      }
    }
    HttpResponse response = handler ? handler(request) : HttpResponse{404, "Not Found\n"};
    if (response.no_answer) break;
    const bool keep_alive =
        response.send_length && !EqualsIgnoringCase(request.Header("Connection"), "close");
    open = SendResponse(FromSocket(socket), request, response, keep_alive) && keep_alive;
  }

  // A graceful end: no more data from us, then wait briefly for the client to
  // close, so unread request bytes do not turn the close into a reset that
  // could destroy a body the client has not read yet.
  ::shutdown(socket, kShutdownSend);
  for (uint32_t waited = 0; waited < 1000 && !stopping_; waited += kPollMs) {
    const int ready = WaitReadable(socket, kPollMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    char chunk[4096];
    if (::recv(socket, chunk, sizeof chunk, 0) <= 0) break;
  }
  CloseSocket(socket);
}

bool LocalHttpServer::SendResponse(uintptr_t socket_value, const HttpRequest& request,
                                   const HttpResponse& response, bool keep_alive) {
  const Socket socket = ToSocket(socket_value);
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    has_type = has_type || EqualsIgnoringCase(name, "Content-Type");
  }
  if (!has_type) head += "Content-Type: text/plain\r\n";
  if (response.send_length)
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (request.method == "HEAD") return SendAll(socket, head);
  if (response.chunk_size == 0 && !response.endless) return SendAll(socket, head + response.body);

  const std::string whole = response.slow_head ? head + response.body : std::string();
  if (!response.slow_head && !SendAll(socket, head)) return false;
  const size_t chunk_size = response.chunk_size != 0 ? response.chunk_size : response.body.size();
  std::string_view body = response.slow_head ? std::string_view(whole) : response.body;
  while (!body.empty()) {
    if (!Pause(response.chunk_delay_ms)) return false;
    const size_t size = std::min(body.size(), chunk_size);
    if (!SendAll(socket, body.substr(0, size))) {
      ++cut_responses_;
      return false;
    }
    body.remove_prefix(size);
    if (body.empty() && response.endless) body = response.body;
  }
  return true;
}

bool LocalHttpServer::Pause(uint32_t ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
  return false;
}

namespace {

// True iff a connection to 127.0.0.1:`port` is accepted.
bool LocalPortAccepts(uint16_t port) {
  const Socket socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == kNoSocket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool accepted =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  CloseSocket(socket);
  return accepted;
}

}  // namespace

uint16_t ClosedLocalPort() {
  [[maybe_unused]] static WinsockUser winsock;
  // A port below the range the system hands out for port 0: a port freed by
  // closing a listener could be handed to a server of a test running
  // alongside (one that may never answer) before the caller connects.
  static const uint16_t kLowPort = 1;
  if (!LocalPortAccepts(kLowPort)) return kLowPort;
  uint16_t port = 0;
  CloseSocket(Listen(&port));
  return port;
}

}  // namespace veloxa::testing
