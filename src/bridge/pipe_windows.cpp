// The host pipe on Windows: a named pipe opened for overlapped I/O.
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "bridge/pipe.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace asio = boost::asio;

namespace kmcp::bridge {

std::string pipePath() { return "\\\\.\\pipe\\Kestrion Zirezud"; }

namespace {
// Wine reports an instance that is closing with this code (from its WaitNamedPipe path).
constexpr DWORD kWineInstanceClosing = 676;
}  // namespace

asio::awaitable<Result<PipeStream>> dialPipe(asio::any_io_executor executor, std::string path,
                                             BusyWait busy) {
  const std::wstring wpath = text::widen(path);
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor);
  for (;;) {
    // Anonymous impersonation: the host learns nothing about our identity.
    HANDLE h =
        CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      PipeStream stream(executor);
      boost::system::error_code ec;
      stream.assign(h, ec);
      if (ec) {
        CloseHandle(h);
        co_return Error{"open " + path + ": " + ec.message()};
      }
      co_return std::move(stream);
    }
    const DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY && err != kWineInstanceClosing)
      co_return Error{"open " + path + ": " + platform::systemMessage(static_cast<int>(err))};
    // WaitNamedPipeW would block the loop thread: poll with a timer instead.
    if (std::chrono::steady_clock::now() - start >= busy.total) co_return Error{"i/o timeout"};
    timer.expires_after(busy.retry);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

std::string lastError() { return platform::systemMessage(static_cast<int>(GetLastError())); }

// The TOKEN_USER of a process's token (its user's SID), or why it could not be read.
Result<std::vector<BYTE>> tokenUserOf(HANDLE process, const std::string& whose) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token))
    return Error{"open the token of " + whose + ": " + lastError()};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool read =
      size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
  const std::string why = read ? "" : lastError();
  CloseHandle(token);
  if (!read) return Error{"read the token of " + whose + ": " + why};
  return user;
}

PSID sidOf(std::vector<BYTE>& tokenUser) {
  return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

}  // namespace

// Compares the users of the server's process and ours. A process we may not query (another
// user's without the right to, an elevated one) leaves the owner unread.
Result<PipeOwner> checkPipeOwner(PipeStream& pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.native_handle(), &pid))
    return PipeOwner{"the server's process id: " + lastError()};
  const std::string whose = "the server's process " + std::to_string(pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return PipeOwner{"open " + whose + ": " + lastError()};
  auto theirs = tokenUserOf(process, whose);
  CloseHandle(process);
  if (!theirs) return PipeOwner{theirs.error().message};
  auto ours = tokenUserOf(GetCurrentProcess(), "this process");
  if (!ours) return PipeOwner{ours.error().message};
  if (!EqualSid(sidOf(*theirs), sidOf(*ours))) return Error{std::string(kServerOfAnotherUser)};
  return PipeOwner{};
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> PipeReader::readSome(
    PipeStream& pipe, asio::mutable_buffer into) {
  // Overlapped reads complete through the completion port: nothing is tried in vain.
  co_return co_await pipe.async_read_some(into, asio::as_tuple(asio::use_awaitable));
}

void PipeReader::close() {}

std::size_t writeNow(PipeStream&, std::span<const asio::const_buffer>,
                     boost::system::error_code& ec) {
  ec = {};
  return 0;
}

// The host closing its handle reads as a broken pipe; a host that disconnects its instance
// (DisconnectNamedPipe) reads as "not connected": both end the stream cleanly.
bool isEndOfStream(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return true;
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace kmcp::bridge
