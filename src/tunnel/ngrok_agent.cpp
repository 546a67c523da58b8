// The ngrok agent driver: start, wait for the endpoint or the first error, watch for a late exit.
#include "tunnel/ngrok_agent.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "support/process.hpp"
#include "support/text.hpp"
#include "tunnel/agent_output.hpp"
#include "tunnel/agent_process.hpp"

namespace kmcp::tunnel {
namespace {

// Output is outside input: a line longer than this is cut, and few error lines are kept.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxErrorLines = 32;

#ifdef _WIN32
constexpr const char* kAgentProgram = "ngrok.exe";
constexpr const char* kSearchPath = "%PATH%";
#else
constexpr const char* kAgentProgram = "ngrok";
constexpr const char* kSearchPath = "$PATH";
#endif

// The agent program's full path: never from the current folder or this program's own folder.
Result<std::string> findAgentProgram() {
  std::optional<std::string> found = process::findProgramOnPath(kAgentProgram);
  if (!found)
    return Error{"exec: \"ngrok\": executable file not found in " + std::string(kSearchPath)};
  return std::move(*found);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    if (!out.empty()) out += " ";
    out += l;
  }
  return out;
}

}  // namespace

struct NgrokAgent::Impl {
  AgentOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::string partial[2];  // unfinished line of standard output / standard error
  bool ready = false;
  std::string url;
  bool failed = false;
  std::vector<std::string> stderrErrors;  // "ERROR:" lines, prefix removed
  std::vector<std::string> logErrors;     // error lines of the JSON log
  bool exited = false;
  int exitStatus = 0;
  bool stopping = false;
  bool exitReported = false;
  std::string exitError;
  std::function<void(const std::string&)> exitCallback;
  std::unique_ptr<PrivateFile> config;

  // Last member: destroyed first, so no output callback runs into a half-destroyed Impl.
  std::unique_ptr<AgentProcess> process;

  ~Impl() { process.reset(); }

  void output(int stream, std::string_view bytes) {
    std::lock_guard lock(mu);
    std::string& buf = partial[stream];
    for (char c : bytes) {
      if (c == '\n') {
        line(stream, buf);
        buf.clear();
      } else if (buf.size() < kMaxLine) {
        buf.push_back(c);
      }
    }
  }

  // Called with mu held.
  void line(int stream, std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const LineVerdict v = stream == 0 ? classifyStdoutLine(text) : classifyStderrLine(text);
    if (v.kind == LineVerdict::kStarted && !ready && !failed) {
      ready = true;
      url = v.text;
      cv.notify_all();
    } else if (v.kind == LineVerdict::kFailed) {
      auto& list = stream == 0 ? logErrors : stderrErrors;
      if (list.size() < kMaxErrorLines) list.push_back(v.text);
      if (!ready) failed = true;
      cv.notify_all();
    }
  }

  // The agent's own account of what went wrong, without the token; "" when it said nothing.
  // Called with mu held.
  std::string errorText(bool latest) const {
    std::string text = joinLines(stderrErrors);
    if (text.empty() && !logErrors.empty()) text = latest ? logErrors.back() : logErrors.front();
    return redact(std::move(text), options.authtoken);
  }

  void exit(int status) {
    std::function<void(const std::string&)> callback;
    std::string error;
    {
      std::lock_guard lock(mu);
      for (int s : {0, 1})
        if (!partial[s].empty()) {
          line(s, partial[s]);
          partial[s].clear();
        }
      exited = true;
      exitStatus = status;
      if (config) config->remove();
      cv.notify_all();
      if (!ready || stopping || exitReported) return;
      exitReported = true;
      exitError = "ngrok agent exited with status " + std::to_string(status);
      if (const std::string why = errorText(true); !why.empty()) exitError += ": " + why;
      callback = exitCallback;
      error = exitError;
    }
    if (callback) callback(error);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    if (process) process->stop(options.timeouts.stopGrace);
    std::lock_guard lock(mu);
    if (config) config->remove();
  }
};

NgrokAgent::NgrokAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NgrokAgent::~NgrokAgent() { impl_->stop(); }

const std::string& NgrokAgent::url() const { return impl_->url; }

void NgrokAgent::stop() { impl_->stop(); }

void NgrokAgent::onExit(std::function<void(const std::string& error)> callback) {
  std::string error;
  {
    std::lock_guard lock(impl_->mu);
    impl_->exitCallback = callback;
    if (!impl_->exitReported) return;
    error = impl_->exitError;
  }
  if (callback) callback(error);
}

Result<std::unique_ptr<NgrokAgent>> NgrokAgent::start(AgentOptions options) {
  auto agentError = [](const std::string& why) {
    return Error{"failed to create ngrok agent: " + why};
  };
  if (options.authtoken.empty()) return agentError("the authtoken is empty");
  Result<std::string> program = findAgentProgram();
  if (!program) return agentError(program.error().message);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const AgentOptions& opts = impl->options;
  auto config = PrivateFile::create("ngrok.yml", configText(opts.authtoken));
  if (!config) return agentError(config.error().message);
  impl->config = std::move(config.value());

  Impl* self = impl.get();
  ProcessEvents events;
  events.onStdout = [self](std::string_view b) { self->output(0, b); };
  events.onStderr = [self](std::string_view b) { self->output(1, b); };
  events.onExit = [self](int status) { self->exit(status); };
  // A token in the agent's environment would take the place of the one we hand it.
  auto process = AgentProcess::start(
      *program, agentArguments(opts.upstreamPort, impl->config->path(), opts.domain),
      {"NGROK_AUTHTOKEN"}, std::move(events));
  if (!process) return agentError(redact(process.error().message, opts.authtoken));
  impl->process = std::move(process.value());

  std::unique_lock lock(impl->mu);
  const bool decided = impl->cv.wait_for(
      lock, opts.timeouts.start, [&] { return impl->ready || impl->failed || impl->exited; });
  if (decided && impl->ready) {
    // The agent has read its configuration: the token leaves the disk at once, since the
    // program's usual end (Ctrl+C) runs no clean-up.
    impl->config->remove();
    lock.unlock();
    return std::unique_ptr<NgrokAgent>(new NgrokAgent(std::move(impl)));
  }
  if (decided && impl->failed)
    impl->cv.wait_for(lock, opts.timeouts.errorGrace, [&] { return impl->exited; });
  std::string why = impl->errorText(false);
  if (why.empty()) {
    why = impl->exited ? "ngrok agent exited with status " + std::to_string(impl->exitStatus)
                       : "ngrok agent did not report a tunnel within " +
                             text::formatDuration(opts.timeouts.start);
  }
  lock.unlock();
  impl->stop();
  return Error{"failed to create ngrok listener: " + why};
}

}  // namespace kmcp::tunnel
