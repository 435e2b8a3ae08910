// Metrics in the Prometheus text format: a histogram type, a writer of the format, and the page
// that gathers what each room counts. No room formats the text by hand.
//
// To add a metric: in the room that owns the number, register a source with MetricsPage::add
// (or extend the one it has) and write the family there:
//
//   page.add([this](MetricsWriter& out) {
//     out.gauge("kel_jobs_waiting", "Jobs waiting for a worker.", waiting());
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::service {

// A distribution of observed values in cumulative buckets. Thread-safe.
class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; a +Inf bucket follows them.
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one count per bound: values <= it
    std::uint64_t count = 0;                // every value (the +Inf bucket)
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// A label of a sample: name and value (escaped by the writer).
using MetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;
// Labels made at run time.
using MetricLabelList = std::vector<std::pair<std::string_view, std::string_view>>;

// Writes metric families; each family's HELP and TYPE come once, before its samples.
class MetricsWriter {
 public:
  // A family whose samples are written with sample().
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, MetricLabels labels, double value);
  void sample(std::string_view name, MetricLabels labels, std::uint64_t value);

  // A family of one sample without labels.
  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);
  void gauge(std::string_view name, std::string_view help, std::uint64_t value);
  void histogram(std::string_view name, std::string_view help, const Histogram& histogram);
  // The samples of one labelled histogram of a family (see family()).
  void histogramSamples(std::string_view name, const MetricLabelList& labels,
                        const Histogram::Snapshot& snapshot);
  void sample(std::string_view name, const MetricLabelList& labels, std::uint64_t value);

  const std::string& text() const { return text_; }

 private:
  using Label = std::pair<std::string_view, std::string_view>;
  void head(std::string_view name, MetricLabels labels, std::string_view le = {});
  void head(std::string_view name, const Label* begin, const Label* end, std::string_view le);
  std::string text_;
};

// Histograms of one family, one for each set of label values, made when first observed.
class HistogramFamily {
 public:
  HistogramFamily(std::vector<std::string> labelNames, std::vector<double> bounds)
      : labelNames_(std::move(labelNames)), bounds_(std::move(bounds)) {}
  void observe(const std::vector<std::string>& labelValues, double value);
  void write(MetricsWriter& out, std::string_view name, std::string_view help) const;

 private:
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> histograms_;
};

// The process's own families, by the names every exporter uses: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds.
void writeProcessMetrics(MetricsWriter& out);

// Bounds for durations up to longest (seconds): fine below a second, then roughly doubling,
// the last at longest or above.
std::vector<double> durationBounds(double longest);

// The metrics page: sources in the order they were added, each writing its own families.
class MetricsPage {
 public:
  using Source = std::function<void(MetricsWriter&)>;
  // Before the service starts serving.
  void add(Source source) { sources_.push_back(std::move(source)); }
  std::string render() const;

 private:
  std::vector<Source> sources_;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kel::service
