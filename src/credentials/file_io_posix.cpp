// Token file operations on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "credentials/file_io.hpp"
#include "support/file.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"

namespace kmcp::credentials::fileio {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + platform::systemMessage(err)};
}

// The name stays in the folder of path, so the rename does not cross file systems. Process id and
// counter keep names apart between processes and threads: process 41 gives ".tmp-41-0", then
// ".tmp-41-1".
std::string tempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

// Other failures, such as a folder that may not be searched, give false, so they are not mistaken
// for an absent file.
bool isMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> readAll(const std::string& path, size_t maxBytes) {
  const file::Handle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return sysError("open", path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    // A signal interrupted the read before it delivered data; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so at most one 4096-byte block is held beyond the limit; a file of
    // exactly maxBytes passes.
    if (out.size() > maxBytes) return Error{"read " + path + ": file too large"};
  }
}

Status replaceAtomically(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = tempNameFor(path);
  Result<file::Handle> created = file::createNew(tmp, mode);
  if (!created) return created.error();
  file::Handle f = std::move(*created);
  // Callers pass errno as an argument, so its value is taken before the close and the unlink here
  // can overwrite it.
  auto fail = [&](const char* op, int err) {
    f.reset();
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  if (!file::writeAll(f.get(), data)) return fail("write", errno);
  // On disk before the rename, so that a crash leaves the old file or the complete new one.
  if (::fsync(f.get()) != 0) return fail("sync", errno);
  // Closed by hand because close can still report a write error; release gives up ownership first,
  // so the handle does not close the descriptor a second time.
  if (::close(f.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error{"rename " + tmp + " " + path + ": " + platform::systemMessage(err)};
  }
  // The new name is an entry in the folder, so the folder is synced too. The file is already
  // replaced by now, hence a failure here is not reported.
  const file::Handle dir(::open(paths::dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());  // best effort: makes the rename itself durable
  return {};
}

}  // namespace kmcp::credentials::fileio
