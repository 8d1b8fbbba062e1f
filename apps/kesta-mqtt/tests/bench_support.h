// What the gateway's load and pace programs share: the lines mosquitto_sub
// prints with -F '%U %t %p', taken apart, and percentiles of a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mqtt_test {

struct Arrival {
  int64_t ns = 0;
  std::string topic;
  std::string value;
  int64_t stampNs = 0;  // the gateway's "ts", when it read the value
};

// "2026-05-04T10:11:12.345Z" in nanoseconds since 1970; 0 when malformed.
int64_t ParseStamp(const std::string& ts);

// The good-quality arrivals among the complete lines of `text` from
// `*offset` on; `*offset` moves past them.
void TakeLines(const std::string& text, size_t* offset, std::vector<Arrival>* out);

double Percentile(std::vector<double> v, double p);

}  // namespace mqtt_test
