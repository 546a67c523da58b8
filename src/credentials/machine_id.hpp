// The identity of this installation and the machine key derived from it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kmcp::credentials {

// Where the identity cannot be read, this text stands in for it. It is the same on every such
// machine, so it is a setting: the variable overrides the built-in default when set and not empty.
inline constexpr const char* kFallbackMachineIDVariable = "KESTRION_MCP_FALLBACK_MACHINE_ID";
inline constexpr const char* kDefaultFallbackMachineID = "kestrion-zirezud";

std::string fallbackMachineID();

// The identity text: on Windows the registry's MachineGuid as "reg query" prints it, on Linux
// /etc/machine-id (then /var/lib/dbus/machine-id). Never fails: failures give the fallback text.
std::string getWindowsMachineID();

// The 32-byte machine key: SHA-256 of the identity text, read afresh on every call.
std::string GetMachineID();

// The last of at least three white-space separated fields of "reg query" output.
std::optional<std::string> parseRegOutput(std::string_view output);

// The first of the files whose content, trimmed of white space, is not empty; else the fallback.
std::string identityFromFiles(std::initializer_list<const char*> files);

}  // namespace kmcp::credentials
