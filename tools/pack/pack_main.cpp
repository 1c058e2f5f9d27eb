// tessaly-pack: builds distribution programs and disk archives, and lists,
// verifies and unpacks what a distribution program carries.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hostio.h"
#include "platform/path_name.h"
#include "tools/pack/pack.h"
#include "tools/pack/pack_sign.h"

// Takes the first argument as a command, looks it up in a table and hands the whole argument
// vector to that command's function, whose result becomes the exit code. The rest is what the
// commands share: an option parser driven by PackOption entries, bounded number parsing, messages
// on standard error and a size-limited file read. packProgram prefixes the messages and is set
// from argv[0] before a command runs. A command has to ask PackWantsHelp before PackParseArgs,
// since the parser refuses --help unless the command's own table holds it.
const char* packProgram = "tessaly-pack";

namespace {

const char kMainHelp[] =
    "Builds distribution programs and their disk archives.\n"
    "\n"
    "Commands:\n"
    "  build -o OUT [options] --disk SOURCE[,subdir=DIR][,name=FILE] ...\n"
    "                          write a distribution program\n"
    "  disk DIR -o ARCHIVE     write one disk archive of a directory tree\n"
    "  list [--files] FILE     check a distribution program and show its contents\n"
    "  verify FILE             check a distribution program and every disk archive in it\n"
    "                          (with --allowed-signers FILE its signature first)\n"
    "  sign FILE --key KEY     sign a distribution program or a disk archive\n"
    "  extract FILE DIR        unpack every disk into DIR as the program's copy would\n"
    "\n"
    "Each command takes --help; --version shows the version. Exit code 0 on\n"
    "success, non-zero with a message on standard error otherwise.\n";

struct Command {
  const char* name;
  int (*run)(int, char**);
};

// A command added here also belongs in kMainHelp and in the two messages at the end of main, which
// spell out the names by hand.
const Command kCommands[] = {
    {"build", PackBuild},   {"disk", PackDisk},       {"list", PackList},
    {"verify", PackVerify}, {"extract", PackExtract}, {"sign", PackSign},
};

void Say(const char* prefix, const char* format, va_list ap) {
  // Takes a redrawn progress line off the terminal first; the message would otherwise be appended
  // to it.
  PackProgressBreak();
  std::fprintf(stderr, "%s: %s", packProgram, prefix);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
}

const PackOption* FindOption(const std::vector<PackOption>& options, const std::string& arg,
                             std::string* value, bool* inline_) {
  for (const PackOption& o : options) {
    std::string name = o.name;
    if (arg == name) {
      *inline_ = false;
      return &o;
    }
    // Only an option that takes a value matches the NAME=VALUE form; a flag written as --flag=x
    // finds no entry, and PackParseArgs reports it as unexpected. Including the "=" in the
    // comparison keeps --keys=a from matching --key.
    if (!o.flag && arg.compare(0, name.size() + 1, name + "=") == 0) {
      *value = arg.substr(name.size() + 1);
      *inline_ = true;
      return &o;
    }
  }
  return nullptr;
}

bool ParseBounded(const char* option, const std::string& text, long low, long high, int* value) {
  char* end;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty text is tested by itself because strtol leaves end at the terminator there and need
  // not report an error. With bounds 1 to 22, "22" passes, "22x" stops at the x and "23" is out of
  // range; *value is written only on success.
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
    PackComplain("%s: a number from %ld to %ld expected", option, low, high);
    return false;
  }
  *value = int(v);
  return true;
}

}  // namespace

void PackComplain(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Say("", format, ap);
  va_end(ap);
}

void PackWarn(const char* format, ...) {
  if (PackGetVerbosity() == kPackQuiet) return;
  va_list ap;
  va_start(ap, format);
  Say("warning: ", format, ap);
  va_end(ap);
}

bool PackWantsHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

int PackParseArgs(int argc, char** argv, const char* command, const std::vector<PackOption>& options,
                  std::vector<std::string>* words) {
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool inline_ = false;
    const PackOption* o = FindOption(options, arg, &value, &inline_);
    if (!o) {
      if (!arg.empty() && arg[0] == '-' && arg != "-") {
        PackComplain("%s: unexpected argument \"%s\" (see %s --help)", command, argv[i], command);
        return kPackUsage;
      }
      words->push_back(arg);
      continue;
    }
    if (o->given) *o->given = true;
    if (o->flag) {
      *o->flag = true;
      continue;
    }
    if (!inline_) {
      if (i + 1 >= argc) {
        PackComplain("%s needs a value", o->name);
        return kPackUsage;
      }
      // The next word is taken as the value whatever it looks like, so "--key --detached" makes
      // "--detached" the key.
      value = argv[++i];
    }
    // A list option collects every occurrence; a single value is overwritten, so the last
    // occurrence wins.
    if (o->values)
      o->values->push_back(value);
    else
      *o->value = value;
  }
  return kPackOk;
}

bool PackParseLevel(const std::string& text, int* level) {
  return ParseBounded("--level", text, 1, 22, level);
}

bool PackParseThreads(const std::string& text, int* threads) {
  return ParseBounded("--threads", text, 1, 256, threads);
}

int PackCpuCount() {
  cpu_set_t set;
  // The affinity mask comes first because it counts the processors this process may run on, which
  // can be fewer than those online; sysconf is only the fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

std::string PackSelfDir() { return IoSelfDir(); }

std::string PackImagesDir() {
  std::string self = PackSelfDir();
  std::size_t start = PathBaseStart(self.c_str(), kHostPath);
  // Cuts the last component and the slash before it: with start 5 for "/usr/bin" the prefix is
  // "/usr" and the directory tried is "/usr/lib/tessaly". With start 0 there is no parent in the
  // name, and "/.." stands in.
  std::string prefix = start == 0 ? self + "/.." : self.substr(0, start - 1);
  std::string installed = prefix + "/lib/tessaly";
  struct stat st;
  return stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? installed : self;
}

bool PackSameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool PackReadFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error) {
  // Non-blocking: a FIFO named here must not hold the packer; it is refused.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *error = path + ": not a regular file";
  // Checked before the resize, so that maxBytes bounds the memory too; a file of exactly maxBytes
  // is accepted.
  if (ok && uint64_t(st.st_size) > maxBytes) {
    *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    ok = false;
  }
  if (ok) {
    bytes->resize(std::size_t(st.st_size));
    if (!IoReadAt(fd, bytes->data(), bytes->size(), 0)) {
      *error = path + ": " + (errno ? std::strerror(errno) : "file changed while it was read");
      ok = false;
    }
  }
  close(fd);
  return ok;
}

int main(int argc, char** argv) {
  if (argc > 0 && argv[0][0] != '\0') packProgram = argv[0];
  std::string command = argc > 1 ? argv[1] : "";
  for (const Command& c : kCommands)
    if (command == c.name) return c.run(argc, argv);
  if (command == "--version") {
    std::printf("tessaly-pack %s\n", TESSALY_VERSION);
    return kPackOk;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::printf("Usage: %s COMMAND [options]\n\n", packProgram);
    std::fputs(kMainHelp, stdout);
    return kPackOk;
  }
  if (command.empty())
    PackComplain("no command given (build, disk, list, verify, extract, sign; see --help)");
  else
    PackComplain("unknown command \"%s\" (build, disk, list, verify, extract, sign; see --help)",
                 command.c_str());
  return kPackUsage;
}
