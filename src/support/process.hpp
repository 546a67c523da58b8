// Starting child processes and finding programs on PATH, written once per platform
// (process_windows / process_posix); the PATH rules themselves are pure (process.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file.hpp"
#include "support/result.hpp"

namespace kmcp::process {

// ---- Finding a program ----

// The folders of a PATH value that a search may look in, in order, cleaned. Only absolute
// entries count: an empty or relative entry would mean the current folder, where a planted
// program could wait. ownDir (this program's folder) is left out for the same reason.
// sep '\\' selects Windows rules: ';' separates entries, a double-quoted stretch may hold ';'
// and its quotes are no part of the folder, an absolute folder starts with a drive ("C:\") or a
// share ("\\host\"), and folders compare without regard to case. sep '/' selects POSIX rules:
// ':' separates entries and an absolute folder starts with '/'.
std::vector<std::string> searchFolders(std::string_view pathList, std::string_view ownDir,
                                       char sep);

// The first of searchFolders' folders that holds name (isProgram says so), as a full path.
std::optional<std::string> findProgramOnPath(
    std::string_view pathList, std::string_view name, std::string_view ownDir, char sep,
    const std::function<bool(const std::string&)>& isProgram);

// The same search on this platform: the PATH variable, this program's own folder left out, and
// a program is a file that is not a folder (Windows) or a regular file we may execute (POSIX).
std::optional<std::string> findProgramOnPath(std::string_view name);

// True when a file-status query on the path succeeds (a folder counts).
bool pathExists(const std::string& path);

// ---- Starting a child ----

// Where one of the child's output streams goes. Its standard input is always the null device.
enum class Stream {
  kNull,  // the null device
  kPipe,  // a pipe whose reading end is ours (Child::output / Child::error)
};

enum class Lifetime {
  // An ordinary child, without a console window of its own (Windows).
  kChild,
  // Outlives us: a session of its own (POSIX); a process group of its own, no console, and
  // outside our job where that job allows breaking away (Windows: clients may run us in a
  // kill-on-close job).
  kDetached,
  // Never outlives us, however we end. POSIX: a parent-death signal, which follows the calling
  // thread, so call spawn from a thread that lives as long as the child. Windows: a kill-on-close
  // job (Child::job) that holds the child before it runs its first instruction.
  kBoundToUs,
};

struct SpawnOptions {
  std::vector<std::string> args;  // after the program name
  Stream output = Stream::kNull;
  Stream error = Stream::kNull;
  // The child gets our environment less these variables (names compare without regard to case
  // on Windows, exactly on POSIX).
  std::vector<std::string> dropEnv;
  Lifetime lifetime = Lifetime::kChild;
};

struct Child {
  int64_t pid = 0;
  // Windows: the process (wait, exit code); POSIX: empty, the pid is the handle.
  file::Handle process;
  // Windows, kBoundToUs: closing or terminating it ends the child and its children.
  file::Handle job;
  file::Handle output;  // our end of a piped standard output
  file::Handle error;   // our end of a piped standard error
};

// Starts program (a full path: no search) and returns once it runs or has failed to start. The
// child gets its three standard streams and no other handle or descriptor of ours, whatever is
// inheritable at the time. Errors: "fork/exec <program>: <system message>" when the program
// cannot be started, "<step>: <system message>" when setting up its streams or job fails.
// POSIX: the caller reaps the child, except a detached one: that one is reaped once it has ended,
// when the next detached child starts, and left to the system when we end.
Result<Child> spawn(const std::string& program, const SpawnOptions& options);

}  // namespace kmcp::process
