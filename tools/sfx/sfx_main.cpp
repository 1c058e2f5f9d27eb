// tessaly-sfx: unpacks the archive appended behind its own image into a
// destination directory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "archive/sfx.h"
#include "format/image_mark.h"
#include "platform/test_hooks.h"

// What this image is, for the packer: found in the file, never read here.
__attribute__((used, retain)) constexpr ImageMark kImageMark = MakeImageMark(kImageKindSfx, TESSALY_VERSION);

namespace {

// Starts with a newline because PrintUsage prints the usage line first, with the program name
// known only at run time.
const char kHelp[] =
    "\n"
    "Unpacks the archive carried by this program into DEST.\n"
    "  -d      keep the stored directories (without it every file goes\n"
    "          straight into DEST and directories are skipped)\n"
    "  -o      overwrite existing files (without it an existing file is kept\n"
    "          and the new one is written as NAME.001, NAME.002, ...)\n"
    "  -v, --verbose\n"
    "          name each entry as it is unpacked, one line each on standard\n"
    "          output (without it nothing is said per entry: on a terminal\n"
    "          one progress line is redrawn instead, up to ten times a second)\n"
    "  DEST    a host path, or a DOS path (C:\\DIR) resolved through\n"
    "          TESSALY_DRIVES; created when missing\n"
    "\n"
    "Exit codes: 0 done, 2 usage, 3 damaged or missing archive, 4 unsafe\n"
    "entry refused, 5 other I/O fault, 6 out of memory, 50 destination\n"
    "full, 128+n ended by signal n. A damaged archive, one holding an\n"
    "entry that is never unpacked, or a run stopped by a signal or out of\n"
    "memory is taken back whole; a run killed outright is taken back by\n"
    "the next one into DEST.\n";

// The caller picks the stream: standard output for --help, standard error when the arguments are
// wrong.
void PrintUsage(FILE* out) {
  fprintf(out, "Usage: %s [-d] [-o] [-v] DEST\n", SfxProgramName());
  // Written with fputs, not as a format, so a percent sign added to the help text would print as
  // it stands.
  fputs(kHelp, out);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the arguments are read, so that the usage text can show it; an absent or empty
  // argv[0] leaves the name as it was.
  if (argc > 0 && argv[0][0] != '\0') SfxSetProgramName(argv[0]);
  SfxOptions opt;
  // A test build's destination may be full after so many bytes.
  if (gTestHooks.writeRoom != nullptr) opt.writeLimit = gTestHooks.writeRoom();
  // Recognised only as the sole argument: "--version DIR" reaches the loop and ends as an unknown
  // option.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("tessaly-sfx %s\n", TESSALY_VERSION);
    return kSfxOk;
  }

  // Set by "--", after which a leading dash means nothing: "-- -d" unpacks into a directory named
  // -d.
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Arguments are taken in order, so "--help" wins over a missing destination but not over a bad
    // option before it.
    if (!optionsDone && strcmp(arg, "--help") == 0) {
      PrintUsage(stdout);
      return kSfxOk;
    }
    if (!optionsDone && strcmp(arg, "--") == 0) {
      optionsDone = true;
    } else if (!optionsDone && (strcmp(arg, "-d") == 0)) {
      opt.keepDirs = true;
    } else if (!optionsDone && (strcmp(arg, "-o") == 0)) {
      opt.overwrite = true;
    } else if (!optionsDone && (strcmp(arg, "-v") == 0 || strcmp(arg, "--verbose") == 0)) {
      opt.verbose = true;
    } else if (!optionsDone && arg[0] == '-' && arg[1] != '\0') {
      // Options are matched whole, so "-do" ends here, while a lone "-" passes on as a
      // destination.
      SfxComplain("unknown option: %s", arg);
      PrintUsage(stderr);
      return kSfxUsage;
    } else if (!opt.dest) {
      opt.dest = arg;
    } else {
      SfxComplain("more than one destination: %s", arg);
      PrintUsage(stderr);
      return kSfxUsage;
    }
  }
  // An empty argument fills opt.dest in the loop, so it has to be refused here along with a
  // missing one.
  if (!opt.dest || opt.dest[0] == '\0') {
    SfxComplain("no destination given");
    PrintUsage(stderr);
    return kSfxUsage;
  }
  return SfxExtract(opt);
}
