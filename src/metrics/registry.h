#pragma once

// A small Prometheus text-exposition facility (format 0.0.4): counters, gauges and
// histograms whose labelled series are each created once and then kept by reference, so that
// counting is one relaxed atomic step with no lock and no lookup. The service makes all of its
// series before serving starts; making one later is safe too (see Threading).
// It knows nothing of the service; the series it exposes come from the code above it.
//
// Threading: families are added from one thread before the registry is shared. A series may be
// added to a family at any time, from any thread (under the family's lock, which a scrape also
// takes); Inc/Add/Set/Observe take no lock and may run from any thread at once. Series live as
// long as the registry, which must outlive every holder of a reference to one.
// A scrape reads each series atomically but not all of them at one instant, which is what
// Prometheus expects of a live process.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::metrics {

// The Content-Type of the text exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Cumulative buckets over fixed upper bounds (ascending, +Inf implied). Observe is a few
// atomic steps; the count a scrape shows is the sum of the buckets it read, so _count and
// the +Inf bucket always agree.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);

  std::span<const double> Bounds() const { return bounds_; }
  // Non-cumulative count of bucket i (i == Bounds().size() is the +Inf bucket).
  std::uint64_t BucketCount(std::size_t i) const {
    return counts_[i].load(std::memory_order_relaxed);
  }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// One metric family: a name, help text, type and label names, and its series. Series are
// created by Add with one value per label name and live as long as the registry.
template <typename Metric>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

  // Creates the series for `labelValues` (as many as the family has label names; values
  // must differ from every earlier series') and returns it; the reference stays valid.
  template <typename... Args>
  Metric& Add(std::vector<std::string> labelValues, Args&&... args) {
    std::lock_guard lock(mu_);
    series_.push_back(Series{std::move(labelValues), std::make_unique<Metric>(args...)});
    return *series_.back().metric;
  }

  // When set, series whose value is still zero are left out of the exposition (for
  // families created over a wide fixed set of label values, most never used).
  void HideZero() { hideZero_ = true; }

  void Collect(std::string& out) const;

 private:
  struct Series {
    std::vector<std::string> labelValues;
    std::unique_ptr<Metric> metric;
  };
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::deque<Series> series_;  // a deque: adding never moves the series already handed out
  bool hideZero_ = false;
};

template <>
void Family<Counter>::Collect(std::string& out) const;
template <>
void Family<Gauge>::Collect(std::string& out) const;
template <>
void Family<Histogram>::Collect(std::string& out) const;

// Everything one scrape shows, in the order the families were added.
class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help,
                          std::vector<std::string> labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labelNames = {});
  // A family written by `collect` itself at each scrape (values read from elsewhere, such
  // as /proc). It must append whole, valid exposition text and be callable from any thread.
  void AddCollector(std::function<void(std::string&)> collect);

  // Appends the text exposition of every family to `out`.
  void Collect(std::string& out) const;

 private:
  std::deque<std::function<void(std::string&)>> collectors_;
  std::deque<std::unique_ptr<Family<Counter>>> counters_;
  std::deque<std::unique_ptr<Family<Gauge>>> gauges_;
  std::deque<std::unique_ptr<Family<Histogram>>> histograms_;
};

// Helpers for collectors and for families of their own.
// "# HELP name help\n# TYPE name type\n", with help escaped as the format asks.
void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type);
// One sample line: name, labels (names and values in pairs, values escaped), value.
void AppendSample(std::string& out, std::string_view name, std::span<const std::string> labelNames,
                  std::span<const std::string> labelValues, std::string_view extraName,
                  std::string_view extraValue, std::string_view value);
// A sample value: integers as they are, other doubles in their shortest form, +Inf, -Inf,
// NaN as the format spells them.
std::string FormatValue(double v);
std::string FormatValue(std::uint64_t v);
std::string FormatValue(std::int64_t v);

// Adds the standard process_* families, read from /proc/self at each scrape:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes, process_start_time_seconds.
void AddProcessCollector(Registry& registry);

}  // namespace tarnwick::metrics
