// Test helper for Windows: prints the output code page of the console it shares, as
// "output code page: N" (cmd's chcp under Wine shows the input code page instead).
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("output code page: %u\n", GetConsoleOutputCP());
  return 0;
}
