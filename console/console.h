// Console user interface: drawing layer, colour and cursor-shape stacks,
// message and button boxes, selection lists and key input, the text entry
// field and the stack of saved screens.
//
// Rows and columns are 1-based screen coordinates (1..25, 1..80). Every
// formatted operation formats into its own 1000-byte buffer (999
// characters); the formatted text is written literally, never used as a
// format again.
#pragma once

#include <cstdint>
#include <string>

constexpr int kConFormatSize = 1000;  // 999 characters and the terminator
constexpr int kConStackDepth = 19;    // usable entries of the two stacks
constexpr int kConSavedScreens = 5;
constexpr int kConMaxLabels = 10;

// --- Colours and frames by name ----------------------------------------------
// The sixteen colours of the text mode; a background is one of the first
// eight.
enum : int {
  kBlack,
  kBlue,
  kGreen,
  kCyan,
  kRed,
  kMagenta,
  kBrown,
  kLightGray,
  kDarkGray,
  kLightBlue,
  kLightGreen,
  kLightCyan,
  kLightRed,
  kLightMagenta,
  kYellow,
  kWhite,
};
// A text colour on a background: how one kind of box looks.
struct ColorPair {
  int text;
  int background;
};
// The lines of frames, separators and rules.
enum : int { kFrameSingle = 1, kFrameDouble = 2 };

// --- Screen, colours, drawing ----------------------------------------------
void ScreenInit();
// The screen memory the saved-screen stack copies (set by ScreenInit), and
// the segment it stands for: 0xB000 (monochrome) or 0xB800.
uint8_t* ScreenMemory();
uint16_t ScreenSegment();

void SetColors(int text, int background);
void ColorStack(int push, int text, int background);
// ColorStack with a pair: the look pushed, and the one before it back.
inline void PushColors(ColorPair look) { ColorStack(1, look.text, look.background); }
inline void PopColors() { ColorStack(0, 0, 0); }
void CursorStack(int push, uint16_t shape);
int ColorStackDepth();
int CursorStackDepth();

void DrawFrame(int style, int top, int left, int height, int width);
void DrawSeparator(int frameStyle, int lineStyle, int row, int left, int width);
void DrawHLine(int style, int row, int col, int length);
void PrintSpaces(int count);
__attribute__((format(printf, 1, 2))) void Print(const char* fmt, ...);
__attribute__((format(printf, 3, 4))) void PrintAt(int row, int col, const char* fmt, ...);
__attribute__((format(printf, 3, 4))) void PrintRightAt(int row, int col, const char* fmt, ...);
__attribute__((format(printf, 3, 4))) void PrintCentredOn(int row, int col, const char* fmt, ...);
__attribute__((format(printf, 2, 3))) void PrintCentred(int row, const char* fmt, ...);
__attribute__((format(printf, 5, 6))) void PrintWindow(int top, int left, int bottom, int right,
                                                       const char* fmt, ...);
void ClearRegion(int top, int left, int bottom, int right);
void ClearScreen();
void GotoRowCol(int row, int col);
void MoveRowCol(int rowOffset, int colOffset);

// The console diagnostic: "Text too long." with module "console" and the
// line of the check, through standard output, then one key.
void ConsoleDiagnostic(int line);

// --- Message and button boxes ----------------------------------------------
int CountLines(const char* text);
int LongestLine(const char* text);
void MeasureBox(const char* caption, const char* text, int* lines, int* width, int* left, int* right);
__attribute__((format(printf, 4, 5))) void MessageBox(int style, int top, const char* caption,
                                                      const char* fmt, ...);
int ButtonBox(int top, int lines, int left, int right, const char* const* labels, int count, int* selected,
              const char* caption, const char* text);
__attribute__((format(printf, 3, 4))) int YesNoBox(int top, const char* caption, const char* fmt, ...);
__attribute__((format(printf, 3, 4))) int OkBox(int top, const char* caption, const char* fmt, ...);
__attribute__((format(printf, 2, 3))) int AlertBox(const char* caption, const char* fmt, ...);

// --- Selection lists and key input -----------------------------------------
char HotLetter(const char* label);
int VerticalMenu(int firstRow, int* selected, const char* const* labels, int count);
int ButtonBar(int row, int left, int right, int* selected, const char* const* labels, int count);
int SelectionKey(int* selected, int count, const char* hotLetters);
int ReadSelectionKey(uint8_t* scan, char* ch, const char* keyList, const char* hotLetters);
uint8_t WaitKey(const char* keyList);
char WaitChar(const char* keyList);
// Discards type-ahead: while a key is waiting, read and drop it.
void FlushKeys();
// The bell on standard output, then type-ahead discarded.
void Beep();

// --- Text entry field -------------------------------------------------------
// A paste comes into the field whole or not at all: it is added to the
// text, or, after `convert` (when given) said so, takes the text's place.
// `convert` may turn the pasted bytes into the field's text; false, with
// why in *why, when it cannot be taken. The field then refuses any text
// with a character that cannot be typed or that does not fit: the text
// stays as it was, with one bell and a box that says why.
struct EditPaste {
  bool (*convert)(void* context, std::string* text, int maxLen, bool* replace, std::string* why);
  void* context;
};
uint8_t EditField(int row, int col, char* buffer, int maxLen, const EditPaste* paste = nullptr);

// --- Saved screens -----------------------------------------------------------
// A copy of the whole screen, characters and colours, pushed before a box
// or a child program covers any of it, and popped back over the whole
// screen after; at most kConSavedScreens are held. The cursor position,
// its shape and the colours are not part of it.
void ScreenSave();
void ScreenRestore();
int SavedScreenCount();
// How the run ends when a screen cannot be saved for want of memory:
// handed the memory figures ("mem=..., stack=..."), it does not return.
// The program's exit routine installs one that removes the program's files
// before the memory guard is shown; without one the console shows the
// guard and ends with kExitFailure itself.
using ConOutOfMemoryStop = void (*)(const char* figures);
void ConSetOutOfMemoryStop(ConOutOfMemoryStop stop);
// The memory guard: the figures through standard output, a wait for one
// key (without echo), then "ScreenSave" at the current text position.
void ShowMemoryGuard(const char* figures);

// Empties the colour, cursor-shape and saved-screen stacks, so that each
// test starts from none (the program itself never needs it).
void ConsoleResetForTest();
