// The data file: loading a 1 KiB against a 1 GiB payload, extracting 1 GiB
// against cp of the same bytes on the same disk, with every processor and
// on two (CPUs 0 and 1), and the peak resident memory of that extraction;
// the search for a free working-directory name among 100,000 names.
// Each timed copy starts after a sync, so that neither pays for the other's
// write-back. Prints rows "figure<TAB>value<TAB>goal<TAB>met".
//
//   bench_datafile [--size-mib N] [--rounds N]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "datafile/datafile.h"
#include "datawriter/datawriter.h"
#include "platform/dos.h"
#include "platform/screen.h"
#include "report/report.h"
#include "tests/support/data_block.h"
#include "tests/support/headless.h"

namespace {

// Back to the data file's state before any load.
void DATResetForTest() {
  DATReleaseRecords();
  std::memset(&dataHeader, 0, sizeof dataHeader);
  for (int& flag : diskFileExtracted) flag = 0;
}

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_datafile: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) Fail(std::string("write: ") + std::strerror(errno));
    p += w;
    n -= std::size_t(w);
  }
}

// A program with one disk of `payload` bytes. Sparse leaves the payload a
// hole (enough for the loader, which never reads it); otherwise it is
// written out with bytes that differ, so that nothing can skip them.
// The archive starts at a page boundary when `aligned` (the kernel copies
// page by page), else 7,580 bytes in, as an image of any size leaves it.
void WriteProgram(const std::string& path, uint64_t payload, bool sparse, bool aligned = false) {
  PackageInput pkg;
  pkg.baseName = "BENCH";
  pkg.disks.push_back(DiskInput{"DISK1.EXE", "", "", -1});
  std::string block = BuildDataBlock(pkg);
  std::string head = block.substr(0, block.size() - kTrailerSize);
  // The record's size and the block length for the real payload.
  DiskRecord* record = reinterpret_cast<DiskRecord*>(&head[kSignatureSize + kHeaderSize]);
  SetDiskFileSize(record, uint32_t(payload));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) Fail("create " + path);
  std::string stub(aligned ? 8192 - head.size() : 4096, 'M');
  WriteAll(fd, stub.data(), stub.size());
  WriteAll(fd, head.data(), head.size());
  if (sparse) {
    if (lseek(fd, off_t(payload), SEEK_CUR) < 0) Fail("seek");
  } else {
    std::vector<uint8_t> chunk(1 << 20);
    uint32_t x = 12345;
    for (auto& b : chunk) {
      x = x * 1103515245u + 12345u;
      b = uint8_t(x >> 16);
    }
    for (uint64_t done = 0; done < payload;) {
      std::size_t n = std::size_t(std::min<uint64_t>(chunk.size(), payload - done));
      chunk[0] = uint8_t(done >> 20);  // no two chunks alike
      WriteAll(fd, chunk.data(), n);
      done += n;
    }
  }
  uint8_t trailer[kTrailerSize];
  std::memcpy(trailer, kSignature, kSignatureSize);
  WriteLE32(trailer + kSignatureSize, uint32_t(head.size() + payload + kTrailerSize));
  WriteAll(fd, trailer, sizeof trailer);
  close(fd);
}

// Median time of one DATReadHeader, the two files measured in turns.
void MeasureLoad(const std::string& small, const std::string& large, int reps) {
  std::vector<double> a, b;
  for (int i = 0; i < reps; ++i) {
    for (int which = 0; which < 2; ++which) {
      DATResetForTest();
      auto start = Clock::now();
      const std::string& file = which == 0 ? small : large;
      if (DATReadHeader(open(file.c_str(), O_RDONLY | O_CLOEXEC), file.c_str()) != 0) Fail("load");
      (which == 0 ? a : b).push_back(Seconds(start));
    }
  }
  double ms = Median(a), ml = Median(b);
  double ratio = ml / ms;
  Row("DATReadHeader 1 KiB payload", Format("%.1f us", ms * 1e6), "-", true);
  Row("DATReadHeader 1 GiB payload", Format("%.1f us", ml * 1e6), "-", true);
  Row("DATReadHeader 1 GiB / 1 KiB", Format("%.3f", ratio), "<= 1.1", ratio <= 1.1);
}

struct Run {
  double seconds;
  long peakKiB;
};

// In a child: keeps it on CPUs 0 and 1 when `two`, else on every CPU.
void Pin(bool two) {
  if (!two) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(4);
}

// Extraction in a child of its own, so that its peak memory is its own.
Run Extract(const std::string& program, const std::string& root, bool two) {
  std::string out = root + "/WORK/DISK1.EXE";
  unlink(out.c_str());
  sync();  // no earlier writes left to throttle this one
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    Pin(two);
    DATResetForTest();
    if (DATReadHeader(open(program.c_str(), O_RDONLY | O_CLOEXEC), program.c_str()) != 0) _exit(2);
    DATOpenWorkPlace("C:\\WORK", true);
    _exit(DATExtractFiles(program.c_str()) == 1 ? 0 : 3);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("extraction failed");
  }
  return Run{Seconds(start), usage.ru_maxrss};
}

double Copy(const std::string& from, const std::string& to, bool two) {
  unlink(to.c_str());
  sync();
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    Pin(two);
    execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("cp failed");
  return Seconds(start);
}

// The first free working-directory name in a root of 100,000 names: each
// of "~TMP0000" to "~TMP9999" taken by its seven other spellings in letter
// case, and 30,000 names of other files, as on a shared drive. The one
// free name is the last, "~TMP10000".
void MeasureFreeName(const std::string& root) {
  std::string dir = root + "/NAMES";
  if (mkdir(dir.c_str(), 0700) != 0) Fail("mkdir NAMES");
  auto create = [&](const char* name) {
    int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) Fail("create " + std::string(name));
    close(fd);
  };
  char name[16];
  for (int n = 0; n < 10000; ++n) {
    for (int spelling = 1; spelling < 8; ++spelling) {
      std::snprintf(name, sizeof name, "~%c%c%c%04d", spelling & 1 ? 't' : 'T', spelling & 2 ? 'm' : 'M',
                    spelling & 4 ? 'p' : 'P', n);
      create(name);
    }
  }
  for (int n = 0; n < 30000; ++n) {
    std::snprintf(name, sizeof name, "OTHER%05d", n);
    create(name);
  }
  std::string path;
  Clock::time_point start = Clock::now();
  int result = HostMakeWorkDir(dir.c_str(), &path, true);
  double seconds = Seconds(start);
  if (result != 0) Fail("no free name among the 100,000");
  Row("free ~TMP name among 100,000 names", Format("%.3f s (%s)", seconds, path.c_str() + dir.size() + 1),
      "< 1 s", seconds < 1.0);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) Fail("rm NAMES");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 1024;
  int rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaly-bench-data-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Fail("mkdtemp");
  std::string root = buf.data();
  setenv(kDrivesVariable, ("C=" + root).c_str(), 1);
  if (chdir(root.c_str()) != 0) Fail("chdir");
  DosDrivesInit();
  ScrOpen(&kHeadlessScreen, nullptr);
  if (mkdir((root + "/WORK").c_str(), 0700) != 0) Fail("mkdir");

  const uint64_t payload = sizeMiB << 20;
  std::string small = root + "/SMALL.EXE", sparse = root + "/SPARSE.EXE", full = root + "/FULL.EXE";
  WriteProgram(small, 1024, false);
  WriteProgram(sparse, payload, true);
  MeasureLoad(small, sparse, 2001);
  unlink(sparse.c_str());
  MeasureFreeName(root);

  std::fprintf(stderr, "bench_datafile: writing %llu MiB twice\n", (unsigned long long)sizeMiB);
  std::string aligned = root + "/ALIGNED.EXE";
  WriteProgram(full, payload, false);
  WriteProgram(aligned, payload, false, true);
  long peak = 0;
  const long cpuCount = sysconf(_SC_NPROCESSORS_ONLN);
  const double mib = double(payload) / (1 << 20);
  for (const std::string& program : {full, aligned}) {
    const char* where = program == full ? "" : ", archive at a page boundary";
    Copy(program, root + "/warm", false);  // both start from the page cache
    unlink((root + "/warm").c_str());
    for (bool two : {false, true}) {
      std::string cpus = (two ? std::string("2 CPUs") : Format("%ld CPUs", cpuCount)) + where;
      if (two && cpuCount < 2) {
        Row(("DATExtractFiles speed / cp, " + cpus).c_str(), "fewer than 2 CPUs", "-", "-");
        continue;
      }
      std::vector<double> ours, theirs, ratios;
      for (int r = 0; r < rounds; ++r) {
        // In pairs, each pair in the other order; the figure is the median
        // of the pairs' ratios, which a drift of the disk's write-back
        // during the run leaves alone.
        Run run;
        double copy;
        if (r % 2 == 0) {
          run = Extract(program, root, two);
          copy = Copy(program, root + "/COPY", two);
        } else {
          copy = Copy(program, root + "/COPY", two);
          run = Extract(program, root, two);
        }
        ours.push_back(run.seconds);
        theirs.push_back(copy);
        ratios.push_back(copy / run.seconds);  // our speed relative to cp's
        peak = std::max(peak, run.peakKiB);
      }
      double mo = Median(ours), mt = Median(theirs), ratio = Median(ratios);
      // The noise: the median distance of a pair's ratio from the median.
      std::vector<double> spread;
      for (double x : ratios) spread.push_back(x > ratio ? x - ratio : ratio - x);
      double noise = Median(spread);
      Row(("DATExtractFiles 1 GiB, " + cpus).c_str(), Format("%.2f s (%.0f MiB/s)", mo, mib / mo), "-", true);
      Row(("cp of the same bytes, " + cpus).c_str(), Format("%.2f s (%.0f MiB/s)", mt, mib / mt), "-", true);
      Row(("DATExtractFiles speed / cp, " + cpus).c_str(),
          Format("%.2f, noise %.2f (median of %d pairs)", ratio, noise, rounds), ">= 1.0 within the noise",
          ratio + noise >= 1.0);
    }
  }
  Row("peak RSS during extraction", Format("%.1f MiB", double(peak) / 1024), "< 16 MiB", peak < 16 * 1024);

  for (const char* name : {"/SMALL.EXE", "/FULL.EXE", "/ALIGNED.EXE", "/COPY", "/WORK/DISK1.EXE"}) {
    unlink((root + name).c_str());
  }
  rmdir((root + "/WORK").c_str());
  rmdir(root.c_str());
  return 0;
}
