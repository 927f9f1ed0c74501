/*
 * Opens the file once and runs the checks on the descriptor, not the path, so they hold for the
 * very file whose bytes are then read, up to the size limit.
 */
#include "files/read.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick::files {

std::expected<std::string, std::string> ReadSettingsFile(const std::string& path, bool secret) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
  // check below then turns away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (secret) {
    // Any bit for others refuses, so 0641 fails as 0644 does; 0640 passes.
    if ((st.st_mode & (S_IROTH | S_IWOTH | S_IXOTH)) != 0) {
      return fail("others may read or write it (make it mode 0640 or stricter)");
    }
    if ((st.st_mode & S_IWGRP) != 0) {
      return fail("its group may write it (make it mode 0640 or stricter)");
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return fail("owned by user " + std::to_string(st.st_uid) +
                  ", neither root nor the service's user (chown it to one of them)");
    }
  }
  std::string text;
  // The reported size is only a hint for the reservation; the loop reads to the end and enforces
  // the limit itself.
  text.reserve(secret
                   ? kMaxSettingsFile
                   : static_cast<std::size_t>(std::min<off_t>(st.st_size, kMaxSettingsFile)) + 1);
  char buf[4096];
  struct WipeBuffer {
    char* data;
    std::size_t size;
    ~WipeBuffer() { explicit_bzero(data, size); }
  } wipeBuffer{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      explicit_bzero(text.data(), text.size());
      return fail(std::strerror(errno));
    }
    // Checked before appending, so a secret's text never outgrows its reservation: exactly 1048576
    // bytes pass, one more fails.
    if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsFile) {
      explicit_bzero(text.data(), text.size());
      return fail("larger than 1 MiB");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tarnwick::files
