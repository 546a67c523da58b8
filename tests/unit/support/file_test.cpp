// The shared file primitives: whole writes through descriptors that take less, new files that
// never replace what is there, and where temporary files go.
#include "support/file.hpp"

#include <gtest/gtest.h>

#include "testing/test_env.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kmcp::file {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef __linux__
TEST(File, WriteAllContinuesAfterAShortWriteAndReportsTheFailureThatEndsIt) {
  // A non-blocking pipe of one page takes the first page, then refuses the rest.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Handle readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 4096);
  const auto size = static_cast<size_t>(::fcntl(writeEnd.get(), F_GETPIPE_SZ));
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  std::string data(size * 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 7 % 26);

  errno = 0;
  EXPECT_FALSE(writeAll(writeEnd.get(), data));
  EXPECT_EQ(errno, EAGAIN);
  writeEnd.reset();
  std::string got(data.size(), '\0');
  ASSERT_EQ(::read(readEnd.get(), got.data(), got.size()), static_cast<ssize_t>(size));
  got.resize(size);
  EXPECT_TRUE(got == data.substr(0, size));
}
#endif

TEST(File, CreateNewNeverOpensWhatIsAlreadyThere) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "taken").string();
  std::ofstream(path) << "theirs";
  Result<Handle> created = createNew(path, 0600);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message.rfind("open " + path + ": ", 0), 0u) << created.error().message;
#ifndef _WIN32
  // Nor follows a link planted where the new file goes.
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(createNew(link, 0600).ok());
#endif
  EXPECT_EQ(contentOf(path), "theirs");

  const std::string fresh = (dir.path() / "fresh").string();
  created = createNew(fresh, 0600);
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_TRUE(writeAll(created->get(), "ours"));
  created->reset();
  EXPECT_EQ(contentOf(fresh), "ours");
}

TEST(File, TempDirIsTheUsersChoiceElseTheSystemDefault) {
#ifdef _WIN32
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMP", dir.str());
  EXPECT_EQ(tempDir(), dir.str() + "\\");
#else
  {
    testing::ScopedEnv tmp("TMPDIR", "/var/kmcp-tmp");
    EXPECT_EQ(tempDir(), "/var/kmcp-tmp");
  }
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv tmp("TMPDIR", none);
    EXPECT_EQ(tempDir(), "/tmp");
  }
#endif
}

}  // namespace
}  // namespace kmcp::file
