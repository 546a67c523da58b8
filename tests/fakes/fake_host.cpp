// A stand-in for the desktop host application: serves the pipe protocol with behaviour a test
// chooses per method, records what it receives, or runs a small demo catalogue.
//
//   fake_host [--demo] [--config FILE] [--config-json JSON]
//   (no arguments: the config file named by FAKE_HOST_CONFIG, else demo mode; so a copy named
//    like the host executable can be started by the launcher)
//   fake_host --wait-until-free
//   (serves nothing: ends once no host serves the pipe, so a test knows the last one has gone)
//
// Config (all optional):
//   "demo": bool               serve the demo catalogue for methods not listed below
//   "record": path             append each received frame body as one line
//   "readyFile": path          written once the pipe accepts clients
//   "stderr": path             where the host's own diagnostics go (a sanitizer's report too),
//                              appended; a host started detached has none otherwise
//   "startDelayMs": n          wait before creating the pipe (a slow host start)
//   "lifetimeMs": n            exit after this long (default: never in demo mode, else 120 s)
//   "inline": bool             answer each request on its connection's reader thread instead of
//                              a thread of its own (for benchmarks: no thread start per request;
//                              a delayed answer then holds up the requests behind it)
//   "busyMs": n                keep every instance of the pipe busy this long from before the
//                              ready file is written (a Unix socket: a full listen backlog),
//                              then serve
//   "readDelayMs": n           wait this long before reading each connection (a host busy
//                              elsewhere: large frames wait for room meanwhile)
//   "closedFile": path         a line appended each time a connection the host closed (see
//                              "close") is gone, its handle closed
//   "methods": { "<method>": behaviour, ... }   "<method>:<name>" applies to requests whose
//                              params.name is <name>, before "<method>"
// Behaviour:
//   "delayMs": n               before anything is sent
//   "frames": [frame...]       raw frames sent first: {"body": text} (may be ""), {"json": v},
//                              {"header": n} (a header alone), {"raw": text} (bytes as they are,
//                              no header), each with "split": true to send it one byte per write
//   "result": v | "error": v   the reply's member; "reply": object sends that object (its "id"
//                              filled in when missing); "noReply": true sends none
//   "replyTimes": n            duplicate replies (all in one write)
//   "complete": {"status", "output", "error"}  a "tasks.completed" for the submitted task id
//   "completeBeforeAck": bool, "completeTimes": n (one write),
//                              "completeDelayMs": n
//   "echo": true               a "tasks.completed" (status "completed") for the submitted task
//                              whose output is {"script": params.name, "input": params.input},
//                              whatever the script's name
//   "together": true           the completion and the reply in one write, the completion first:
//                              a host that dies mid-answer leaves no task accepted but never
//                              completed
//   "close": true              close the connection after the rest
//   "closeAfterFile": path     with "close": first wait until this file exists (a test closes
//                              the connection when it is ready for that)
// A method without behaviour gets the demo answer in demo mode, else a JSON-RPC error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bridge/pipe.hpp"
#include "bridge/frame.hpp"
#include "fake_host_listener.hpp"
#include "thread_set.hpp"
#include "json/json.hpp"
#include "support/platform.hpp"

namespace json = kmcp::json;
using boost::json::object;
using boost::json::value;

namespace {

object gConfig;
std::mutex gRecordMu;
std::mutex gCatalogueMu;
std::vector<object> gCatalogue;  // demo scripts

int64_t intOr(const object& o, const char* key, int64_t dflt) {
  const value* v = o.if_contains(key);
  return v && v->is_number() ? static_cast<int64_t>(json::toDouble(*v)) : dflt;
}
bool flag(const object& o, const char* key) {
  const value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}
std::string textOr(const object& o, const char* key, std::string dflt = "") {
  const value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : dflt;
}
void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void record(const std::string& body) {
  const std::string path = textOr(gConfig, "record");
  if (path.empty()) return;
  std::lock_guard lock(gRecordMu);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << body << '\n';
}

void noteClosed() {
  const std::string path = textOr(gConfig, "closedFile");
  if (path.empty()) return;
  std::lock_guard lock(gRecordMu);
  std::ofstream(path, std::ios::app | std::ios::binary) << "closed\n";
}

// One client connection; handler threads share it and write whole frames under its lock.
struct Client {
  ~Client() {
    conn.reset();
    if (closed) noteClosed();  // the client surely reads the end now
  }
  std::unique_ptr<fake_host::Conn> conn;
  std::mutex writeMu;
  std::atomic<bool> closed{false};

  void sendRaw(const std::string& bytes, bool split) {
    std::lock_guard lock(writeMu);
    if (closed) return;
    if (!split) {
      conn->writeAll(bytes.data(), bytes.size());
      return;
    }
    for (char c : bytes) {
      conn->writeAll(&c, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // `times` copies of one frame in a single write, so they reach the client together. The text
  // is copied once into the frames: a benchmark's large argument should cost the host little.
  void send(const value& v, int64_t times = 1) { sendRaw(frames(v, times), false); }
  static std::string frames(const value& v, int64_t times = 1) {
    const std::string body = json::write(v);
    const auto header = kmcp::bridge::encodeFrameHeader(body.size()).value();
    std::string all;
    all.reserve(static_cast<size_t>(std::max<int64_t>(times, 0)) * (header.size() + body.size()));
    for (int64_t i = 0; i < times; ++i) {
      all.append(header.begin(), header.end());
      all += body;
    }
    return all;
  }
};

object demoScript(std::string name, std::string description, std::string type, object schema) {
  object s;
  s["name"] = std::move(name);
  s["description"] = std::move(description);
  s["type"] = std::move(type);
  s["status"] = "active";
  s["version"] = "1.0.0";
  s["inputSchema"] = std::move(schema);
  s["createdAt"] = "2025-01-15T09:30:00Z";
  return s;
}

void initCatalogue() {
  object nameSchema;
  nameSchema["type"] = "object";
  nameSchema["properties"] = object{{"name", object{{"type", "string"}}}};
  gCatalogue.push_back(demoScript("hello-world", "Greets someone by name", "node", nameSchema));
  object urlSchema;
  urlSchema["type"] = "object";
  urlSchema["properties"] = object{{"url", object{{"type", "string"}}}};
  gCatalogue.push_back(
      demoScript("page-title", "Reads the title of a web page", "puppeteer", urlSchema));
}

// "@name value" in a script's text, as the demo reads its metadata.
std::string tag(const std::string& content, const std::string& name) {
  const std::string key = "@" + name + " ";
  const size_t at = content.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  const size_t end = content.find_first_of("\r\n", start);
  return content.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Reply {
  std::optional<value> result;
  std::optional<object> error;
  std::optional<object> completion;  // tasks.completed params
};

object rpcError(int64_t code, std::string message) {
  return object{{"code", code}, {"message", std::move(message)}};
}

// Takes what it echoes out of `params`.
Reply demoReply(const std::string& method, object& params) {
  Reply r;
  std::lock_guard lock(gCatalogueMu);
  if (method == "scripts.list") {
    boost::json::array list;
    for (auto it = gCatalogue.rbegin(); it != gCatalogue.rend(); ++it) list.push_back(*it);
    r.result = object{{"scripts", std::move(list)}};
  } else if (method == "scripts.getInfo") {
    const std::string name = textOr(params, "name");
    for (const auto& s : gCatalogue) {
      if (s.at("name").as_string() == name) r.result = s;
    }
    if (!r.result) r.error = rpcError(-32000, "script not found: " + name);
  } else if (method == "tasks.submit") {
    r.result = object{{"accepted", true}};
    const std::string id = textOr(params, "id");
    const std::string name = textOr(params, "name");
    value* inputValue = params.if_contains("input");
    object input =
        inputValue && inputValue->is_object() ? std::move(inputValue->get_object()) : object{};
    object done{{"id", id}, {"status", "completed"}};
    if (name == "install-script") {
      const std::string content = textOr(input, "content");
      std::string scriptName = tag(content, "name");
      if (scriptName.empty()) scriptName = "script-" + std::to_string(gCatalogue.size() + 1);
      const value* schema = input.if_contains("settingsSchema");
      object inputSchema = schema && schema->is_object() ? schema->get_object() : object{};
      gCatalogue.push_back(
          demoScript(scriptName, tag(content, "description"), "node", inputSchema));
      done["output"] = object{{"scriptName", scriptName}, {"inputSchema", inputSchema}};
    } else {
      bool known = false;
      for (const auto& s : gCatalogue) known = known || s.at("name").as_string() == name;
      if (!known) {
        done["status"] = "failed";
        done["error"] = "script not found: " + name;
      } else {
        object output;
        output["script"] = name;
        const bool hello = name == "hello-world";
        const std::string message = hello ? "Hello, " + textOr(input, "name", "world") + "!" : "";
        output["input"] = std::move(input);
        if (hello) output["message"] = message;
        done["output"] = std::move(output);
      }
    }
    r.completion = std::move(done);
  } else {
    r.error = rpcError(-32601, "method not found: " + method);
  }
  return r;
}

void sendFrames(Client& c, const value* frames) {
  if (!frames || !frames->is_array()) return;
  for (const auto& f : frames->get_array()) {
    if (!f.is_object()) continue;
    const object& spec = f.get_object();
    std::string bytes;
    if (const value* h = spec.if_contains("header")) {
      // A header alone, announcing whatever length the test asks for.
      const auto header =
          kmcp::bridge::encodeFrameHeader(static_cast<uint32_t>(json::toDouble(*h))).value();
      bytes.assign(header.begin(), header.end());
    } else if (const value* raw = spec.if_contains("raw"); raw && raw->is_string()) {
      bytes = std::string(raw->get_string());
    } else if (const value* j = spec.if_contains("json")) {
      bytes = kmcp::bridge::encodeFrame(json::write(*j)).value();
    } else {
      bytes = kmcp::bridge::encodeFrame(textOr(spec, "body")).value();
    }
    c.sendRaw(bytes, flag(spec, "split"));
  }
}

void handle(std::shared_ptr<Client> c, object request) {
  const std::string method = textOr(request, "method");
  const value id = request.contains("id") ? request.at("id") : value(nullptr);
  value* p = request.if_contains("params");
  object params = p && p->is_object() ? std::move(p->get_object()) : object{};

  const value* configured = nullptr;
  if (const value* methods = gConfig.if_contains("methods"); methods && methods->is_object()) {
    if (const std::string name = textOr(params, "name"); !name.empty())
      configured = methods->get_object().if_contains(method + ":" + name);
    if (!configured) configured = methods->get_object().if_contains(method);
  }
  const object behaviour =
      configured && configured->is_object() ? configured->get_object() : object{};

  Reply r;
  if (configured) {
    if (const value* v = behaviour.if_contains("result")) r.result = *v;
    if (const value* v = behaviour.if_contains("error"); v && v->is_object())
      r.error = v->get_object();
    if (const value* v = behaviour.if_contains("complete"); v && v->is_object()) {
      object done = v->get_object();
      if (!done.contains("id")) done["id"] = textOr(params, "id");
      r.completion = std::move(done);
    }
    if (flag(behaviour, "echo")) {
      object output{{"script", textOr(params, "name")}};
      value* input = params.if_contains("input");
      output["input"] = input ? std::move(*input) : value(nullptr);
      r.completion =
          object{{"id", textOr(params, "id")}, {"status", "completed"}, {"output", output}};
      if (!r.result && !r.error) r.result = object{{"accepted", true}};
    }
  } else if (flag(gConfig, "demo")) {
    r = demoReply(method, params);
  } else {
    r.error = rpcError(-32601, "method not found: " + method);
  }

  sleepMs(intOr(behaviour, "delayMs", 0));
  sendFrames(*c, behaviour.if_contains("frames"));

  const bool together = flag(behaviour, "together");
  std::string pending;  // what `together` sends in one write
  auto complete = [&] {
    if (!r.completion) return;
    sleepMs(intOr(behaviour, "completeDelayMs", 0));
    object message{{"jsonrpc", "2.0"}, {"method", "tasks.completed"}};
    message["params"] = std::move(*r.completion);  // sent once: complete() runs once
    if (together) pending += Client::frames(message, intOr(behaviour, "completeTimes", 1));
    else c->send(message, intOr(behaviour, "completeTimes", 1));
  };
  if (flag(behaviour, "completeBeforeAck") || together) complete();

  if (!flag(behaviour, "noReply")) {
    object reply;
    if (const value* raw = behaviour.if_contains("reply"); raw && raw->is_object()) {
      reply = raw->get_object();
      if (!reply.contains("id")) reply["id"] = id;
    } else {
      reply = object{{"jsonrpc", "2.0"}, {"id", id}};
      if (r.error) reply["error"] = *r.error;
      else reply["result"] = r.result.value_or(nullptr);
    }
    if (together) pending += Client::frames(reply, intOr(behaviour, "replyTimes", 1));
    else c->send(reply, intOr(behaviour, "replyTimes", 1));
  }
  if (!pending.empty()) c->sendRaw(pending, false);

  if (!flag(behaviour, "completeBeforeAck") && !together) complete();
  if (flag(behaviour, "close")) {
    if (const std::string go = textOr(behaviour, "closeAfterFile"); !go.empty()) {
      while (!std::ifstream(go)) sleepMs(10);
    }
    c->closed = true;
    c->conn->close();
  }
}

void serve(std::shared_ptr<Client> c) {
  sleepMs(intOr(gConfig, "readDelayMs", 0));
  kmcp::bridge::FrameDecoder decoder;
  // Each request on its own thread, so delayed answers do not hold up later requests; those that
  // ended are joined as new ones start, so a long-lived connection (a soak test's) does not keep
  // the stack of every request it ever had.
  fakes::ThreadSet handlers;
  char buf[64 * 1024];
  size_t got = 0;
  while (!c->closed && c->conn->readSome(buf, sizeof buf, got)) {
    if (!decoder.feed(std::string_view(buf, got))) break;
    while (auto body = decoder.next()) {
      record(*body);
      auto parsed = json::parse(*body);
      if (!parsed || !parsed->is_object()) continue;
      if (flag(gConfig, "inline")) {
        handle(c, std::move(parsed->get_object()));
        continue;
      }
      handlers.start([c, request = std::move(parsed->get_object())]() mutable {
        handle(c, std::move(request));
      });
    }
  }
}

bool loadConfig(const std::string& text, const std::string& from) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) {
    std::cerr << "fake_host: bad config in " << from << "\n";
    return false;
  }
  for (const auto& kv : v->get_object()) gConfig[kv.key()] = kv.value();
  return true;
}

bool loadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "fake_host: cannot read " << path << "\n";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return loadConfig(ss.str(), path);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Large messages reuse the memory of the ones before instead of fresh pages each time, so a
  // benchmark's 10 MB argument costs the host its copies, not page faults. 32 MiB is the largest
  // threshold the C library accepts (it refuses more and keeps adjusting the threshold itself).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  if (argc == 1) {
    // Started like the host application: the test's config, else the demo catalogue.
    if (auto path = kmcp::platform::getEnv("FAKE_HOST_CONFIG"); path && !path->empty()) {
      if (!loadConfigFile(*path)) return 2;
    } else {
      gConfig["demo"] = true;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wait-until-free") {
      // For tests: ends once no host serves the pipe (0), or after 10 s while one still does (1).
      return fake_host::waitUntilFree(kmcp::bridge::pipePath()) ? 0 : 1;
    } else if (arg == "--demo") {
      gConfig["demo"] = true;
    } else if (arg == "--config" && i + 1 < argc) {
      if (!loadConfigFile(argv[++i])) return 2;
    } else if (arg == "--config-json" && i + 1 < argc) {
      if (!loadConfig(argv[++i], "--config-json")) return 2;
    } else {
      std::cerr
          << "usage: fake_host [--demo] [--config FILE] [--config-json JSON] | --wait-until-free\n";
      return 2;
    }
  }
  if (const std::string err = textOr(gConfig, "stderr"); !err.empty()) {
    if (std::freopen(err.c_str(), "a", stderr) == nullptr) return 2;
  }
  initCatalogue();

  sleepMs(intOr(gConfig, "startDelayMs", 0));
  const std::string path = kmcp::bridge::pipePath();
  std::string error;
  auto listener = fake_host::listen(path, error);
  if (!listener) {
    std::cerr << "fake_host: " << error << "\n";
    return 1;
  }
  // Busy before the test hears that the host is up: a client that comes at once finds it busy.
  const int64_t busyMs = intOr(gConfig, "busyMs", 0);
  if (busyMs > 0) listener->beginBusy();
  if (const std::string ready = textOr(gConfig, "readyFile"); !ready.empty())
    std::ofstream(ready, std::ios::binary) << path << '\n';

  const int64_t lifetime = intOr(gConfig, "lifetimeMs", flag(gConfig, "demo") ? 0 : 120000);
  if (lifetime > 0) {
    // Detached: it ends only by ending the process.
    std::thread([lifetime, path] {
      sleepMs(lifetime);
      fake_host::unlisten(path);
      std::_Exit(0);
    }).detach();
  }

  if (busyMs > 0) {
    sleepMs(busyMs);
    listener->endBusy();
  }
  fakes::ThreadSet connections;
  for (;;) {
    auto conn = listener->accept();
    if (!conn) {
      std::cerr << "fake_host: accept failed\n";
      std::_Exit(1);  // the connections' threads may be blocked in reads
    }
    auto client = std::make_shared<Client>();
    client->conn = std::move(conn);
    connections.start([client] { serve(client); });
  }
}
