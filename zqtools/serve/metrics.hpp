#pragma once
// The Prometheus sink: every device's last reading in the text exposition
// format 0.0.4, with the service's own figures.
//
// Naming: a reading's unified name becomes snake case with the prefix "zq_";
// a number at the end of its first part is the index of an output, channel or
// sensor and becomes the label index ("out3" -> zq_out{index="3"},
// "out3_reset_time" -> zq_out_reset_time{index="3"}); a unit the value is
// known to have ends the name (zq_board_temp_celsius). Texts become labels of
// an _info metric ("out3_name" -> zq_out_info{index="3",name="..."}).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve/core.hpp"

namespace zqtools::serve {

// The metric that a unified name becomes.
struct MetricName {
  std::string name;                  // zq_..., without the _info of a text
  std::optional<std::string> index;  // the index label
  std::string part;                  // snake case of the part after the index ("name" of "out3_name")
  std::string info_name;             // where a text of this name goes: zq_out_info for out3_name
  std::string pattern;               // the unified name with the index as N, for the help text
};
MetricName metric_name(const std::string& unified_name);

// The samples of one device, by metric family.
// One device's samples: complete lines in one text, each with the number of
// its family (every family is a gauge).
struct MetricsShape;
struct DeviceMetrics {
  struct Line {
    std::uint32_t family, offset, size;
    std::uint32_t prefix;  // bytes before the value
    std::int32_t source;   // where the value comes from: a member's position in the reading, or below 0 another figure
  };
  std::string text;
  std::vector<Line> lines;
  // What the lines were made from, but the numbers: the next reading of the
  // same shape (names, kinds, texts and identity) only rewrites the values.
  std::shared_ptr<const MetricsShape> shape;
};
// `previous`: the device's metrics from its last reading, to start from when the shape is the same.
DeviceMetrics device_metrics(const DeviceState& state, const DeviceMetrics* previous = nullptr);

// The service's own figures.
struct ServiceFigures {
  std::uint64_t reads_ok = 0, reads_error = 0, reads_timeout = 0, reads_skipped = 0;
  std::size_t devices = 0;
};

// The whole page: the service's figures, then each family once, with every
// device's samples of it.
std::string exposition(const std::vector<const DeviceMetrics*>& devices, const ServiceFigures& figures);

// A label value as the format writes it (without the quotes).
std::string escape_label_value(std::string_view text);

class MetricsSink : public Sink {
 public:
  explicit MetricsSink(std::function<ServiceFigures()> figures) : figures_(std::move(figures)) {}

  void device_added(const DeviceState& state) override { update(state); }
  void device_identified(const DeviceState& state) override { update(state); }
  void device_read(const DeviceState& state, ReadResult) override { update(state); }
  void device_removed(const std::string& host) override;

  // The page for GET /metrics; safe from any thread.
  std::string page() const;

 private:
  void update(const DeviceState& state);

  std::function<ServiceFigures()> figures_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;  // hosts in the order added
  std::map<std::string, DeviceMetrics> devices_;
};

}  // namespace zqtools::serve
