// Terminal back end.
#include <string>

#include "platform/screen_backend.h"

bool TermOpen(std::string* error) {
  if (error) *error = "the terminal screen is not available";
  return false;
}
void TermClose() {}
bool TermIsOpen() { return false; }
void TermFlush() {}
void TermBell() {}
void TermSetCursorShape(uint16_t) {}
void TermSuspend() {}
void TermResume() {}
std::size_t TermBytesSent() { return 0; }
int TermInputFd() { return -1; }
bool TermCheckSize() { return true; }
