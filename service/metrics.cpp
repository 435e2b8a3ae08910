/*
 * Counts observations in histograms and renders them, with counters and gauges, as Prometheus
 * text. A page render runs each source against one MetricsWriter, which appends to a single
 * string; labelled and unlabelled samples all pass through head() for the name and braces. Each
 * Histogram guards its own counts, and a HistogramFamily adds a lock for its map of label values.
 * Observing can therefore go on while a page is being written, and a histogram is rendered from a
 * snapshot of one moment.
 */
#include "service/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace kel::service {
namespace {

// A sample value as the format writes it: integers without a fraction, others shortest.
std::string number(double value) {
  // The format spells these +Inf, -Inf and NaN, unlike printf's inf and nan. They must leave
  // before the integer test, as infinity equals its own floor.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Whole numbers as integers: 10, not 1e+01; a Unix time to the second.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // The 1e15 limit keeps the cast within long long and lies below 2^53, up to which a double
    // holds whole numbers exactly.
    return std::to_string(static_cast<long long>(value));
  }
  char text[32];
  // Seventeen significant digits read back as the same double, so this is the fallback when no
  // shorter form does.
  std::snprintf(text, sizeof text, "%.17g", value);
  // The shortest form that reads back the same.
  for (int digits = 1; digits < 17; ++digits) {
    char shorter[32];
    // For 0.1 the first pass already gives "0.1", where seventeen digits would give
    // 0.10000000000000001.
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// A label value: backslash, double quote and line feed escaped.
void appendEscaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line feed would end the sample's line in the middle of the label.
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

// counts_ has no slot for the +Inf bucket, which is count_ itself. bounds_ is declared before
// counts_, so its size can be read here.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}

void Histogram::observe(double value) {
  // Finds the first bound not below the value, so a value equal to a bound belongs to it. With
  // bounds 1, 5 and 10, the value 5 gives index 1, 7 gives 2 and 11 gives 3, past the end. The
  // bounds are const, so the search needs no lock.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  std::lock_guard lock(mutex_);
  // A value above the last bound is counted in count_ and sum_ alone.
  if (bucket < counts_.size()) ++counts_[bucket];
  ++count_;
  sum_ += value;
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  snapshot.bounds = bounds_;
  std::lock_guard lock(mutex_);
  // Turns the separate bucket counts into running totals: 2, 0, 3 becomes 2, 2, 5. The sums are
  // made under the lock so that buckets, count and sum agree.
  std::uint64_t cumulative = 0;
  for (const std::uint64_t count : counts_) {
    cumulative += count;
    snapshot.cumulative.push_back(cumulative);
  }
  snapshot.count = count_;
  snapshot.sum = sum_;
  return snapshot;
}

// The help text goes out unescaped, so it must not hold a line feed or a backslash.
void MetricsWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsWriter::head(std::string_view name, MetricLabels labels, std::string_view le) {
  head(name, labels.begin(), labels.end(), le);
}

void MetricsWriter::head(std::string_view name, const Label* begin, const Label* end,
                         std::string_view le) {
  text_.append(name);
  // Without labels or le the braces are left out altogether. The separator stays empty until a
  // label is written, so le gets a comma only when it follows one, as in {room="a",le="0.5"}.
  if (begin != end || !le.empty()) {
    text_ += '{';
    const char* separator = "";
    for (const Label* one = begin; one != end; ++one) {
      const auto& [label, value] = *one;
      text_.append(separator).append(label).append("=\"");
      appendEscaped(text_, value);
      text_ += '"';
      separator = ",";
    }
    if (!le.empty()) text_.append(separator).append("le=\"").append(le).append("\"");
    text_ += '}';
  }
  text_ += ' ';
}

void MetricsWriter::sample(std::string_view name, MetricLabels labels, double value) {
  head(name, labels);
  text_.append(number(value)).append("\n");
}

// Kept apart from the double overload so that counts above 2^53 are written exactly.
void MetricsWriter::sample(std::string_view name, MetricLabels labels, std::uint64_t value) {
  head(name, labels);
  text_.append(std::to_string(value)).append("\n");
}

void MetricsWriter::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "counter", help);
  sample(name, {}, value);
}

void MetricsWriter::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

void MetricsWriter::gauge(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

void MetricsWriter::histogram(std::string_view name, std::string_view help,
                              const Histogram& histogram) {
  // One snapshot serves all the lines below, so the +Inf bucket and _count show the same number
  // even while values arrive.
  const Histogram::Snapshot snapshot = histogram.snapshot();
  family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
    head(bucket, {}, number(snapshot.bounds[i]));
    text_.append(std::to_string(snapshot.cumulative[i])).append("\n");
  }
  head(bucket, {}, "+Inf");
  text_.append(std::to_string(snapshot.count)).append("\n");
  sample(std::string(name) + "_sum", {}, snapshot.sum);
  sample(std::string(name) + "_count", {}, snapshot.count);
}

// Writes no HELP or TYPE: the caller writes family() once, then calls this for each set of labels.
void MetricsWriter::histogramSamples(std::string_view name, const MetricLabelList& labels,
                                     const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  const Label* begin = labels.data();
  const Label* end = labels.data() + labels.size();
  for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
    head(bucket, begin, end, number(snapshot.bounds[i]));
    text_.append(std::to_string(snapshot.cumulative[i])).append("\n");
  }
  head(bucket, begin, end, "+Inf");
  text_.append(std::to_string(snapshot.count)).append("\n");
  head(std::string(name) + "_sum", begin, end, {});
  text_.append(number(snapshot.sum)).append("\n");
  head(std::string(name) + "_count", begin, end, {});
  text_.append(std::to_string(snapshot.count)).append("\n");
}

void MetricsWriter::sample(std::string_view name, const MetricLabelList& labels,
                           std::uint64_t value) {
  head(name, labels.data(), labels.data() + labels.size(), {});
  text_.append(std::to_string(value)).append("\n");
}

void HistogramFamily::observe(const std::vector<std::string>& labelValues, double value) {
  Histogram* histogram = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A new set of label values first gets an empty pointer, filled on the next line.
    auto& held = histograms_[labelValues];
    if (!held) held = std::make_unique<Histogram>(bounds_);
    // The pointer outlives the lock because entries are not removed from the map and the histogram
    // stays put on the heap. The value is then recorded under the histogram's own lock, without
    // holding up other label sets.
    histogram = held.get();
  }
  histogram->observe(value);
}

void HistogramFamily::write(MetricsWriter& out, std::string_view name,
                            std::string_view help) const {
  out.family(name, "histogram", help);
  // Taken before each histogram's own lock in snapshot(). observe() releases this one before
  // taking the other, so the two cannot deadlock.
  std::lock_guard lock(mutex_);
  for (const auto& [values, histogram] : histograms_) {
    MetricLabelList labels;
    for (std::size_t i = 0; i < labelNames_.size() && i < values.size(); ++i) {
      // The labels are views into labelNames_ and the map's key, both of which outlast the write.
      labels.emplace_back(labelNames_[i], values[i]);
    }
    out.histogramSamples(name, labels, histogram->snapshot());
  }
}

void writeProcessMetrics(MetricsWriter& out) {
  // /proc/self/stat: the fields after the command's closing parenthesis, from the state (3).
  std::ifstream statFile("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
  // The command may itself hold spaces and parentheses, so the last one is sought. In "7 (a b) S
  // 1" the fields start at S, which becomes field[3].
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> field{"", "", ""};  // so that field[n] is the n-th, from 1
  for (std::string one; fields >> one;) field.push_back(one);
  // Field 24 is the highest one read below, so this one test covers every index used.
  if (field.size() <= 24) return;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Both times are in clock ticks: 250 and 50 ticks at 100 a second make 3 s.
  const double cpu = (std::stod(field[14]) + std::stod(field[15])) / ticks;
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  out.family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
  out.sample("process_cpu_seconds_total", {}, cpu);
  // Resident memory is given in pages, hence the factor; virtual memory in field 23 is already in
  // bytes.
  out.gauge("process_resident_memory_bytes", "Resident memory.", std::stod(field[24]) * pageSize);
  out.gauge("process_virtual_memory_bytes", "Virtual memory.", std::stod(field[23]));

  std::error_code error;
  std::uint64_t open = 0;
  // The error_code forms end the loop on failure instead of throwing; a folder that cannot be
  // opened gives 0.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++open;
  }
  out.gauge("process_open_fds", "Open file descriptors.", open);
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    out.gauge("process_max_fds", "The most file descriptors the process may open.",
              static_cast<std::uint64_t>(descriptors.rlim_cur));
  }

  // The start: the boot time (/proc/stat's btime) and the ticks since it (field 22).
  std::ifstream system("/proc/stat");
  for (std::string line; std::getline(system, line);) {
    // The other lines of /proc/stat are passed over; without a btime line the start time is left
    // out of the page.
    if (line.rfind("btime ", 0) != 0) continue;
    const double boot = std::stod(line.substr(6));
    out.gauge("process_start_time_seconds", "Start time of the process since the Unix epoch.",
              boot + std::stod(field[22]) / ticks);
    break;
  }
}

std::vector<double> durationBounds(double longest) {
  // The fixed bounds stay even for a short limit: 20 still ends at 60, while 100 adds 120 and 3600
  // adds bounds up to 3840. The doubling starts from the last entry, so it must stay positive.
  std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  while (bounds.back() < longest) bounds.push_back(bounds.back() * 2);
  return bounds;
}

std::string MetricsPage::render() const {
  MetricsWriter writer;
  // The list is read without a lock, so adding a source must not overlap with a render.
  for (const auto& source : sources_) source(writer);
  return writer.text();
}

}  // namespace kel::service
