/*
 * Turns counters, gauges, histograms and custom collectors into the Prometheus text format. Each
 * Add call on the registry stores a family and also queues a function that writes it, so a scrape
 * is just a walk over those functions, each appending to one shared string. A family's Collect
 * writes its header, then takes the family lock and writes one sample line per series through
 * AppendSample and FormatValue. Metric values are read with relaxed atomics, so counting goes on
 * while a scrape runs.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tarnwick::metrics {

namespace {

// Label values escape backslash, double quote and line feed; help texts only backslash
// and line feed (the exposition format's two escaping rules).
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // Works a character at a time, so a backslash put in here is not escaped again. With quote set,
  // a"b becomes a\"b; without it the quote passes unchanged.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string FormatValue(std::uint64_t v) { return std::to_string(v); }
std::string FormatValue(std::int64_t v) { return std::to_string(v); }

std::string FormatValue(double v) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf",
  // not as the format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double (0.1
  // stays "0.1"), which always fits in 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Names and values are paired up to the shorter list. The extra label comes last and is left out
// when its name is empty; histograms use it for "le", giving lines such as
// x_bucket{alias="a",le="0.5"} 3. With no label at all the braces are dropped too.
void AppendSample(std::string& out, std::string_view name, std::span<const std::string> labelNames,
                  std::span<const std::string> labelValues, std::string_view extraName,
                  std::string_view extraValue, std::string_view value) {
  out += name;
  const std::size_t n = std::min(labelNames.size(), labelValues.size());
  if (n > 0 || !extraName.empty()) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view k, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      AppendEscaped(out, v, true);
      out += '"';
    };
    for (std::size_t i = 0; i < n; ++i) label(labelNames[i], labelValues[i]);
    if (!extraName.empty()) label(extraName, extraValue);
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// The bounds are viewed, not copied, so their array must outlive the histogram. The counts have
// one slot more than the bounds, for +Inf.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // A bucket's bound is inclusive ("le"); values above the last bound land in +Inf.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  // With bounds 1, 2, 5 a value of 2 goes to slot 1 and 7 to slot 3, the +Inf slot. Only this one
  // slot is raised; Collect does the adding up.
  counts_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  // A separate step from the bucket, so a scrape in between may see the count without its share of
  // the sum.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

template <>
void Family<Counter>::Collect(std::string& out) const {
  // The header is written even when the family has no series or hides them all.
  AppendHeader(out, name_, help_, "counter");
  std::lock_guard lock(mu_);
  for (const Series& s : series_) {
    const std::uint64_t v = s.metric->Value();
    if (hideZero_ && v == 0) continue;
    AppendSample(out, name_, labelNames_, s.labelValues, {}, {}, FormatValue(v));
  }
}

template <>
void Family<Gauge>::Collect(std::string& out) const {
  AppendHeader(out, name_, help_, "gauge");
  std::lock_guard lock(mu_);
  for (const Series& s : series_) {
    const std::int64_t v = s.metric->Value();
    if (hideZero_ && v == 0) continue;
    AppendSample(out, name_, labelNames_, s.labelValues, {}, {}, FormatValue(v));
  }
}

template <>
void Family<Histogram>::Collect(std::string& out) const {
  AppendHeader(out, name_, help_, "histogram");
  const std::string bucket = name_ + "_bucket";
  std::lock_guard lock(mu_);
  for (const Series& s : series_) {
    const Histogram& h = *s.metric;
    std::uint64_t cumulative = 0;
    const auto bounds = h.Bounds();
    // A first pass only to learn whether anything was observed, since HideZero drops the whole
    // series and not single buckets.
    for (std::size_t i = 0; i <= bounds.size(); ++i) cumulative += h.BucketCount(i);
    if (hideZero_ && cumulative == 0) continue;
    cumulative = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      // Counts 2, 0, 3 are written as 2, 2, 5. The last total is reused for _count below instead
      // of being read again, so the two cannot differ while other threads observe.
      cumulative += h.BucketCount(i);
      const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : std::string("+Inf");
      AppendSample(out, bucket, labelNames_, s.labelValues, "le", le, FormatValue(cumulative));
    }
    AppendSample(out, name_ + "_sum", labelNames_, s.labelValues, {}, {}, FormatValue(h.Sum()));
    AppendSample(out, name_ + "_count", labelNames_, s.labelValues, {}, {},
                 FormatValue(cumulative));
  }
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labelNames) {
  // The family sits behind a unique_ptr, so the reference returned here and the one held by the
  // collector stay valid as more families are added.
  auto& f = *counters_.emplace_back(
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labelNames)));
  collectors_.emplace_back([&f](std::string& out) { f.Collect(out); });
  return f;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labelNames) {
  auto& f = *gauges_.emplace_back(
      std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labelNames)));
  collectors_.emplace_back([&f](std::string& out) { f.Collect(out); });
  return f;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labelNames) {
  auto& f = *histograms_.emplace_back(
      std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(labelNames)));
  collectors_.emplace_back([&f](std::string& out) { f.Collect(out); });
  return f;
}

void Registry::AddCollector(std::function<void(std::string&)> collect) {
  collectors_.push_back(std::move(collect));
}

void Registry::Collect(std::string& out) const {
  // Walks the list without a lock, so nothing may be added to the registry while a scrape can run.
  for (const auto& c : collectors_) c(out);
}

}  // namespace tarnwick::metrics
