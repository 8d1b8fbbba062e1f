#include "bench_support.h"

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mqtt_test_support.h"

namespace mqtt_test {

// "2026-05-04T10:11:12.345Z" in nanoseconds since 1970; 0 when malformed.
int64_t ParseStamp(const std::string& ts) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(ts.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &ms) != 7) {
    return 0;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return (int64_t{timegm(&t)} * 1000 + ms) * 1000000;
}

// "1797141701.248398459 topic payload" lines of mosquitto_sub -F '%U %t %p'.
void TakeLines(const std::string& text, size_t* offset, std::vector<Arrival>* out) {
  for (;;) {
    const size_t end = text.find('\n', *offset);
    if (end == std::string::npos) return;
    const std::string line = text.substr(*offset, end - *offset);
    *offset = end + 1;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    const std::string stamp = line.substr(0, a);
    const size_t dot = stamp.find('.');
    if (dot == std::string::npos) continue;
    Arrival arrival;
    arrival.ns = std::atoll(stamp.substr(0, dot).c_str()) * 1000000000 +
                 std::atoll((stamp.substr(dot + 1) + "000000000").substr(0, 9).c_str());
    arrival.topic = line.substr(a + 1, b - a - 1);
    const std::string payload = line.substr(b + 1);
    if (Field(payload, "quality") != "good") continue;
    arrival.value = Field(payload, "value");
    arrival.stampNs = ParseStamp(Field(payload, "ts"));
    out->push_back(std::move(arrival));
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace mqtt_test
