// Machine identity on Windows: the MachineGuid value, read through the registry tool "reg".
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "credentials/machine_id.hpp"
#include "support/process.hpp"

namespace kmcp::credentials {
namespace {

// reg answers within milliseconds; a hung child must not hang the caller.
constexpr DWORD kTimeoutMs = 10000;
constexpr size_t kMaxOutput = 64 * 1024;

// Runs exe with args; standard input empty, standard error discarded. The output when the
// program ran to a zero exit status within the time limit.
std::optional<std::string> runCapture(const std::string& exe,
                                      const std::vector<std::string>& args) {
  process::SpawnOptions options;
  options.args = args;
  options.output = process::Stream::kPipe;
  Result<process::Child> child = process::spawn(exe, options);
  if (!child) return std::nullopt;
  const HANDLE proc = child->process.get();
  const HANDLE readEnd = child->output.get();

  // Poll the pipe so that the whole run, output included, stays within the time limit.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  bool exited = false;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr)) break;  // writer gone
    if (avail > 0) {
      std::vector<char> buf(avail);
      DWORD got = 0;
      if (!ReadFile(readEnd, buf.data(), avail, &got, nullptr)) break;
      out.append(buf.data(), got);
      if (out.size() > kMaxOutput) break;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!exited) exited = WaitForSingleObject(proc, 10) == WAIT_OBJECT_0;
    else Sleep(10);
  }
  const DWORD left = static_cast<DWORD>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
             .count()));
  if (WaitForSingleObject(proc, left) != WAIT_OBJECT_0) {
    TerminateProcess(proc, 1);
    WaitForSingleObject(proc, 1000);
    return std::nullopt;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(proc, &code) || code != 0 || out.size() > kMaxOutput) return std::nullopt;
  return out;
}

}  // namespace

std::string getWindowsMachineID() {
  // Never CreateProcess's own search, which looks in the program's folder and the current
  // folder first, where a planted reg.exe could wait.
  const std::optional<std::string> reg = process::findProgramOnPath("reg.exe");
  if (!reg) return fallbackMachineID();
  const std::optional<std::string> out = runCapture(
      *reg,
      {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  if (!out) return fallbackMachineID();
  return parseRegOutput(*out).value_or(fallbackMachineID());
}

}  // namespace kmcp::credentials
