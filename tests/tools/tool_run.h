// Helpers of the tool tests: a scratch directory, running the real tools
// as child processes, files and trees, and hand-made disk archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/sfx.h"
#include "platform/small_std.h"
#include "tests/support/old_kernel.h"

#ifndef TESSALY_BIN_DIR
#error "TESSALY_BIN_DIR must name the directory of the built programs"
#endif

// Text in the tests' messages: as it is after <<, quoted and escaped as a
// value.
inline std::ostream& operator<<(std::ostream& os, const Text& t) { return os.write(t.data(), t.size()); }
inline void PrintTo(const Text& t, std::ostream* os) { *os << ::testing::PrintToString(StdString(t)); }

inline std::string BinPath(const char* name) { return std::string(TESSALY_BIN_DIR) + "/" + name; }

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessaly-tools-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~ScratchDir() {
    if (path.empty()) return;
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void WriteBytes(const std::string& path, const std::string& bytes, unsigned mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string partial;
  for (std::size_t at = 1; (at = dir.find('/', at)) != std::string::npos; ++at)
    mkdir(dir.substr(0, at).c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every path below root ("a", "a/b.txt"), with a trailing '/' on
// directories and "@" on symbolic links; skip names a subtree left out.
inline std::vector<std::string> Tree(const std::string& root, const std::string& skip = "") {
  static std::vector<std::string>* out;
  static std::string base, skipped;
  std::vector<std::string> result;
  out = &result;
  base = root;
  skipped = skip.empty() ? "" : root + "/" + skip;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int, struct FTW*) {
        std::string s = p;
        if (s == base) return 0;
        if (!skipped.empty() && (s == skipped || s.compare(0, skipped.size() + 1, skipped + "/") == 0))
          return 0;
        s = s.substr(base.size() + 1);
        if (S_ISDIR(st->st_mode)) s += '/';
        if (S_ISLNK(st->st_mode)) s += '@';
        out->push_back(s);
        return 0;
      },
      16, FTW_PHYS);
  std::sort(result.begin(), result.end());
  return result;
}

struct RunResult {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Named in RunTool's environment, these are not passed on: the child gets
// a system-call filter that fails openat2 with ENOSYS, as a kernel without
// it does, or with EPERM, as some container runtimes do with calls they do
// not know.
constexpr const char* kOpenat2Missing = "TESSALY_TEST_OPENAT2_ENOSYS";
constexpr const char* kOpenat2Refused = "TESSALY_TEST_OPENAT2_EPERM";

// Named in RunTool's environment, these are not passed on either: the
// child meets an older kernel, every call after Linux 3.10 answered with
// ENOSYS, or with EPERM as a container's filter does.
constexpr const char* kOldKernelMissing = "TESSALY_TEST_OLD_KERNEL_ENOSYS";
constexpr const char* kOldKernelRefused = "TESSALY_TEST_OLD_KERNEL_EPERM";

// Named in RunTool's environment, not passed on: the child meets a file
// system that holds no links (FAT's), linkat and symlinkat answered with
// EPERM.
constexpr const char* kNoLinks = "TESSALY_TEST_NO_LINKS";
static_assert(SYS_symlinkat + 1 == SYS_linkat || SYS_linkat + 1 == SYS_symlinkat,
              "the two calls are neighbours");

// Named in RunTool's environment with a number ("...=64"), not passed on:
// the child runs with at most that many MiB of address space.
constexpr const char* kAddressSpaceMiB = "TESSALY_TEST_ADDRESS_SPACE_MIB=";

// Named in RunTool's environment with a directory ("...=/path"), not
// passed on: the child runs in a mount namespace of its own with a tmpfs of
// 1 MiB mounted there (exit 77 where none can be mounted).
constexpr const char* kSmallTmpfs = "TESSALY_TEST_SMALL_TMPFS=";

// In the child: installs the openat2 filter and proves it holds (exit 125
// if not).
inline void DenyOpenat2(int err) {
  if (!InstallCallFilter(SYS_openat2, SYS_openat2, err)) _exit(125);
  struct open_how how = {};
  how.flags = O_RDONLY;
  if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != err) _exit(125);
}

// In the child: the address-space limit (exit 125 if it cannot be set).
// Threads reserve stacks of the stack limit's size: it is set to 8 MiB, so
// that what fits does not depend on the shell the tests started from.
inline void LimitAddressSpace(unsigned long mib) {
  struct rlimit stack = {rlim_t(8) << 20, rlim_t(8) << 20};
  struct rlimit limit = {rlim_t(mib) << 20, rlim_t(mib) << 20};
  if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
}

// In the child: the small tmpfs at dir (exit 77 if it cannot be made).
inline void MountSmallTmpfs(const char* dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tessaly-test", dir, "tmpfs", 0, "size=1m,mode=0700") != 0)
    _exit(77);
}

// In a child: runs args[0] with the arguments, or ends with 127.
[[noreturn]] inline void ExecArgs(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Starts a program with the given arguments in cwd (or the current
// directory), its output into the files outPath and errPath, with extra
// environment entries "NAME=value" and the test seams of the environment
// cleared. The child's pid.
inline pid_t StartTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& cwd, const std::string& outPath, const std::string& errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    unsetenv("TESSALY_FAULT_WRITE_LIMIT");
    unsetenv("TESSALY_DRIVES");
    for (const std::string& kv : env) {
      if (kv == kOpenat2Missing)
        DenyOpenat2(ENOSYS);
      else if (kv == kOpenat2Refused)
        DenyOpenat2(EPERM);
      else if (kv == kOldKernelMissing || kv == kOldKernelRefused) {
        if (!InstallOldKernelFilter(kv == kOldKernelMissing ? ENOSYS : EPERM)) _exit(125);
      } else if (kv == kNoLinks) {
        unsigned first = SYS_linkat < SYS_symlinkat ? SYS_linkat : SYS_symlinkat;
        if (!InstallCallFilter(first, first + 1, EPERM)) _exit(125);
      } else if (kv.rfind(kAddressSpaceMiB, 0) == 0)
        LimitAddressSpace(std::strtoul(kv.c_str() + std::strlen(kAddressSpaceMiB), nullptr, 10));
      else if (kv.rfind(kSmallTmpfs, 0) == 0)
        MountSmallTmpfs(kv.c_str() + std::strlen(kSmallTmpfs));
      else
        putenv(strdup(kv.c_str()));
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    ExecArgs(args);
  }
  return pid;
}

// Runs a program as StartTool starts it and waits for its end.
inline RunResult RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         const std::string& cwd = "") {
  ScratchDir logs;
  std::string outPath = logs / "out", errPath = logs / "err";
  pid_t pid = StartTool(args, env, cwd, outPath, errPath);
  RunResult r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadBytes(outPath);
  r.err = ReadBytes(errPath);
  return r;
}

// One entry of a hand-made archive.
struct ArcEntry {
  std::string path;
  char type;         // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link, 'c' char device, 'p' FIFO
  std::string data;  // file contents, or the link target
  unsigned mode = 0644;
  time_t mtime = 1000000000;
};

inline std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

// An index of frames at a stream's end, as the packer writes it: per frame
// its offset, its length and what it decodes to.
struct IndexedFrame {
  uint64_t at, size, content;
};
inline std::string FrameIndex(const std::vector<IndexedFrame>& frames) {
  std::string table;
  for (const IndexedFrame& f : frames) table += LE(f.at, 8) + LE(f.size, 4) + LE(f.content, 4);
  table += LE(frames.size(), 4) + "TSFXFRM1";
  return std::string("\x5E\x2A\x4D\x18", 4) + LE(table.size(), 4) + table;
}
// Tar bytes cut at the offsets given, each piece a frame, and the index of
// them (edit, when given, may change what it lists).
inline std::string Framed(const std::string& tar, const std::vector<std::size_t>& cuts,
                          void (*edit)(std::vector<IndexedFrame>*) = nullptr) {
  std::string frames;
  std::vector<IndexedFrame> listed;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : tar.size();
    std::string frame(ZSTD_compressBound(to - from), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), tar.data() + from, to - from, 3));
    listed.push_back({frames.size(), frame.size(), to - from});
    frames += frame;
    from = to;
  }
  if (edit) edit(&listed);
  return frames + FrameIndex(listed);
}

// A zstd-compressed pax stream of the entries, written with libarchive;
// `frames` > 0: in independent frames of that many bytes of the tar
// stream, with their index, as the packer writes a large one.
inline std::string MakeArchive(const std::vector<ArcEntry>& entries, std::size_t frames = 0) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (frames == 0) archive_write_add_filter_zstd(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
        return la_ssize_t(n);
      },
      nullptr, nullptr);
  for (const ArcEntry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_mtime(en, e.mtime, 0);
    switch (e.type) {
      case 'f':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, la_int64_t(e.data.size()));
        break;
      case 'd':
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case 'p':
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
    }
    archive_write_header(a, en);
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (frames == 0) return out;
  std::vector<std::size_t> cuts;
  for (std::size_t at = frames; at < out.size(); at += frames) cuts.push_back(at);
  return Framed(out, cuts, nullptr);
}

// The disk-archive program with `archive` appended and a trailer whose
// checksum is right for `checked` (the archive itself unless given).
inline std::string MakeSfx(const std::string& archive, const std::string* checked = nullptr) {
  const std::string& c = checked ? *checked : archive;
  const std::string image = ReadBytes(BinPath("tessaly-sfx"));
  return image + archive + LE(archive.size(), 8) + LE(SfxCrc32(0, c.data(), c.size()), 4) +
         LE(SfxCrc32(0, image.data(), image.size()), 4) + kSfxMagic;
}
