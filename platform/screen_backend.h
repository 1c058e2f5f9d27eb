// What a text-screen back end implements. The screen core keeps the 80x25
// cell buffer and calls the back end in use through this table; nothing
// else asks which one it is. The terminal back end ships; a headless one
// for the tests lives with the test support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ScreenBackend {
  // Takes over the screen; false with a message in `error` (may be null)
  // when it cannot.
  bool (*open)(std::string* error);
  // Gives the screen back (idempotent; called from exit paths).
  void (*close)();
  // Shows what changed in the cell buffer.
  void (*flush)();
  // What DOS programs sent to standard output, as ScrStdout received it
  // (the bells in it included; the cells are already written).
  void (*stdoutText)(const char* text);
  void (*setCursorShape)(uint16_t shape);
  // Hands the screen to a child program and takes it back.
  void (*suspend)();
  void (*resume)();
  // Job control: gives the terminal back as the end of the run does, the
  // picture kept, before the process stops; takes it again with a full
  // redraw once it is continued. Neither touches a terminal lent to a
  // child.
  void (*stop)();
  void (*cont)();
  // Waits for a key and returns its key word (0 for Ctrl-Break).
  uint16_t (*readKey)();
  // True when a key is waiting (does not block).
  bool (*keyWaiting)();
  // Bytes sent to the device since it was opened (output benchmarks).
  std::size_t (*bytesSent)();
};
