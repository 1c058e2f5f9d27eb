// Extraction of the embedded files into the working directory, with the
// overwrite question and a percentage per step, copied inside the kernel
// where the host lets it.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/dos.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "report/report.h"

namespace {

constexpr int kProgressRow = 13;
constexpr int kPromptLength = 20;  // "Overwrite %s? (Y/N) " without the path, its placeholder counted

// The widest box's text (the screen less its frame and margins).
constexpr int kWidestLine = kScreenCols - 8;
// What of a path the overwrite question and its answer leave room for.
constexpr int kShownPathLength = kWidestLine - kPromptLength - 1;

DATQuestionHook questionHook = nullptr;
std::string failedFile;  // DATFailedFile

// Paths longer than the screen would give columns off its left edge.
int Column(int col) { return col < 1 ? 1 : col; }

// The question for an existing output file; true when it may be replaced.
bool AskOverwrite(const std::string& path) {
  const std::string out = DATShownPath(path);
  int len = int(out.size());
  int col = Column((kScreenCols - kPromptLength - len) / 2);
  if (questionHook != nullptr) questionHook(len + kPromptLength + 1);
  PrintAt(kProgressRow, col, "Overwrite %s? (Y/N) ", out.c_str());
  ScrSetCursorShape(kCursorUnderline);
  FlushKeys();
  char answer = WaitChar("YyNn");
  Print("%c", answer);
  ScrSetCursorShape(kCursorHidden);
  if (answer != 'Y' && answer != 'y') return false;
  GotoRowCol(kProgressRow, col);
  PrintSpaces(len + kPromptLength + 1);
  return true;
}

// Keeps errno of the failure that ended the pass across the clean-up.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  DosClose(fd);
  errno = saved;
}

// The file checked again: it may have been replaced since it was loaded,
// and copied at the loaded sizes, another file's bytes would become
// cut-off archives. A file without its signatures stops the run as at
// loading; one whose records are no longer the loaded ones (count, names,
// sizes) is left alone quietly. True with the file at the first embedded
// file.
bool StillDescribed(int in, const char* path) {
  DataFileImage image;
  DataFileFault fault;
  if (!DataFileCheck(in, &image, &fault)) {
    if (fault.kind == kDataFileNoTrailer || fault.kind == kDataFileBlockLength ||
        fault.kind == kDataFileLeading) {
      DATStopOnFault(fault, path, false);
    }
    return false;
  }
  bool same = image.header.diskCount == dataHeader.diskCount;
  int count = dataHeader.diskCount < kMaxDisks ? dataHeader.diskCount : kMaxDisks;
  for (int k = 1; same && k <= count; ++k) {
    const DiskRecord* loaded = diskRecords[k - 1];
    const DiskRecord& record = image.records[k - 1];
    same = loaded != nullptr && DiskFileSize(&record) == DiskFileSize(loaded) &&
           std::strncmp(record.fileName, loaded->fileName, sizeof record.fileName - 1) == 0;
  }
  uint64_t first = DataFileFirstFile(&image);
  DataFileRelease(&image);
  return same && DosSeek(in, int64_t(first), SEEK_SET) == int64_t(first);
}

// Nothing is drawn here: the caller's box tells it, with errno.
void ReportNotCreated(const std::string& out, int error) {
  failedFile = DATShownPath(out);
  errno = error;
}

enum class Copied { All, Short, Failed };

Copied CopyFile(int in, int out, uint8_t* buffer, uint32_t bufferSize, uint32_t fileSize, int percentCol) {
  DosCopyState state{DosCopyRoad::Kernel, buffer, bufferSize};
  const uint32_t step = DATCopyStep(bufferSize, fileSize);
  uint32_t done = 0;
  while (done < fileSize) {
    SigCheck();
    uint32_t want = fileSize - done < step ? fileSize - done : step;
    long got = DosCopy(in, out, want, &state);
    if (got < 0) return Copied::Failed;
    if (got == 0) return Copied::Short;
    done += uint32_t(got);
    PrintAt(kProgressRow, percentCol, "%3d %%", int(double(done) / double(fileSize) * 100.0));
    ScrFlushPaced();
  }
  return Copied::All;
}

}  // namespace

std::string DATShownPath(const std::string& out) {
  if (int(out.size()) <= kShownPathLength) return out;
  const std::size_t keep = std::size_t(kShownPathLength - 3);
  const std::size_t head = keep / 2;
  return out.substr(0, head) + "..." + out.substr(out.size() - (keep - head));
}

void DATSetQuestionHook(DATQuestionHook hook) { questionHook = hook; }

std::string DATFailedFile() { return failedFile; }

uint32_t DATCopyStep(uint32_t bufferSize, uint32_t fileSize) {
  // Under a hundredth by a margin that no rounding of the percentage eats.
  const uint32_t most = fileSize / 101;
  uint32_t step = kMaxCopyStep;
  while (step > most && step > bufferSize) step /= 2;
  return step > bufferSize && step <= most ? step : bufferSize;
}

uint32_t DATFallbackBufferSize(unsigned long largestFree) {
  return largestFree < kCopyBufferMax ? uint32_t(largestFree) : uint32_t(kCopyBufferMax);
}

int DATExtractFiles(const char* path) {
  failedFile.clear();
  // Held from here to the removal; without it no file can be created.
  int placeErrno = DATOpenWorkPlace(nullptr, true) == 1 ? 0 : errno;
  int place = DATWorkPlaceFd();
  // The file that was loaded, never the one a name leads to now.
  int in = DATDataFile();
  if (in < 0) {
    ErrorBox(1, "Unable to open file: %s.", path);
    return 0;
  }

  // Nothing is written when the file changed, and there is no room the
  // user could free.
  if (!StillDescribed(in, path)) {
    errno = 0;
    return 0;
  }

  int64_t fileLength = DosLength(in);
  uint32_t fileLength32 = fileLength > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(fileLength);
  int count = dataHeader.diskCount < kMaxDisks ? dataHeader.diskCount : kMaxDisks;
  for (int k = 1; k <= count; ++k) {
    std::string out = DATOutputPath(k);
    if (out.empty()) return 0;
    if (place < 0) {
      errno = placeErrno;
      return 0;
    }
    std::string name = DATArchiveName(k);
    if (DosExistsAt(place, name.c_str())) {
      if (!AskOverwrite(out)) return 0;
      // Replaced by a file made afresh, never written through.
      DosDeleteAt(place, name.c_str());
    }

    uint32_t bufferSize = fileLength32 < kCopyBufferMax ? fileLength32 : uint32_t(kCopyBufferMax);
    auto* buffer = static_cast<uint8_t*>(std::malloc(bufferSize ? bufferSize : 1));
    if (buffer == nullptr) {
      bufferSize = DATFallbackBufferSize(HostLargestFreeBlock());
      buffer = bufferSize ? static_cast<uint8_t*>(std::malloc(bufferSize)) : nullptr;
    }
    if (buffer == nullptr) {
      ErrorBox(1, "%s, memmax=%lu, file size=%lu.", "Unable to get memory.", (unsigned long)bufferSize,
               (unsigned long)fileLength32);
      return 0;
    }

    // Archives are run next: executable, for the user alone.
    int fd = DosCreateAt(place, name.c_str(), 0700);
    if (fd < 0) {
      ReportNotCreated(out, errno);
      std::free(buffer);
      return 0;
    }
    diskFileExtracted[k - 1] = 1;

    const std::string shown = DATShownPath(out);
    int len = int(shown.size());
    int col = Column((kScreenCols - len) / 2 - 4);
    PrintAt(kProgressRow, col, "%s", shown.c_str());
    Copied result = CopyFile(in, fd, buffer, bufferSize, DiskFileSize(diskRecords[k - 1]), col + len + 3);
    CloseKeepingErrno(fd);
    std::free(buffer);
    if (result == Copied::Short) errno = 0;  // nothing the user can free room for
    if (result == Copied::Failed) ReportNotCreated(out, errno);
    // An archive cut short would fail later under a worse message.
    if (result != Copied::All) return 0;
  }
  return 1;
}
