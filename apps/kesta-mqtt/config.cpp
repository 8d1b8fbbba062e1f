#include "config.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gate_types.h"
#include "metrics.h"
#include "toml_shield.h"

// The parser reports errors as values; nothing here throws. It is compiled
// into this file (header-only mode) rather than taken from the packaged
// shared library, which is built to throw.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace mqttgw {
namespace {

namespace fs = std::filesystem;

class Checker {
 public:
  Checker(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}

  void Fail(int line, const std::string& what) {
    ok_ = false;
    if (!error_->empty()) *error_ += '\n';
    *error_ += path_ + ":" + std::to_string(line) + ": " + what;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  static int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

  // Every key of `table` must be one of `known`.
  void OnlyKnown(const toml::table& table, const std::string& where,
                 std::initializer_list<const char*> known) {
    for (auto&& [key, node] : table) {
      bool found = false;
      for (const char* k : known) found = found || key.str() == k;
      if (!found) {
        Fail(static_cast<int>(key.source().begin.line),
             "unknown key '" + std::string(key.str()) + "' in " + where);
      }
    }
  }

  bool String(const toml::table& table, const char* key, std::string* out, bool required, int tableLine,
              const std::string& where) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
      if (required) Fail(tableLine, std::string("missing '") + key + "' in " + where);
      return false;
    }
    if (!node->is_string()) {
      Fail(LineOf(*node), std::string("'") + key + "' must be a string");
      return false;
    }
    *out = node->as_string()->get();
    return true;
  }

  bool Integer(const toml::table& table, const char* key, int64_t min, int64_t max, int* out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (!node->is_integer()) {
      Fail(LineOf(*node), std::string("'") + key + "' must be a whole number");
      return false;
    }
    const int64_t v = node->as_integer()->get();
    if (v < min || v > max) {
      Fail(LineOf(*node), std::string("'") + key + "' must lie in " + std::to_string(min) + " to " +
                              std::to_string(max) + ", not " + std::to_string(v));
      return false;
    }
    *out = static_cast<int>(v);
    return true;
  }

  bool Bool(const toml::table& table, const char* key, bool* out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (!node->is_boolean()) {
      Fail(LineOf(*node), std::string("'") + key + "' must be true or false");
      return false;
    }
    *out = node->as_boolean()->get();
    return true;
  }

  bool Number(const toml::table& table, const char* key, double* out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (node->is_integer()) {
      *out = static_cast<double>(node->as_integer()->get());
    } else if (node->is_floating_point()) {
      *out = node->as_floating_point()->get();
    } else {
      Fail(LineOf(*node), std::string("'") + key + "' must be a number");
      return false;
    }
    return true;
  }

  // A path in the file, made absolute from the file's directory.
  std::string Path(const std::string& value) const {
    if (value.empty()) return value;
    std::error_code ignored;
    fs::path p(value);
    if (p.is_relative()) p = fs::absolute(fs::path(path_), ignored).parent_path() / p;
    p = p.lexically_normal();
    if (p.has_parent_path() && p.filename().empty()) p = p.parent_path();  // "dir/." became "dir/"
    return p.string();
  }

 private:
  std::string path_;
  std::string* error_;
  bool ok_ = true;
};

// The scheme decides TLS and the default port; `rest` gets what follows "://".
bool ParseScheme(const std::string& url, BrokerConfig* out, std::string* rest, std::string* reason) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    *reason = "the broker url needs a scheme: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  const std::string name = url.substr(0, scheme);
  if (name == "mqtt" || name == "tcp") {
    out->tls = false;
    out->port = 1883;
  } else if (name == "mqtts" || name == "ssl") {
    out->tls = true;
    out->port = 8883;
  } else {
    *reason = "unknown scheme '" + name + "' (mqtt or mqtts)";
    return false;
  }
  *rest = url.substr(scheme + 3);
  return true;
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; `hasPort` tells an empty port
// after ':' from none at all.
bool SplitHostPort(const std::string& rest, std::string* host, std::string* port, bool* hasPort,
                   std::string* reason) {
  *hasPort = false;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      *reason = "unclosed '[' in the broker url";
      return false;
    }
    *host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        *reason = "expected ':' after ']' in the broker url";
        return false;
      }
      *hasPort = true;
      *port = rest.substr(close + 2);
    }
    return true;
  }
  const size_t colon = rest.rfind(':');
  *host = rest.substr(0, colon);
  if (colon != std::string::npos) {
    *hasPort = true;
    *port = rest.substr(colon + 1);
  }
  return true;
}

// 1 to 65535 in decimal digits, or -1.
int PortNumber(const std::string& port) {
  int p = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || p > 65535) return -1;
    p = p * 10 + (c - '0');
  }
  return port.empty() || p < 1 || p > 65535 ? -1 : p;
}

// "mqtt://host:port", "mqtts://host", "tcp://..." and "ssl://..."; IPv6 in
// brackets.
bool ParseUrl(const std::string& url, BrokerConfig* out, std::string* reason) {
  std::string rest;
  if (!ParseScheme(url, out, &rest, reason)) return false;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) {
    *reason = "the broker url holds only the host and port (credentials go in 'username'/'password')";
    return false;
  }
  std::string port;
  bool hasPort = false;
  if (!SplitHostPort(rest, &out->host, &port, &hasPort, reason)) return false;
  if (out->host.empty()) {
    *reason = "the broker url has no host";
    return false;
  }
  if (hasPort) {
    const int p = PortNumber(port);
    if (p < 0) {
      *reason = "the broker port must be 1 to 65535";
      return false;
    }
    out->port = p;
  }
  return true;
}

void ReadBroker(Checker& c, const toml::table& t, int line, BrokerConfig* b) {
  c.OnlyKnown(t, "[broker]",
              {"url", "client_id", "username", "password", "ca_file", "ca_path", "cert_file", "key_file",
               "keepalive", "qos", "reconnect_min", "reconnect_max"});
  if (c.String(t, "url", &b->url, true, line, "[broker]")) {
    std::string reason;
    if (!ParseUrl(b->url, b, &reason)) c.Fail(Checker::LineOf(*t.get("url")), reason);
  }
  if (c.String(t, "client_id", &b->clientId, false, line, "[broker]")) {
    if (b->clientId.empty()) {
      c.Fail(Checker::LineOf(*t.get("client_id")), "'client_id' must not be empty");
    }
  }
  c.String(t, "username", &b->username, false, line, "[broker]");
  if (c.String(t, "password", &b->password, false, line, "[broker]") && b->username.empty()) {
    c.Fail(Checker::LineOf(*t.get("password")), "a 'password' needs a 'username'");
  }
  std::string path;
  if (c.String(t, "ca_file", &path, false, line, "[broker]")) b->caFile = c.Path(path);
  if (c.String(t, "ca_path", &path, false, line, "[broker]")) b->caPath = c.Path(path);
  if (c.String(t, "cert_file", &path, false, line, "[broker]")) b->certFile = c.Path(path);
  if (c.String(t, "key_file", &path, false, line, "[broker]")) b->keyFile = c.Path(path);
  if (b->certFile.empty() != b->keyFile.empty()) {
    c.Fail(line, "'cert_file' and 'key_file' go together");
  }
  const bool tlsFiles = !b->caFile.empty() || !b->caPath.empty() || !b->certFile.empty();
  if (tlsFiles && !b->tls) c.Fail(line, "TLS files need an mqtts:// broker url");
  if (b->tls && b->caFile.empty() && b->caPath.empty()) {
    c.Fail(line, "an mqtts:// broker needs 'ca_file' or 'ca_path' to check the broker's certificate");
  }
  c.Integer(t, "keepalive", 5, 3600, &b->keepaliveS);
  c.Integer(t, "qos", 0, 2, &b->qos);
  c.Integer(t, "reconnect_min", 1, 3600, &b->reconnectMinS);
  c.Integer(t, "reconnect_max", 1, 3600, &b->reconnectMaxS);
  if (b->reconnectMaxS < b->reconnectMinS) c.Fail(line, "'reconnect_max' is below 'reconnect_min'");
}

void ReadGateTable(Checker& c, const toml::table& t, const std::string& vpiName, GateConfig* g) {
  const int line = Checker::LineOf(t);
  c.OnlyKnown(t, "a gate", {"address", "type", "topic", "writable", "deadband"});
  if (c.String(t, "address", &g->address, true, line, "a gate") && g->address.empty()) {
    c.Fail(Checker::LineOf(*t.get("address")), "'address' is empty");
  }
  std::string type;
  if (c.String(t, "type", &type, false, line, "a gate")) {
    // "bool" is a bit (kesta's digital) published as true/false.
    g->bitsAsBool = type == "bool";
    g->gateType = kestatool::GateTypeFromName(type == "bool" ? "digital" : type);
    if (!g->gateType) {
      c.Fail(Checker::LineOf(*t.get("type")),
             "unknown gate type '" + type + "' (word, byte, long, float, digital, bool, string or 0 to 7)");
    }
  }
  if (c.String(t, "topic", &g->topic, false, line, "a gate")) {
    std::string reason;
    if (!CheckTopic(g->topic, &reason)) c.Fail(Checker::LineOf(*t.get("topic")), "topic: " + reason);
  } else if (!g->address.empty()) {
    g->topic = vpiName + "/" + g->address;
    std::string reason;
    if (!CheckTopic(g->topic, &reason)) {
      c.Fail(line, "the address makes no topic (" + reason + "); give the gate a 'topic'");
    }
  }
  c.Bool(t, "writable", &g->writable);
  if (c.Number(t, "deadband", &g->deadband) && !(g->deadband >= 0)) {
    c.Fail(Checker::LineOf(*t.get("deadband")), "'deadband' must be 0 or more");
  }
  g->line = line;
}

void ReadVpi(Checker& c, const toml::table& t, VpiConfig* v) {
  const int line = Checker::LineOf(t);
  v->line = line;
  c.OnlyKnown(t, "[[vpi]]", {"name", "number", "directory", "poll_ms", "heartbeat_ms", "timeout_ms",
                             "retry_ms", "gate"});
  int number = 1;
  if (!c.Integer(t, "number", 1, 99, &number) && t.get("number") == nullptr) {
    c.Fail(line, "missing 'number' in [[vpi]] (the VPI number, 1 to 99)");
  }
  v->number = static_cast<uint32_t>(number);
  v->name = "vpi" + std::to_string(number);
  if (c.String(t, "name", &v->name, false, line, "[[vpi]]")) {
    std::string reason;
    if (!CheckTopic(v->name, &reason) || v->name.find('/') != std::string::npos) {
      c.Fail(Checker::LineOf(*t.get("name")), "'name' must be one topic level without wildcards");
    }
  }
  std::string dir = ".";
  c.String(t, "directory", &dir, false, line, "[[vpi]]");
  v->directory = c.Path(dir.empty() ? "." : dir);
  c.Integer(t, "poll_ms", 10, 3600000, &v->pollMs);
  c.Integer(t, "heartbeat_ms", 100, 86400000, &v->heartbeatMs);
  c.Integer(t, "timeout_ms", 10, 600000, &v->timeoutMs);
  c.Integer(t, "retry_ms", 100, 3600000, &v->retryMs);
  const toml::node* gates = t.get("gate");
  if (gates == nullptr) {
    c.Fail(line, "VPI '" + v->name + "' has no gates ([[vpi.gate]])");
    return;
  }
  const toml::array* list = gates->as_array();
  if (list == nullptr) {
    c.Fail(Checker::LineOf(*gates), "'gate' must be a list of tables ([[vpi.gate]])");
    return;
  }
  for (const toml::node& node : *list) {
    const toml::table* gt = node.as_table();
    if (gt == nullptr) {
      c.Fail(Checker::LineOf(node), "each gate must be a table");
      continue;
    }
    GateConfig g;
    ReadGateTable(c, *gt, v->name, &g);
    v->gates.push_back(std::move(g));
  }
}

}  // namespace

bool CheckTopic(const std::string& topic, std::string* reason) {
  if (topic.empty()) {
    *reason = "empty";
    return false;
  }
  if (topic.size() > 65535) {
    *reason = "longer than 65535 bytes";
    return false;
  }
  for (const char c : topic) {
    if (c == '+' || c == '#') {
      *reason = "'+' and '#' are wildcards";
      return false;
    }
    if (c == '\0') {
      *reason = "holds a NUL";
      return false;
    }
  }
  return true;
}

namespace {

// The parser quotes the character it stopped at, which may be a line feed
// or another control character: shown as an escape, so the message stays
// one line.
std::string ParserMessage(const toml::parse_error& e, const std::string& path) {
  std::string what;
  for (const char c : e.description()) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      what += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      what += hex;
    } else {
      what += c;
    }
  }
  const auto line = e.source().begin.line;
  return path + ":" + std::to_string(line == 0 ? 1 : line) + ": " + what;
}

void ReadGatewayTable(Checker& c, const toml::node& gw, Config* out) {
  const toml::table* t = gw.as_table();
  if (t == nullptr) {
    c.Fail(Checker::LineOf(gw), "'gateway' must be a table");
    return;
  }
  const int line = Checker::LineOf(gw);
  c.OnlyKnown(*t, "[gateway]", {"topic_prefix", "heartbeat_ms", "station_map", "driver", "log_level", "max_gap",
                                   "max_payload", "write_queue", "write_max_age_ms", "bits"});
  if (c.String(*t, "topic_prefix", &out->topicPrefix, false, line, "[gateway]")) {
    std::string reason;
    if (!CheckTopic(out->topicPrefix, &reason)) {
      c.Fail(Checker::LineOf(*t->get("topic_prefix")), "topic_prefix: " + reason);
    } else if (out->topicPrefix[0] == '$') {
      // Topics starting with '$' are the broker's: '#' does not match them
      // and clients may not publish there.
      c.Fail(Checker::LineOf(*t->get("topic_prefix")),
             "topic_prefix: must not start with '$' (the broker's own topics)");
    }
  }
  c.Integer(*t, "heartbeat_ms", 100, 86400000, &out->heartbeatMs);
  c.Integer(*t, "max_gap", -1, 2072, &out->maxGapWords);
  c.Integer(*t, "max_payload", 16, 16 * 1024 * 1024, &out->maxPayloadBytes);
  c.Integer(*t, "write_queue", 1, 100000, &out->writeQueueLimit);
  c.Integer(*t, "write_max_age_ms", 100, 3600000, &out->writeMaxAgeMs);
  std::string path;
  if (c.String(*t, "station_map", &path, false, line, "[gateway]")) out->stationMap = c.Path(path);
  if (c.String(*t, "driver", &path, false, line, "[gateway]")) out->driverPath = c.Path(path);
  c.String(*t, "log_level", &out->logLevel, false, line, "[gateway]");
  std::string bits;
  if (c.String(*t, "bits", &bits, false, line, "[gateway]")) {
    if (bits != "bool" && bits != "number") {
      c.Fail(Checker::LineOf(*t->get("bits")), "'bits' must be \"number\" (1/0) or \"bool\" (true/false)");
    }
    out->bitsAsBool = bits == "bool";
  }
}

void ReadVpiList(Checker& c, const toml::node* vpis, Config* out) {
  const toml::array* list = vpis == nullptr ? nullptr : vpis->as_array();
  if (list == nullptr || list->empty()) {
    c.Fail(vpis == nullptr ? 1 : Checker::LineOf(*vpis), "no VPI: add at least one [[vpi]] with its gates");
    return;
  }
  for (const toml::node& node : *list) {
    if (const toml::table* t = node.as_table()) {
      VpiConfig v;
      ReadVpi(c, *t, &v);
      out->vpis.push_back(std::move(v));
    } else {
      c.Fail(Checker::LineOf(node), "each 'vpi' must be a table ([[vpi]])");
    }
  }
}

void ReadMetricsTable(Checker& c, const toml::node& node, MetricsConfig* out) {
  const toml::table* t = node.as_table();
  if (t == nullptr) {
    c.Fail(Checker::LineOf(node), "'metrics' must be a table");
    return;
  }
  out->line = Checker::LineOf(node);
  c.OnlyKnown(*t, "[metrics]", {"listen"});
  if (!c.String(*t, "listen", &out->listen, true, out->line, "[metrics]")) return;
  std::string reason;
  if (!ParseListenAddress(out->listen, &out->host, &out->port, &reason)) {
    c.Fail(Checker::LineOf(*t->get("listen")), reason);
  }
}

// What of the gateway's own a gate topic would overwrite: "P/status", or a
// station's "P/<vpi name>/station/<XX>"; empty when none.
std::string OwnTopic(const std::string& topic, const std::set<std::string>& vpiNames) {
  if (topic == "status") return "status topic (online/offline)";
  for (const std::string& name : vpiNames) {
    const std::string stations = name + "/station/";
    if (topic.starts_with(stations) && topic.find('/', stations.size()) == std::string::npos) {
      return "topic of a station of VPI '" + name + "'";
    }
  }
  return {};
}

// "kesta-mqtt-<host name>".
std::string DefaultClientId() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "kesta-mqtt";
  return "kesta-mqtt-" + std::string(host);
}

// Across the file: VPI numbers and names once each, every topic once and
// none of the gateway's own.
void CheckAcrossFile(Checker& c, const Config& config) {
  std::set<uint32_t> numbers;
  std::set<std::string> names;
  std::set<std::string> topics;
  for (const VpiConfig& v : config.vpis) {
    if (!numbers.insert(v.number).second) c.Fail(v.line, "VPI " + std::to_string(v.number) + " is given twice");
    if (!names.insert(v.name).second) c.Fail(v.line, "VPI name '" + v.name + "' is given twice");
  }
  for (const VpiConfig& v : config.vpis) {
    for (const GateConfig& g : v.gates) {
      if (g.topic.empty()) continue;
      if (!topics.insert(g.topic).second) c.Fail(g.line, "topic '" + g.topic + "' is used by another gate");
      const std::string last = g.topic.substr(g.topic.rfind('/') + 1);
      if (last == "set" || last == "result") {
        c.Fail(g.line, "topic '" + g.topic + "' ends in '" + last + "', which the gateway uses for writes");
      }
      if (const std::string own = OwnTopic(g.topic, names); !own.empty()) {
        c.Fail(g.line, "topic '" + g.topic + "' is the gateway's own " + own);
      }
    }
  }
}

}  // namespace

bool ParseConfig(const std::string& text, const std::string& path, Config* out, std::string* error) {
  error->clear();
  *out = Config{};
  out->path = path;
  std::string prepared;
  int badLine = 0;
  std::string why;
  if (!PrepareForParser(text, &prepared, &badLine, &why)) {
    *error = path + ":" + std::to_string(badLine) + ": " + why;
    return false;
  }
  toml::parse_result parsed = toml::parse(prepared, path);
  if (!parsed) {
    *error = ParserMessage(parsed.error(), path);
    return false;
  }
  const toml::table& root = parsed.table();
  Checker c(path, error);
  c.OnlyKnown(root, "the file", {"broker", "gateway", "vpi", "metrics"});

  const toml::node* broker = root.get("broker");
  if (broker == nullptr || !broker->is_table()) {
    c.Fail(broker == nullptr ? 1 : Checker::LineOf(*broker), "missing the table [broker] with its 'url'");
  } else {
    ReadBroker(c, *broker->as_table(), Checker::LineOf(*broker), &out->broker);
  }
  // The default prefix stays the same on every host, as it always was.
  out->topicPrefix = "kesta/" + (out->broker.clientId.empty() ? std::string("kesta-mqtt") : out->broker.clientId);
  if (out->broker.clientId.empty()) out->broker.clientId = DefaultClientId();
  if (const toml::node* gw = root.get("gateway")) ReadGatewayTable(c, *gw, out);
  ReadVpiList(c, root.get("vpi"), out);
  if (const toml::node* metrics = root.get("metrics")) ReadMetricsTable(c, *metrics, &out->metrics);
  CheckAcrossFile(c, *out);
  return c.ok();
}

bool LoadConfig(const std::string& path, Config* out, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = path + ": " + (fs::exists(path, ec) ? "not a regular file" : "no such file");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  return ParseConfig(text.str(), path, out, error);
}

}  // namespace mqttgw
