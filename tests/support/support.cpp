// Test fixtures: a temporary drive, the headless screen, child runs.
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dos.h"
#include "platform/screen.h"
#include "tests/support/headless.h"
#include "tests/support/seams.h"

namespace {

// The steps the test libraries of the higher layers add.
constexpr int kMaxSteps = 4;
// Zero-initialised before any constructor runs, so support objects linked in from other files can
// add steps from their static constructors in whatever order the linker gives.
SupportStep resetSteps[kMaxSteps];
int resetCount = 0;
SupportStep childSteps[kMaxSteps];
int childCount = 0;

void Add(SupportStep* steps, int* count, SupportStep step) {
  if (*count < kMaxSteps) steps[(*count)++] = step;
}

// Removes a tree, making directories writable first so that a test that
// made one read-only still leaves nothing behind.
void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself: the link is unlinked below and its target, perhaps
  // outside the tree, is left alone. A missing path is no error.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Makes each directory before the last slash: for "/tmp/d/A/B.TXT" it tries "/tmp", "/tmp/d" and
// "/tmp/d/A". Those that exist make mkdir fail, which is ignored; a real failure shows when the
// caller opens the file.
void MakeParents(const std::string& file) {
  for (std::size_t i = 1; i < file.size(); ++i) {
    if (file[i] == '/') mkdir(file.substr(0, i).c_str(), 0755);
  }
}

std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// _exit skips the static destructors and atexit handlers the child inherited from the test
// program, and stdio's flush with them, so the flush is done by hand.
void ChildExitHook(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

TempDrive::TempDrive() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
  if (const char* drives = std::getenv(kDrivesVariable)) {
    hadDrives_ = true;
    oldDrives_ = drives;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string pattern = base + "/tessaly-drive-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminator.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp under " << base << ": " << std::strerror(errno);
    return;
  }
  char real[PATH_MAX];
  // With symbolic links resolved, root is the same path getcwd reports after the chdir below.
  root = realpath(buf.data(), real) != nullptr ? real : buf.data();

  setenv(kDrivesVariable, ("C=" + root).c_str(), 1);
  if (chdir(root.c_str()) != 0) ADD_FAILURE() << "chdir " << root << ": " << std::strerror(errno);
  DosDrivesInit();
  HeadlessScreen();
  KbdQueueClear();
}

TempDrive::~TempDrive() {
  // The process leaves the directory before the tree is removed, so it is not left with a deleted
  // current directory.
  if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back to " << oldCwd_;
  if (hadDrives_) {
    setenv(kDrivesVariable, oldDrives_.c_str(), 1);
  } else {
    unsetenv(kDrivesVariable);
  }
  if (!root.empty()) RemoveTree(root);
  DosDrivesInit();
#if TESSALY_TEST_SEAMS
  // These switches are globals of the process and would otherwise carry over into the next test.
  DosFaultWriteLimit(-1);
  DosSetChildLog(nullptr);
#endif
}

std::string TempDrive::Host(const std::string& relative) const {
  // "\A\B.TXT" becomes "A/B.TXT" and is then put under root; an empty name or a lone backslash
  // gives root itself.
  std::string rel = Slashes(relative);
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return rel.empty() ? root : root + "/" + rel;
}

std::string TempDrive::AddDrive(char letter) {
  std::string dir = root + "/DRIVE_" + static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << dir;
  // extra_ gathers every added drive, since the variable is rewritten whole each time: after D and
  // E it reads "C=root;D=root/DRIVE_D;E=root/DRIVE_E", with root's path in place of the word.
  extra_ += ";";
  extra_ += letter;
  extra_ += "=" + dir;
  setenv(kDrivesVariable, ("C=" + root + extra_).c_str(), 1);
  DosDrivesInit();
  return dir;
}

void TempDrive::WriteFile(const std::string& relative, const std::string& bytes, unsigned mode) const {
  std::string path = Host(relative);
  MakeParents(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << std::strerror(errno);
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // The exact bits, whatever the umask.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) ADD_FAILURE() << "chmod " << path;
  close(fd);
}

std::string TempDrive::ReadFile(const std::string& relative) const {
  std::string out;
  int fd = open(Host(relative).c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as an empty string, just as an empty file does; Exists
  // tells a missing one apart.
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  close(fd);
  return out;
}

bool TempDrive::Exists(const std::string& relative) const {
  struct stat st;
  return lstat(Host(relative).c_str(), &st) == 0;
}

void SupportOnReset(SupportStep step) { Add(resetSteps, &resetCount, step); }

void SupportOnChild(SupportStep step) { Add(childSteps, &childCount, step); }

void HeadlessScreen() {
  // Again each time: a test of the terminal may have closed the screen.
  ScrOpen(&kHeadlessScreen, nullptr);
  ScrReset();
  // The added steps run after the screen reset, in the order they were added.
  for (int i = 0; i < resetCount; ++i) resetSteps[i]();
}

std::string Row(int row) {
  std::string text = ScrRowText(row);
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

int RunInChild(const std::function<void()>& fn) {
  // The child inherits the failures recorded so far, so they are noted before the fork and not
  // taken for its own.
  bool failedBefore = ::testing::Test::HasFailure();
  // Text still buffered here would be copied into the child and written a second time by its
  // flush.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    for (int i = 0; i < childCount; ++i) childSteps[i]();
    bool failed = false;
    try {
      fn();
    } catch (...) {
      failed = true;
    }
    // An assertion that failed in the child is lost with it: say so in the
    // exit code instead.
    if (failed || (!failedBefore && ::testing::Test::HasFailure())) ChildExitHook(kChildTestFailed);
    ChildExitHook(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

TestAccounts::TestAccounts() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessaly-accounts-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) std::abort();
  // mkdtemp makes the directory 0700; other users need to get through it to read the files.
  chmod(name.data(), 0755);
  dir = name.data();
  passwd = dir + "/passwd";
  group = dir + "/group";
  // ASSERT_NE returns from the function it stands in, which must return void: here it leaves only
  // the lambda, and the constructor goes on.
  auto write = [](const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text, f);
    std::fclose(f);
  };
  write(passwd,
        "root:x:0:0:root:/root:/bin/sh\n"
        "other:x:4242:4242:another user:/nonexistent:/bin/sh\n"
        "third:x:4343:4343:a third user:/nonexistent:/bin/sh\n");
  write(group,
        "root:x:0:\n"
        "other:x:4242:\n"
        "third:x:4343:\n"
        "solo:x:4500:root\n"
        "pair:x:4501:root,other\n"
        "empty:x:4502:\n");
  setenv("TESSALY_TEST_PASSWD", passwd.c_str(), 1);
  setenv("TESSALY_TEST_GROUP", group.c_str(), 1);
#if TESSALY_TEST_SEAMS
  // The seam read its variables before main, so this process is told directly. It keeps the
  // pointers, not copies: passwd and group must stay unchanged until the destructor resets them.
  DosSetAccountFiles(passwd.c_str(), group.c_str());
#endif
}

TestAccounts::~TestAccounts() {
#if TESSALY_TEST_SEAMS
  DosSetAccountFiles(nullptr, nullptr);
#endif
  unsetenv("TESSALY_TEST_PASSWD");
  unsetenv("TESSALY_TEST_GROUP");
  unlink(passwd.c_str());
  unlink(group.c_str());
  rmdir(dir.c_str());
}

std::vector<std::string> TestAccounts::Env() const {
  return {"TESSALY_TEST_PASSWD=" + passwd, "TESSALY_TEST_GROUP=" + group};
}
