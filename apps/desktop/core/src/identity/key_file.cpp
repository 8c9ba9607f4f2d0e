#include "identity/key_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "identity/p256.hpp"

namespace korvexa::identity {

namespace {

std::unexpected<Error> os_error(const std::filesystem::path& path, int err) {
  return fail(path.filename().string() + ": " + strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a delayed write error can show here.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// 0, or the errno of the failed call.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<platform::SecretBytes> read_key_file(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return os_error(path, errno);
  Fd fd(raw);
  platform::SecretBytes content(33);
  std::size_t used = 0;
  while (used < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

Result<void> create_key_file(const std::filesystem::path& path,
                             std::span<const std::uint8_t> bytes) {
  // Written under a temporary name first: a write or sync that fails half-way
  // must not leave a short file under the real name, which every later start
  // would refuse as damaged.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + "-XXXXXX")).string();
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return os_error(path, errno);
  Fd fd(raw);
  int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0) err = sync(fd.get());
  if (fd.close() != 0 && err == 0) err = errno;
  // link() refuses to replace an existing file, so a key that another
  // process created meanwhile stays as it is. File systems without hard
  // links get the same guarantee from RENAME_NOREPLACE.
  if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    if ((err == EPERM || err == EOPNOTSUPP) &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      err = 0;
    }
  }
  ::unlink(temp.c_str());
  if (err != 0) return os_error(path, err);

  // Make the new name itself durable. The key is in place already, so a
  // failure here changes nothing for this start.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<platform::SecretBytes> stored_scalar(std::span<const std::uint8_t> content) {
  if (content.size() < 24 || content.size() > 32) return std::nullopt;
  platform::SecretBytes d(32, 0);
  std::copy(content.begin(), content.end(), d.end() - static_cast<std::ptrdiff_t>(content.size()));
  if (!p256::valid_scalar(std::span<const std::uint8_t, 32>(d.data(), 32))) return std::nullopt;
  return d;
}

}  // namespace korvexa::identity
