// Start-up of a distribution program to its first screen, with a small
// and a 1 GiB payload, and the whole road of a run against an archive made
// by a shell-script packer. Prints rows "figure<TAB>value<TAB>goal<TAB>met".
//
//   bench_startup [--stub PROGRAM] [--runs N]
//   bench_startup road --ours PROGRAM --script-archive ARCHIVE --files DIR [--runs N]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "bench/startup/pty_driver.h"
#include "format/datafile_format.h"

namespace fs = std::filesystem;

namespace {

constexpr double kScreenTimeout = 60.0;
constexpr uint64_t kLargePayload = uint64_t(1) << 30;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return buffer.data();
}

std::string SelfDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

void CopyText(char* field, std::size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

// Stub, leading signature, header, one record and its file, trailer. The
// file of a large payload is a hole, so that the program is 1 GiB long
// without 1 GiB being written.
bool WriteProgram(const std::string& stub, uint64_t payload, const std::string& out) {
  std::ifstream in(stub, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  if (image.empty()) {
    std::fprintf(stderr, "bench_startup: cannot read %s\n", stub.c_str());
    return false;
  }
  DataFileHeader header{};
  CopyText(header.baseName, sizeof header.baseName, "BENCH");
  CopyText(header.version, sizeof header.version, "1.0");
  CopyText(header.shortDescription, sizeof header.shortDescription, "Bench package");
  CopyText(header.longDescription, sizeof header.longDescription, "Start-up benchmark package");
  CopyText(header.language, sizeof header.language, "EN");
  CopyText(header.defaultDestination, sizeof header.defaultDestination, "C:\\BENCH");
  header.diskCount = 1;
  header.optionFlags = kOptionExtractLabel;
  DiskRecord record{};
  CopyText(record.fileName, sizeof record.fileName, "DISK1.EXE");
  record.diskFlags = 1;
  SetDiskFileSize(&record, uint32_t(payload));

  uint64_t block = kSignatureSize + kHeaderSize + kRecordSize + payload + kTrailerSize;
  uint8_t trailer[kTrailerSize];
  std::memcpy(trailer, kSignature, kSignatureSize);
  WriteLE32(trailer + kSignatureSize, uint32_t(block));

  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, image.data(), image.size()) && WriteAll(fd, kSignature, kSignatureSize) &&
            WriteAll(fd, &header, sizeof header) && WriteAll(fd, &record, sizeof record);
  off_t payloadStart = off_t(image.size() + kSignatureSize + kHeaderSize + kRecordSize);
  if (ok && payload <= 1 << 20) {
    std::string bytes(payload, '\x5A');
    ok = WriteAll(fd, bytes.data(), bytes.size());
  } else if (ok) {
    ok = ftruncate(fd, payloadStart + off_t(payload)) == 0 && lseek(fd, 0, SEEK_END) >= 0;
  }
  ok = ok && WriteAll(fd, trailer, sizeof trailer);
  return close(fd) == 0 && ok;
}

// One start: time from the fork to the notice screen's footer, then
// SIGTERM and reaping. A negative result is a failed run.
double TimeStartup(const std::string& program, const std::string& drive) {
  PtyChild child;
  std::string error;
  if (!PtyStart(&child, {program}, drive, {{"TESSALY_DRIVES", "C=" + drive}}, &error)) {
    std::fprintf(stderr, "bench_startup: %s\n", error.c_str());
    return -1;
  }
  bool seen = PtyWaitFor(&child, "ENTER to continue", kScreenTimeout);
  double elapsed = NowSeconds() - child.started;
  if (!seen)
    std::fprintf(stderr, "bench_startup: no first screen from %s:\n%s", program.c_str(),
                 PtyScreen(&child).c_str());
  kill(child.pid, SIGTERM);
  PtyWaitExit(&child, 10);
  return seen ? elapsed : -1;
}

int StartupMode(const std::string& stub, int runs) {
  std::string dir = MakeTempDir("bench-startup");
  std::string drive = dir + "/drive";
  std::string small = dir + "/small.exe", large = dir + "/large.exe";
  fs::create_directory(drive);
  int rc = 0;
  if (!WriteProgram(stub, 1024, small) || !WriteProgram(stub, kLargePayload, large)) {
    std::fprintf(stderr, "bench_startup: cannot write the programs from %s\n", stub.c_str());
    Row("start-up to first screen, 1 GiB vs 1 KiB payload", "not measured", "ratio <= 1.1", "no");
    fs::remove_all(dir);
    return 1;
  }
  std::vector<double> smallTimes, largeTimes, ratios;
  TimeStartup(small, drive);  // warm the caches for both alike
  TimeStartup(large, drive);
  for (int i = 0; i < runs && rc == 0; ++i) {
    // In pairs, each pair in the other order, so that a slower moment of
    // the machine hits both alike; the figure is the median of the pairs'
    // ratios, which a drift of the whole machine during the run leaves
    // alone.
    double a, b;
    if (i % 2 == 0) {
      a = TimeStartup(small, drive);
      b = TimeStartup(large, drive);
    } else {
      b = TimeStartup(large, drive);
      a = TimeStartup(small, drive);
    }
    if (a < 0 || b < 0) rc = 1;
    smallTimes.push_back(a);
    largeTimes.push_back(b);
    if (a > 0) ratios.push_back(b / a);
  }
  fs::remove_all(dir);
  if (rc != 0) {
    Row("start-up to first screen, 1 GiB vs 1 KiB payload", "failed", "ratio <= 1.1", "no");
    return rc;
  }
  double s = Median(smallTimes), l = Median(largeTimes);
  double ratio = Median(ratios);
  Row("start-up to first screen, 1 GiB vs 1 KiB payload",
      Format("%.1f ms vs %.1f ms, ratio %.2f (medians of %d pairs)", l * 1e3, s * 1e3, ratio, runs),
      "ratio <= 1.1", ratio <= 1.1 ? "yes" : "no");
  return 0;
}

// --- The whole road ------------------------------------------------------

enum Mark { kNone, kFirst, kInPlace };

struct Step {
  const char* waitFor;
  const char* keys;
  Mark mark;
};

const char kPgDn[] = "\x1b[6~";

// Our road: notice, four terms pages and the confirmation word, the menu's
// action entry, the default destination, creating it, the success box.
// Each step's keys go once its text shows, that is once the keys before
// have been taken (a screen that drops keys typed ahead does so before it
// is shown); the word and its Enter go together, as the field keeps them.
const Step kOurRoad[] = {
    {"ENTER to continue", "\r", kFirst},
    {"Page 1/4", kPgDn, kNone},
    {"Page 2/4", kPgDn, kNone},
    {"Page 3/4", kPgDn, kNone},
    {"type 'PHXWWG' below", "PHXWWG\r", kNone},
    {"Extract to hard disk", "\r", kNone},
    {"Enter full path of location", "\r", kNone},
    {"Would you like to create it?", "\r", kNone},
    {"successfully copied", "\r", kInPlace},
};

// The script archive: its start-up script asks, then copies.
const Step kScriptRoad[] = {
    {"Press Enter to install", "\r", kFirst},
    {"Files in place", "", kInPlace},
};

struct RoadTimes {
  double first = -1;
  double inPlace = -1;
};

template <std::size_t N>
RoadTimes DriveRoad(const std::string& program, const std::string& drive, const EnvList& env,
                    const Step (&steps)[N]) {
  RoadTimes times;
  PtyChild child;
  std::string error;
  if (!PtyStart(&child, {program}, drive, env, &error)) {
    std::fprintf(stderr, "bench_startup: %s\n", error.c_str());
    return times;
  }
  bool ok = true;
  for (const Step& step : steps) {
    if (!PtyWaitFor(&child, step.waitFor, kScreenTimeout)) {
      std::fprintf(stderr, "bench_startup: \"%s\" never shown by %s; the screen:\n%s", step.waitFor,
                   program.c_str(), PtyScreen(&child).c_str());
      ok = false;
      break;
    }
    double at = NowSeconds() - child.started;
    if (step.mark == kFirst) times.first = at;
    if (step.mark == kInPlace) times.inPlace = at;
    if (*step.keys && !PtyType(&child, step.keys)) {
      ok = false;
      break;
    }
  }
  int status = PtyWaitExit(&child, ok ? kScreenTimeout : 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (ok) std::fprintf(stderr, "bench_startup: %s ended with status %d\n", program.c_str(), status);
    return RoadTimes{};
  }
  return times;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the source is in the destination with the same bytes, and
// the destination holds nothing else.
bool SameTree(const fs::path& source, const fs::path& destination) {
  std::size_t sourceCount = 0, destinationCount = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    ++sourceCount;
    fs::path other = destination / fs::relative(entry.path(), source);
    if (entry.is_directory()) {
      if (!fs::is_directory(other, ec)) return false;
    } else if (!fs::is_regular_file(other, ec) || ReadWhole(entry.path()) != ReadWhole(other)) {
      return false;
    }
  }
  for (auto it = fs::recursive_directory_iterator(destination, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    ++destinationCount;
  return !ec && sourceCount == destinationCount;
}

// What a run left in its drive besides the destination.
std::string LeftBehind(const fs::path& drive, const char* destination) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(drive))
    if (entry.path().filename() != destination) {
      if (!names.empty()) names += ' ';
      names += entry.path().filename().string();
    }
  return names;
}

int RoadMode(const std::string& ours, const std::string& scriptArchive, const std::string& files, int runs) {
  std::string dir = MakeTempDir("bench-road");
  std::vector<double> oursFirst, oursInPlace, theirsFirst, theirsInPlace;
  std::string leftOurs;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    std::string driveOurs = dir + "/ours" + std::to_string(i),
                driveTheirs = dir + "/theirs" + std::to_string(i);
    fs::create_directory(driveOurs);
    fs::create_directory(driveTheirs);
    RoadTimes a = DriveRoad(ours, driveOurs, {{"TESSALY_DRIVES", "C=" + driveOurs}}, kOurRoad);
    RoadTimes b =
        DriveRoad(scriptArchive, driveTheirs, {{"BENCH_DEST", driveTheirs + "/BENCH"}}, kScriptRoad);
    if (a.inPlace < 0 || b.inPlace < 0 || !SameTree(files, fs::path(driveOurs) / "BENCH") ||
        !SameTree(files, fs::path(driveTheirs) / "BENCH")) {
      std::fprintf(stderr, "bench_startup: run %d did not put the files in place\n", i + 1);
      ok = false;
    }
    std::string left = LeftBehind(driveOurs, "BENCH");
    if (!left.empty() && leftOurs.empty()) leftOurs = left;
    oursFirst.push_back(a.first);
    oursInPlace.push_back(a.inPlace);
    theirsFirst.push_back(b.first);
    theirsInPlace.push_back(b.inPlace);
    fs::remove_all(driveOurs);
    fs::remove_all(driveTheirs);
  }
  fs::remove_all(dir);
  if (!ok) {
    Row("first screen vs makeself first prompt", "failed", "ours faster", "no");
    Row("files in place (whole road) vs makeself", "failed", "ours faster", "no");
    return 1;
  }
  double of = Median(oursFirst), tf = Median(theirsFirst), oi = Median(oursInPlace),
         ti = Median(theirsInPlace);
  Row("first screen vs makeself first prompt",
      Format("%.1f ms vs %.1f ms (median of %d)", of * 1e3, tf * 1e3, runs), "ours faster",
      of < tf ? "yes" : "no");
  Row("files in place (whole road) vs makeself",
      Format("%.1f ms vs %.1f ms (median of %d)", oi * 1e3, ti * 1e3, runs), "ours faster",
      oi < ti ? "yes" : "no");
  Row("left in the drive after our whole road", leftOurs.empty() ? "nothing" : leftOurs, "nothing",
      leftOurs.empty() ? "yes" : "no");
  return leftOurs.empty() ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_startup [--stub PROGRAM] [--runs N]\n"
               "       bench_startup road --ours PROGRAM --script-archive ARCHIVE --files DIR [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool road = argc > 1 && std::strcmp(argv[1], "road") == 0;
  std::string stub = SelfDir() + "/tessaly", ours, scriptArchive, files;
  int runs = road ? 5 : 31;
  for (int i = road ? 2 : 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (option == "--stub")
      stub = value;
    else if (option == "--runs")
      runs = std::max(1, std::atoi(value.c_str()));
    else if (option == "--ours")
      ours = fs::absolute(value).string();
    else if (option == "--script-archive")
      scriptArchive = fs::absolute(value).string();
    else if (option == "--files")
      files = fs::absolute(value).string();
    else
      return Usage();
  }
  if (road) {
    if (ours.empty() || scriptArchive.empty() || files.empty()) return Usage();
    return RoadMode(ours, scriptArchive, files, runs);
  }
  return StartupMode(stub, runs);
}
