#include "metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace mqttgw {
namespace {

constexpr char kTextFormat[] = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result Reply(MHD_Connection* connection, const HttpAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!answer.contentType.empty()) MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
  const MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return rc;
}

MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** state) {
  // The first call for a request only announces it; its body (none is
  // wanted) would come in the calls after.
  static int announced = 0;
  if (*state == nullptr) {
    *state = &announced;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    return Reply(connection, {405, "text/plain; charset=utf-8", "only GET\n"});
  }
  const auto* server = static_cast<const MetricsServer::Handler*>(self);
  return Reply(connection, (*server)(url));
}

// The address to bind, IPv4 or IPv6; false when `host` is neither.
bool FillAddress(const std::string& host, int port, sockaddr_storage* address, bool* v6) {
  std::memset(address, 0, sizeof *address);
  auto* in4 = reinterpret_cast<sockaddr_in*>(address);
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    *v6 = false;
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *v6 = true;
    return true;
  }
  return false;
}

}  // namespace

bool MetricsServer::Start(const std::string& host, int port, Handler handler, std::string* error) {
  sockaddr_storage address;
  bool v6 = false;
  if (!FillAddress(host, port, &address, &v6)) {
    *error = "metrics: '" + host + "' is not a numeric address";
    return false;
  }
  handler_ = std::move(handler);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (v6) flags |= MHD_USE_IPv6;
  // A scrape is small: a few connections at once, each given 10 s.
  daemon_ = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, &OnRequest, &handler_,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                             MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "metrics: cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
  return true;
}

void MetricsServer::Stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

HttpAnswer MetricsAnswer(const std::string& path, const std::function<std::string()>& metricsText,
                         const std::function<std::string()>& healthProblem) {
  if (path == "/metrics") return {200, kTextFormat, metricsText()};
  if (path == "/healthz") {
    const std::string problem = healthProblem();
    if (problem.empty()) return {200, "text/plain; charset=utf-8", "ok\n"};
    return {503, "text/plain; charset=utf-8", problem};
  }
  return {404, "text/plain; charset=utf-8", "not found: /metrics and /healthz are served\n"};
}

}  // namespace mqttgw
