// The HTTP side of the metrics: libmicrohttpd's own thread answers GET
// /metrics and /healthz with what a callback gives; everything else is 404.
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

namespace mqttgw {

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class MetricsServer {
 public:
  // Called on the server's thread with the path of each GET.
  using Handler = std::function<HttpAnswer(const std::string& path)>;

  MetricsServer() = default;
  ~MetricsServer() { Stop(); }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `host` (a numeric address) and `port` (0: a free one). False
  // with a reason.
  bool Start(const std::string& host, int port, Handler handler, std::string* error);
  // The port it listens on, once started.
  int port() const { return port_; }
  void Stop();

 private:
  MHD_Daemon* daemon_ = nullptr;
  Handler handler_;
  int port_ = 0;
};

// What the gateway answers: the text format at /metrics, "ok" or 503 with
// the reasons at /healthz.
// Each is called only for its own path.
HttpAnswer MetricsAnswer(const std::string& path, const std::function<std::string()>& metricsText,
                         const std::function<std::string()>& healthProblem);

}  // namespace mqttgw
