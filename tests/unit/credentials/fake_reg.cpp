// Stands in for the registry tool: prints its arguments joined by "|" as the value's data, in
// reg's layout, and exits with FAKE_REG_EXIT (default 0).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) joined += (i > 1 ? "|" : "") + std::string(argv[i]);
  std::printf(
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    "
      "%s\r\n\r\n",
      joined.c_str());
  std::fprintf(stderr, "noise on standard error\n");
  const char* code = std::getenv("FAKE_REG_EXIT");
  return code ? std::atoi(code) : 0;
}
