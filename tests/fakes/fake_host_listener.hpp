// The fake host's server end of the pipe, written once per platform (blocking, thread per client).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace fake_host {

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks for some bytes; false at the end of the stream or on an error.
  virtual bool readSome(char* buf, size_t size, size_t& got) = 0;
  // Writes everything; false on an error. Callers serialise writes.
  virtual bool writeAll(const char* data, size_t size) = 0;
  // Ends the connection: our reader stops, and the peer sees the end once the object is gone.
  virtual void close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next client; nullptr on a fatal error.
  virtual std::unique_ptr<Conn> accept() = 0;
  // From beginBusy to endBusy every instance of the pipe is busy, as in a host whose instances
  // are all taken by other clients: new clients are refused as busy. Called before accepting.
  virtual void beginBusy() = 0;
  virtual void endBusy() = 0;
};

// Creates the pipe (or socket) at path; the error text is set on failure.
std::unique_ptr<Listener> listen(const std::string& path, std::string& error);

// Waits until no server holds path, 10 s at most: false when one still does then.
bool waitUntilFree(const std::string& path);

// Removes what listen created (the socket file on POSIX), before the process exits.
void unlisten(const std::string& path);

}  // namespace fake_host
