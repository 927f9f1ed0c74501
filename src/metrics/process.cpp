// The standard process_* figures, as other Prometheus clients on Linux report them, read
// from /proc at each scrape.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "metrics/registry.h"

namespace tarnwick::metrics {

namespace {

std::optional<std::string> ReadSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

// The fields of /proc/self/stat after the command name (which may hold spaces and
// parentheses, so the scan starts after its last ')'). fields[0] is the state (field 3).
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

double ToDouble(std::string_view s) { return std::strtod(std::string(s).c_str(), nullptr); }

// Seconds since the epoch at boot: the "btime" line of /proc/stat.
std::optional<double> BootTime() {
  std::optional<std::string> stat = ReadSmallFile("/proc/stat");
  if (!stat) return std::nullopt;
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return ToDouble(std::string_view(*stat).substr(at + 7));
}

std::size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory's own descriptor was counted too.
  return n > 0 ? n - 1 : 0;
}

void Gauge1(std::string& out, const char* name, const char* help, const char* type, double value) {
  AppendHeader(out, name, help, type);
  AppendSample(out, name, {}, {}, {}, {}, FormatValue(value));
}

}  // namespace

void AddProcessCollector(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  registry.AddCollector([ticks, page](std::string& out) {
    // Read at the first scrape rather than at start: the service starts without it.
    static const std::optional<double> kBoot = BootTime();
    std::optional<std::string> stat = ReadSmallFile("/proc/self/stat");
    const std::vector<std::string_view> f =
        stat ? StatFields(*stat) : std::vector<std::string_view>{};
    // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss), counted
    // from 1 with the state as field 3.
    if (f.size() > 21) {
      Gauge1(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             "counter", (ToDouble(f[11]) + ToDouble(f[12])) / ticks);
    }
    Gauge1(out, "process_open_fds", "Number of open file descriptors.", "gauge",
           static_cast<double>(OpenDescriptors()));
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      Gauge1(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
             lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(lim.rlim_cur));
    }
    if (f.size() > 21) {
      Gauge1(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
             ToDouble(f[20]));
      Gauge1(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
             ToDouble(f[21]) * page);
      if (kBoot) {
        Gauge1(out, "process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", "gauge",
               *kBoot + ToDouble(f[19]) / ticks);
      }
    }
  });
}

}  // namespace tarnwick::metrics
