// The fake host's named-pipe server: a fresh instance waits while earlier ones are served.
#include <windows.h>

#include "fake_host_listener.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace fake_host {

namespace {

// Waits for one overlapped operation on h; false when it failed.
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD& n) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(h, &ov, &n, TRUE) != 0;
}

class PipeConn : public Conn {
 public:
  explicit PipeConn(HANDLE h) : h_(h) {
    readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeConn() override {
    CloseHandle(h_);
    CloseHandle(readEvent_);
    CloseHandle(writeEvent_);
  }
  bool readSome(char* buf, size_t size, size_t& got) override {
    OVERLAPPED ov{};
    ov.hEvent = readEvent_;
    DWORD n = 0;
    const BOOL ok = ReadFile(h_, buf, static_cast<DWORD>(size), nullptr, &ov);
    if (!finish(h_, ov, ok, n) || n == 0) return false;
    got = n;
    return true;
  }
  bool writeAll(const char* data, size_t size) override {
    while (size > 0) {
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_;
      DWORD n = 0;
      const BOOL ok = WriteFile(h_, data, static_cast<DWORD>(size), nullptr, &ov);
      if (!finish(h_, ov, ok, n) || n == 0) return false;
      data += n;
      size -= n;
    }
    return true;
  }
  // Like a host closing its handle: the reader's pending read is cancelled, and the handle
  // itself closes when the last user lets go, which the client reads as a broken pipe.
  void close() override { CancelIoEx(h_, nullptr); }

 private:
  HANDLE h_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
};

class PipeListener : public Listener {
 public:
  PipeListener(std::wstring name, HANDLE first) : name_(std::move(name)), next_(first) {}
  ~PipeListener() override {
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
  }
  std::unique_ptr<Conn> accept() override {
    for (;;) {
      if (next_ == INVALID_HANDLE_VALUE) next_ = create(name_, false);
      if (next_ == INVALID_HANDLE_VALUE) return nullptr;
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      const BOOL ok = ConnectNamedPipe(next_, &ov);
      bool connected;
      if (ok || GetLastError() == ERROR_PIPE_CONNECTED) connected = true;
      else connected = finish(next_, ov, FALSE, n);
      CloseHandle(ov.hEvent);
      HANDLE h = next_;
      next_ = INVALID_HANDLE_VALUE;
      if (!connected) {
        CloseHandle(h);  // a client that came and went before we saw it
        continue;
      }
      // The next instance exists before this client is served, as in a real host: a client
      // that opens the pipe right after another one finds an instance, never a gap.
      next_ = create(name_, false);
      return std::make_unique<PipeConn>(h);
    }
  }

  // Our own client takes the one free instance; a fresh instance is ready before it lets go.
  void beginBusy() override {
    self_ = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  }
  void endBusy() override {
    HANDLE fresh = create(name_, false);
    if (self_ != INVALID_HANDLE_VALUE) CloseHandle(self_);
    self_ = INVALID_HANDLE_VALUE;
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    next_ = fresh;
  }

  static HANDLE create(const std::wstring& name, bool first) {
    DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
  }

 private:
  std::wstring name_;
  HANDLE next_;
  HANDLE self_ = INVALID_HANDLE_VALUE;
};

// True while some server holds the pipe name, an instance of it free or not.
bool served(const std::wstring& name) {
  return WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT) ||
         GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool waitUntilFree(const std::string& path) {
  const std::wstring name = kmcp::text::widen(path);
  for (int i = 0; i < 500 && served(name); ++i) Sleep(20);
  return !served(name);
}

std::unique_ptr<Listener> listen(const std::string& path, std::string& error) {
  // A host ended a moment ago may still hold the name: under Wine a host's process ends a little
  // after its launcher, and Wine lets a second server create the "first" instance of a name in
  // use, so that clients would reach either host.
  if (!waitUntilFree(path)) {
    error = "create " + path + ": another host still serves it";
    return nullptr;
  }
  const std::wstring name = kmcp::text::widen(path);
  HANDLE first = PipeListener::create(name, true);
  if (first == INVALID_HANDLE_VALUE) {
    error =
        "create " + path + ": " + kmcp::platform::systemMessage(static_cast<int>(GetLastError()));
    return nullptr;
  }
  return std::make_unique<PipeListener>(name, first);
}

void unlisten(const std::string&) {}

}  // namespace fake_host
