// Typed record reading: the host's records (responses, scripts, script lists, completions) and
// the tools' argument records, read from any JSON; and the JSON writer's output read back.
#include "bridge/dispatch.hpp"
#include "bridge/types.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "server/catalogue.hpp"

using namespace kmcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json::value> parsed = json::parse(text);
  if (!parsed) {
    KMCP_FUZZ_CHECK(!parsed.error().message.empty(), text);
    return 0;
  }
  const json::value& v = *parsed;

  (void)bridge::readJSONRPCResponse(v);
  if (auto script = bridge::readScriptResponse(v)) (void)bridge::writeScriptResponse(*script);
  if (auto list = bridge::readScriptsListResponse(v)) {
    for (const auto& s : list->Scripts) (void)bridge::writeScriptResponse(s);
  }
  if (v.is_object()) (void)bridge::readCompletion(v.get_object());
  (void)bridge::requestIDOf(v);

  // The tools' decoders as the engine calls them.
  static const auto decodeInstall = server::catalogue().installScript.decoder();
  static const auto decodeUninstall = server::catalogue().uninstallScript.decoder();
  static const auto decodeInfo = server::catalogue().getScriptInfo.decoder();
  static const auto decodeRun = server::catalogue().runScript.decoder();
  static const auto decodeList = server::catalogue().listScripts.decoder();
  server::InstallScriptInput install;
  (void)decodeInstall(v, install);
  server::UninstallScriptInput uninstall;
  (void)decodeUninstall(v, uninstall);
  server::GetScriptInfoInput info;
  (void)decodeInfo(v, info);
  server::RunScriptInput run;
  (void)decodeRun(v, run);
  server::ListScriptsInput list;
  (void)decodeList(v, list);
  (void)json::toInt64(v, "x");

  // What the writer produces is JSON, and writing settles after one round.
  const std::string once = json::write(v);
  Result<json::value> back = json::parse(once);
  KMCP_FUZZ_CHECK(back.ok(), once);
  const std::string twice = json::write(*back);
  Result<json::value> back2 = json::parse(twice);
  KMCP_FUZZ_CHECK(back2.ok(), twice);
  KMCP_FUZZ_CHECK(json::write(*back2) == twice, twice);
  (void)json::goValue(v);
  return 0;
}
