// Stands in for the ngrok agent program in tests (copied as `ngrok` / `ngrok.exe` into a folder
// first on PATH). It records what it was given and behaves as FAKE_NGROK_MODE says:
//   up (default)     prints the agent's JSON log lines up to "started tunnel" with the URL
//                    http://127.0.0.1:<its port>, and relays TCP from that port to the upstream
//   refuse           prints the agent's authtoken error (with the token) and exits 1
//   hang             prints one log line and never reports a tunnel
//   die-after-start  comes up, then after FAKE_NGROK_DIE_MS (200) logs an error and exits 1
//   exit             exits 3 at once without a word
// FAKE_NGROK_PUBLIC_URL=https://<host>: reports that URL instead, as the service does, and
// relays like its edge: a request addressed to the relay port itself is passed on addressed to
// the public host (Host <host>, Origin https://<host>); any other Host passes unchanged.
// FAKE_NGROK_RECORD=path: receives "pid\t<n>", "relay\t127.0.0.1:<port>", "arg\t<a>" and
// "env\t<k=v>" lines, "config-private\t1|0" (file and folder readable by this user only), then
// "config" and the configuration file's content to the end.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

#include "thread_set.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

#ifdef _WIN32
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
#endif

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
#ifdef _WIN32
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) out.push_back(narrow(e));
    FreeEnvironmentStringsW(block);
  }
#else
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
#endif
  return out;
}

int processId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

#ifdef _WIN32
// The DACL lets exactly one account in, this process's user, and inherits nothing.
bool ownerOnly(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool ok = false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  HANDLE token = nullptr;
  if (dacl && GetSecurityDescriptorControl(sd, &control, &revision) &&
      (control & SE_DACL_PROTECTED) && dacl->AceCount == 1 &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    unsigned char buf[256];
    DWORD size = 0;
    void* ace = nullptr;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) && GetAce(dacl, 0, &ace)) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      ok = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
           EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
    }
    CloseHandle(token);
  }
  LocalFree(sd);
  return ok;
}
#else
bool ownerOnly(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::getuid();
}
#endif

// The authtoken of the configuration text: a YAML double-quoted scalar as the driver writes it.
std::string tokenOf(const std::string& config) {
  const std::string key = "authtoken: \"";
  const size_t at = config.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + key.size(); i < config.size() && config[i] != '"'; ++i) {
    if (config[i] != '\\' || i + 1 >= config.size()) {
      out.push_back(config[i]);
      continue;
    }
    const char e = config[++i];
    if (e == 'x' && i + 2 < config.size()) {
      out.push_back(static_cast<char>(std::stoi(config.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logLine(const std::string& members) {
  out("{\"t\":\"2026-01-01T00:00:00Z\",\"lvl\":" + members + "}\n");
}

void pipeBytes(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[8192];
  boost::system::error_code ec;
  for (;;) {
    const size_t n = from->read_some(asio::buffer(buf), ec);
    if (ec) break;
    asio::write(*to, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  to->shutdown(tcp::socket::shutdown_send, ec);
}

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Where the relay stands in for the public host: requests addressed to `self` (the relay's own
// address) are passed on addressed to `publicHost`.
struct Addressing {
  std::string self;
  std::string publicHost;
};

// The request head (through its blank line) as the upstream is to see it.
std::string readdressed(const std::string& head, const Addressing& a) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  bool forPublic = false;
  for (const auto& l : lines) {
    const size_t colon = l.find(':');
    if (colon != std::string::npos && equalFold(l.substr(0, colon), "Host"))
      forPublic = equalFold(trim(l.substr(colon + 1)), a.self);
  }
  std::string out;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    const std::string name = l.substr(0, l.find(':'));
    if (forPublic && (equalFold(name, "Host") || equalFold(name, "Origin"))) continue;
    out += l + "\r\n";
  }
  if (forPublic) out += "Host: " + a.publicHost + "\r\nOrigin: https://" + a.publicHost + "\r\n";
  return out + "\r\n";
}

// Carries requests one by one, each head readdressed. A chunked body is not followed: the rest
// of that connection passes as it is.
void relayRequests(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                   Addressing a) {
  std::string buf;
  char chunk[8192];
  boost::system::error_code ec;
  auto fill = [&] {
    const size_t n = from->read_some(asio::buffer(chunk), ec);
    buf.append(chunk, ec ? 0 : n);
    return !ec;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        to->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
    const std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    size_t length = 0;
    bool chunked = false;
    for (size_t at = 0; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string l = head.substr(at, eol - at);
      at = eol + 2;
      const size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = l.substr(0, colon), v = trim(l.substr(colon + 1));
      if (equalFold(name, "Content-Length")) length = std::stoul(v);
      if (equalFold(name, "Transfer-Encoding")) chunked = true;
    }
    asio::write(*to, asio::buffer(readdressed(head, a)), ec);
    if (ec) return;
    if (chunked) {
      asio::write(*to, asio::buffer(buf), ec);
      if (!ec) pipeBytes(from, to);
      return;
    }
    while (buf.size() < length && fill()) {
    }
    const size_t body = std::min(length, buf.size());
    asio::write(*to, asio::buffer(buf.data(), body), ec);
    if (ec || body < length) return;
    buf.erase(0, body);
  }
}

// Accepts on the relay port and carries each connection to the upstream address; with a public
// host, requests are readdressed on the way.
void relay(tcp::acceptor& acceptor, std::string upstreamHost, std::string upstreamPort,
           std::optional<Addressing> addressing) {
  fakes::ThreadSet pipes;
  for (;;) {
    auto client = std::make_shared<tcp::socket>(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(*client, ec);
    if (ec) return;
    auto upstream = std::make_shared<tcp::socket>(acceptor.get_executor());
    tcp::resolver resolver(acceptor.get_executor());
    auto endpoints = resolver.resolve(upstreamHost, upstreamPort, ec);
    if (!ec) asio::connect(*upstream, endpoints, ec);
    if (ec) continue;
    if (addressing) {
      pipes.start([client, upstream, a = *addressing] { relayRequests(client, upstream, a); });
    } else {
      pipes.start([client, upstream] { pipeBytes(client, upstream); });
    }
    pipes.start([client, upstream] { pipeBytes(upstream, client); });
  }
}

int run(const std::vector<std::string>& args) {
  std::string configPath, upstream;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) configPath = args[i + 1];
    if (i == 1 && args[0] == "http") upstream = args[i];
  }
  std::string config;
  if (!configPath.empty()) {
    std::ifstream in(configPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    config = ss.str();
  }
  const std::string token = tokenOf(config);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string relayAddress = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const std::string publicURL = env("FAKE_NGROK_PUBLIC_URL");

  if (const std::string record = env("FAKE_NGROK_RECORD"); !record.empty()) {
    std::ostringstream r;
    r << "pid\t" << processId() << "\n";
    r << "relay\t" << relayAddress << "\n";
    for (const auto& a : args) r << "arg\t" << a << "\n";
    for (const auto& e : environment()) r << "env\t" << e << "\n";
    const bool priv = !configPath.empty() && ownerOnly(configPath) &&
                      ownerOnly(std::filesystem::path(configPath).parent_path().string());
    r << "config-private\t" << (priv ? 1 : 0) << "\n";
    r << "config\n" << config;
    // Written whole, then renamed: a reader never sees half a record.
    const std::string tmp = record + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << r.str();
    }
    std::filesystem::rename(tmp, record);
  }

  const std::string mode = env("FAKE_NGROK_MODE", "up");
  if (mode == "exit") return 3;
  if (mode == "refuse") {
    const std::string why =
        "authentication failed: The authtoken you specified does not look like a proper ngrok "
        "tunnel "
        "authtoken.\nYour authtoken: " +
        token + "\n\nERR_NGROK_105";
    logLine(
        "\"eror\",\"msg\":\"failed to reconnect session\",\"obj\":\"tunnels.session\",\"err\":" +
        jsonString(why));
    err("ERROR:  authentication failed: The authtoken you specified does not look like a proper "
        "ngrok "
        "tunnel authtoken.\nERROR:  Your authtoken: " +
        token +
        "\nERROR:  \nERROR:  ERR_NGROK_105\n"
        "ERROR:  https://ngrok.com/docs/errors/err_ngrok_105\nERROR:  \n");
    return 1;
  }
  logLine("\"info\",\"msg\":\"open config file\",\"path\":" + jsonString(configPath) +
          ",\"err\":null");
  if (mode == "hang")
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));

  const size_t colon = upstream.rfind(':');
  if (colon == std::string::npos) {
    err("ERROR:  bad upstream address " + upstream + "\n");
    return 1;
  }
  std::optional<Addressing> addressing;
  if (!publicURL.empty()) {
    std::string host = publicURL.substr(publicURL.find("://") + 3);
    addressing = Addressing{relayAddress, host.substr(0, host.find('/'))};
  }
  const std::string url = publicURL.empty() ? "http://" + relayAddress : publicURL;
  // Runs as long as the process: this function does not return from here on.
  std::thread relayThread(relay, std::ref(acceptor), upstream.substr(0, colon),
                          upstream.substr(colon + 1), addressing);

  logLine(
      "\"info\",\"msg\":\"client session "
      "established\",\"obj\":\"tunnels.session\",\"tags\":{\"a\":[1,2.5,true]}");
  // The interesting line arrives in two pieces, as a pipe may deliver it.
  const std::string started =
      "{\"t\":\"2026-01-01T00:00:00Z\",\"lvl\":\"info\",\"msg\":\"started "
      "tunnel\",\"obj\":\"tunnels\","
      "\"name\":\"command_line\",\"addr\":" +
      jsonString("http://" + upstream) + ",\"url\":" + jsonString(url) + "}\n";
  out(started.substr(0, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  out(started.substr(40));

  if (mode == "die-after-start") {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atoi(env("FAKE_NGROK_DIE_MS", "200").c_str())));
    logLine("\"eror\",\"msg\":\"session closed\",\"obj\":\"tunnels.session\",\"err\":" +
            jsonString("remote gone away (token " + token + ")"));
    std::_Exit(1);  // the relay threads still hold the acceptor
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
