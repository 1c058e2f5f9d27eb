// Unpacking of a disk archive: the stream behind a program's image,
// checked against its trailer, written below a destination directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos.h"
#include "tools/sfx/sfx.h"

namespace {

constexpr std::size_t kReadBlock = 1 << 20;
constexpr int kMaxRenames = 999;

const char* programName = "tessaly-sfx";

bool quiet = false;

}  // namespace

void SfxComplain(const char* format, ...) {
  if (quiet) return;
  va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "%s: ", programName);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

namespace {

// The archive stream inside our own file. It is read through windows
// mapped from the file (no copy through a buffer; a running program's
// file cannot be changed under us), or with pread where mapping fails.
constexpr std::size_t kWindow = 16 << 20;

struct Source {
  int fd;
  uint64_t start;
  uint64_t length;
  uint64_t offset;
  std::vector<char> buffer;
  void* map;
  std::size_t mapLength;
};

void Unmap(Source* s) {
  if (s->map) munmap(s->map, s->mapLength);
  s->map = nullptr;
}

// Up to kWindow bytes of the stream from `at`; their count in *n, 0 at the
// end, -1 on a read error.
const char* Window(Source* s, uint64_t at, ssize_t* n) {
  Unmap(s);
  uint64_t left = s->length - at;
  std::size_t want = left < kWindow ? static_cast<std::size_t>(left) : kWindow;
  *n = 0;
  if (want == 0) return nullptr;
  uint64_t file = s->start + at;
  uint64_t aligned = file - file % static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::size_t lead = static_cast<std::size_t>(file - aligned);
  void* m =
      mmap(nullptr, want + lead, PROT_READ, MAP_PRIVATE | MAP_POPULATE, s->fd, static_cast<off_t>(aligned));
  if (m != MAP_FAILED) {
    s->map = m;
    s->mapLength = want + lead;
    *n = static_cast<ssize_t>(want);
    return static_cast<const char*>(m) + lead;
  }
  if (s->buffer.empty()) s->buffer.resize(kReadBlock);
  if (want > s->buffer.size()) want = s->buffer.size();
  do *n = pread(s->fd, s->buffer.data(), want, static_cast<off_t>(file));
  while (*n < 0 && errno == EINTR);
  if (*n == 0) *n = -1;  // shorter than the trailer says
  return s->buffer.data();
}

la_ssize_t SourceRead(struct archive* a, void* client, const void** block) {
  Source* s = static_cast<Source*>(client);
  ssize_t n;
  const char* data = Window(s, s->offset, &n);
  if (n < 0) {
    archive_set_error(a, errno ? errno : EIO, "cannot read the archive");
    return -1;
  }
  s->offset += static_cast<uint64_t>(n);
  *block = data;
  return n;
}

bool VerifyChecksum(Source* s, uint32_t expected) {
  uint32_t crc = 0;
  for (uint64_t at = 0; at < s->length;) {
    ssize_t n;
    const char* data = Window(s, at, &n);
    if (n <= 0) return false;
    crc = SfxCrc32(crc, data, static_cast<std::size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  Unmap(s);
  return crc == expected;
}

// Bytes that may still be written before the destination counts as full
// (the test seam; negative: no limit).
int64_t writeLimit = -1;  // bytes left before the destination counts as full

bool FullDisk(int err) { return err == ENOSPC || err == EDQUOT; }

// Classifies a stored path: the cleaned relative path, or "" when it
// would land outside the destination.
std::string CleanPath(const char* stored) {
  if (!stored || stored[0] == '\0' || stored[0] == '/') return "";
  std::string out;
  const char* p = stored;
  while (*p) {
    const char* end = std::strchr(p, '/');
    std::string part = end ? std::string(p, end) : std::string(p);
    if (part == "..") return "";
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (!end) break;
    p = end + 1;
  }
  return out;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// True when a directory on the way to path is a symbolic link: writing
// there would leave the destination.
bool ParentIsLink(const std::string& path) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    struct stat st;
    if (lstat(path.substr(0, slash).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// mkdir -p; the directories it made are added to *made.
bool MakeDirs(const std::string& path, int* err, std::vector<std::string>* made) {
  std::string partial;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    at = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) == 0) {
      made->push_back(partial);
    } else if (errno != EEXIST) {
      *err = errno;
      return false;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = ENOTDIR;
    return false;
  }
  return true;
}

// Checks the whole stream's checksum on a thread of its own while the
// entries are unpacked; a damaged archive is found long before the
// unpacking ends, and what it wrote is then taken back.
struct Verifier {
  Source src;
  uint32_t expected;
  std::atomic<int> state{0};  // 0 running, 1 good, 2 damaged
  std::thread thread;
};

void StartVerifier(Verifier* v) {
  v->thread = std::thread([v] { v->state = VerifyChecksum(&v->src, v->expected) ? 1 : 2; });
}

// Removes what this run made, newest first; directories only when empty.
void TakeBack(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (unlink(it->c_str()) != 0) rmdir(it->c_str());
}

// Copies one regular file's data; 0, or the exit code of the fault.
int CopyData(struct archive* in, struct archive* out, const std::string& name) {
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r < ARCHIVE_OK) {
      SfxComplain("%s: damaged archive: %s", name.c_str(), archive_error_string(in));
      return kSfxDamaged;
    }
    bool injected = false;
    if (writeLimit >= 0 && static_cast<int64_t>(size) > writeLimit) {
      size = static_cast<size_t>(writeLimit);
      injected = true;
    }
    if (size > 0) {
      la_ssize_t w = archive_write_data_block(out, block, size, offset);
      if (w < ARCHIVE_OK) {
        int err = archive_errno(out);
        SfxComplain("%s: %s", name.c_str(), archive_error_string(out));
        return FullDisk(err) ? kSfxDiskFull : kSfxIoError;
      }
      if (writeLimit >= 0) writeLimit -= static_cast<int64_t>(size);
    }
    if (injected) {
      SfxComplain("%s: %s", name.c_str(), std::strerror(ENOSPC));
      return kSfxDiskFull;
    }
  }
}

}  // namespace

namespace {

// The image the options name: an open file's region, a named file, or this
// program. *owned tells whether fd was opened here.
bool OpenImage(const SfxOptions& opt, int* fd, bool* owned, SfxPayload* payload, std::string* why) {
  *owned = opt.fd < 0;
  if (*owned) {
    // This program's own image is read through the file that was executed,
    // not through a name that a rename could point elsewhere meanwhile.
    *fd = opt.archive ? open(opt.archive, O_RDONLY | O_CLOEXEC) : HostOpenSelf();
    if (*fd < 0) {
      int err = errno;
      *why = (opt.archive ? opt.archive : HostSelfPath()) + ": " + std::strerror(err);
      return false;
    }
    return SfxReadTrailer(*fd, payload, why);
  }
  *fd = opt.fd;
  uint64_t length = opt.length;
  if (length == 0) {
    struct stat st;
    if (fstat(*fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < opt.offset) {
      *why = "the image lies beyond the end of the file";
      return false;
    }
    length = static_cast<uint64_t>(st.st_size) - opt.offset;
  }
  return SfxReadTrailerAt(*fd, opt.offset, length, payload, why);
}

}  // namespace

bool SfxVerify(int fd, uint64_t offset, uint64_t length, std::string* error) {
  SfxPayload payload;
  if (!SfxReadTrailerAt(fd, offset, length, &payload, error)) return false;
  Source src{fd, payload.start, payload.archiveLength, 0, {}, nullptr, 0};
  if (!VerifyChecksum(&src, payload.crc)) {
    Unmap(&src);
    *error = "damaged archive: checksum mismatch";
    return false;
  }
  struct archive* in = archive_read_new();
  archive_read_support_filter_zstd(in);
  archive_read_support_format_tar(in);
  bool ok = archive_read_open(in, &src, nullptr, SourceRead, nullptr) == ARCHIVE_OK;
  while (ok) {
    struct archive_entry* e;
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    ok = r >= ARCHIVE_WARN && archive_read_data_skip(in) >= ARCHIVE_WARN;
  }
  if (!ok) *error = std::string("damaged archive: ") + archive_error_string(in);
  archive_read_free(in);
  Unmap(&src);
  return ok;
}

int SfxExtract(const SfxOptions& opt) {
  writeLimit = opt.writeLimit;
  quiet = opt.quiet;
  int fd = -1;
  bool ownFd = true;
  SfxPayload payload;
  std::string why;
  if (!OpenImage(opt, &fd, &ownFd, &payload, &why)) {
    SfxComplain("%s", why.c_str());
    if (ownFd && fd >= 0) close(fd);
    return fd < 0 ? kSfxIoError : kSfxDamaged;
  }
  auto closeImage = [&] {
    if (ownFd) close(fd);
  };
  Source src{fd, payload.start, payload.archiveLength, 0, {}, nullptr, 0};
  Verifier verifier{{fd, payload.start, payload.archiveLength, 0, {}, nullptr, 0}, payload.crc, {}, {}};
  StartVerifier(&verifier);
  // Everything this run creates, for taking it back from a damaged archive.
  std::vector<std::string> made;

  std::string dest = opt.dest;
  if (dest.size() >= 2 && dest[1] == ':' &&
      ((dest[0] >= 'A' && dest[0] <= 'Z') || (dest[0] >= 'a' && dest[0] <= 'z'))) {
    DosDrivesInit();
    std::string host;
    if (!DosResolve(opt.dest, &host)) {
      SfxComplain("%s: drive %c: is not mapped", opt.dest, dest[0]);
      verifier.thread.join();
      closeImage();
      return kSfxIoError;
    }
    dest = host;
  }
  if (dest[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) dest = std::string(cwd) + "/" + dest;
  }
  int err = 0;
  if (!MakeDirs(dest, &err, &made) || chdir(dest.c_str()) != 0) {
    if (err == 0) err = errno;
    SfxComplain("%s: cannot create the destination: %s", dest.c_str(), std::strerror(err));
    verifier.thread.join();
    closeImage();
    return FullDisk(err) ? kSfxDiskFull : kSfxIoError;
  }

  struct archive* in = archive_read_new();
  archive_read_support_filter_zstd(in);
  archive_read_support_format_tar(in);
  struct archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  int result = kSfxOk;
  if (archive_read_open(in, &src, nullptr, SourceRead, nullptr) != ARCHIVE_OK) {
    SfxComplain("damaged archive: %s", archive_error_string(in));
    result = kSfxDamaged;
  }
  bool unsafe = false;
  bool ioFault = false;
  std::set<std::string> knownDirs;
  while (result == kSfxOk) {
    if (verifier.state == 2) break;
    struct archive_entry* e;
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      SfxComplain("damaged archive: %s", archive_error_string(in));
      result = kSfxDamaged;
      break;
    }
    const char* stored = archive_entry_pathname(e);
    std::string clean = CleanPath(stored);
    mode_t type = archive_entry_filetype(e);
    const char* why = nullptr;
    if (clean.empty())
      why = "path leads out of the destination";
    else if (archive_entry_hardlink(e))
      why = "hard links are not unpacked";
    else if (type == AE_IFLNK && !SfxLinkTargetSafe(archive_entry_symlink(e)))
      why = "symbolic link leads out of the destination";
    else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      why = "device nodes, FIFOs and sockets are not unpacked";
    if (why) {
      SfxComplain("%s: refused: %s", stored ? stored : "", why);
      unsafe = true;
      continue;
    }
    if (type == AE_IFDIR && !opt.keepDirs) continue;
    std::string name = opt.keepDirs ? clean : BaseName(clean);
    std::string note;
    bool fresh = true;  // nothing of that name yet: taken back if the archive is damaged
    if (type == AE_IFDIR) {
      struct stat st;
      if (lstat(name.c_str(), &st) == 0) {
        fresh = false;
        if (!S_ISDIR(st.st_mode) && !opt.overwrite) {
          SfxComplain("%s: exists and is not a directory; kept", name.c_str());
          ioFault = true;
          continue;
        }
      }
    } else if (Exists(name)) {
      if (opt.overwrite) {
        note = " (replaced)";
        fresh = false;
      } else {
        std::string kept = name;
        for (int n = 1; n <= kMaxRenames && Exists(name); ++n) {
          char suffix[16];
          std::snprintf(suffix, sizeof suffix, ".%03d", n);
          name = kept + suffix;
        }
        if (Exists(name)) {
          SfxComplain("%s: exists; no free name to write it under", kept.c_str());
          ioFault = true;
          continue;
        }
        note = " (" + kept + " exists and was kept)";
      }
    }
    // The directories on the way that the writer will make.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      std::string dir = name.substr(0, slash);
      if (knownDirs.insert(dir).second && !Exists(dir)) made.push_back(dest + "/" + dir);
    }
    if (type == AE_IFDIR) knownDirs.insert(name);
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out, e) < ARCHIVE_WARN) {
      int code = archive_errno(out);
      SfxComplain("%s: %s", name.c_str(), archive_error_string(out));
      if (ParentIsLink(name))
        unsafe = true;
      else if (FullDisk(code))
        result = kSfxDiskFull;
      else
        ioFault = true;
      continue;
    }
    if (fresh) made.push_back(dest + "/" + name);
    if (type == AE_IFREG) {
      int code = CopyData(in, out, name);
      if (code != 0) {
        archive_write_finish_entry(out);
        unlink(name.c_str());  // never leave a cut-off file behind
        result = code;
        break;
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
      int code = archive_errno(out);
      SfxComplain("%s: %s", name.c_str(), archive_error_string(out));
      if (FullDisk(code)) {
        unlink(name.c_str());
        result = kSfxDiskFull;
        break;
      }
      ioFault = true;
      continue;
    }
    if (quiet) {
    } else if (type == AE_IFLNK)
      std::printf("%s -> %s%s\n", name.c_str(), archive_entry_symlink(e), note.c_str());
    else if (type == AE_IFREG)
      std::printf("%s%s\n", name.c_str(), note.c_str());
  }
  // Directory times and modes are set here, after their contents.
  if (archive_write_close(out) != ARCHIVE_OK && result == kSfxOk) {
    SfxComplain("%s", archive_error_string(out));
    ioFault = true;
  }
  archive_write_free(out);
  archive_read_free(in);
  Unmap(&src);
  verifier.thread.join();
  closeImage();
  if (verifier.state != 1 || result == kSfxDamaged) {
    if (verifier.state != 1) SfxComplain("damaged archive: checksum mismatch");
    TakeBack(made);
    return kSfxDamaged;
  }
  if (result != kSfxOk) return result;
  if (unsafe) return kSfxUnsafe;
  if (ioFault) return kSfxIoError;
  return kSfxOk;
}

void SfxSetProgramName(const char* name) { programName = name; }

const char* SfxProgramName() { return programName; }
