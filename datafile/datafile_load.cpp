// Loading of the data file appended behind the executable, and removal of
// the files the extraction wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datafile/datafile.h"
#include "platform/dos.h"
#include "report/report.h"

// Holds the loaded data file's header, its disk records and its descriptor in globals that the
// extraction, naming and removal code reads. DATReadHeader fills them from a checked descriptor,
// which it then owns and DATDataFile hands out; DATReleaseRecords gives the records and the
// descriptor back. A failed check goes to DATStopOnFault, whose table row decides the exit code
// and the shape of the message.
DataFileHeader dataHeader;
DiskRecord* diskRecords[kMaxDisks];
int diskFileExtracted[kMaxDisks];

namespace {
int dataFile = -1;
}  // namespace

int DATDataFile() { return dataFile; }

void DATStopOnFault(const DataFileFault& fault, const char* path, bool storeCode) {
  const DataFileFaultText& row = DataFileFaultInfo(fault.kind);
  const int code = storeCode ? row.exitCode : FatalExitCode;
  // The first three cases carry no break and so depend on FatalErrorBox not returning; kFormPlain
  // leaves the switch for the message without details.
  switch (row.form) {
    case kFormPath:
      FatalErrorBox(code, "%s\n%s:\n%s.", kNotValid, row.words, path);
    case kFormDiskNumber:
      FatalErrorBox(code, "%s\n%s %d: %d.", kNotValid, row.words, fault.disk, fault.diskNumber);
    case kFormName:
      FatalErrorBox(code, "%s\n%s %d: %s.", kNotValid, row.words, fault.disk, DataFileBadName(&fault));
    case kFormPlain:
      break;
  }
  FatalErrorBox(code, "%s", row.words);
}

int DATReadHeader(int fd, const char* path) {
  SetRemoveFilesHook(DATRemoveWorkFiles);

  // Loading the descriptor already held must not close it, hence the comparison.
  if (dataFile >= 0 && dataFile != fd) DosClose(dataFile);
  dataFile = fd;
  if (fd < 0) FatalErrorBox(kExitFailure, "Unable to open file: %s.", path);

  DataFileImage image;
  DataFileFault fault;
  if (!DataFileCheck(fd, &image, &fault)) DATStopOnFault(fault, path, true);

  dataHeader = image.header;
  // A sixteenth record and those behind it have no slot; they were read
  // only to check them.
  int count = dataHeader.diskCount < kMaxDisks ? dataHeader.diskCount : kMaxDisks;
  for (int k = 1; k <= count; ++k) {
    auto* record = static_cast<DiskRecord*>(std::malloc(kRecordSize));
    if (record == nullptr) {
      DataFileRelease(&image);
      FatalErrorBox(kExitNoMemory, "Unable to get memory.");
    }
    *record = image.records[k - 1];
    diskRecords[k - 1] = record;
    diskFileExtracted[k - 1] = 0;
  }
  DataFileRelease(&image);
  return 0;
}

void DATReleaseRecords() {
  // Slots are nulled as they are freed, so a second call finds nothing to free or close.
  for (auto& record : diskRecords) {
    std::free(record);
    record = nullptr;
  }
  if (dataFile >= 0) DosClose(dataFile);
  dataFile = -1;
}
