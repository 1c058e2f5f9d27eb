// The packer where another local user can act, run as root with the other
// user played through setpriv: a source tree they can write, changed while
// it is packed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>

#include <thread>

#include "tests/tools/tool_run.h"

namespace {

constexpr const char* kOther = "4242";

// A command run as the other user.
RunResult AsOther(std::vector<std::string> command) {
  command.insert(command.begin(), {"/usr/bin/setpriv", std::string("--reuid=") + kOther,
                                   std::string("--regid=") + kOther, "--clear-groups"});
  return RunTool(command);
}

// Holds the first open of one file until Release: the packer's read of it
// waits while the test acts. A permission event of the kernel's, so the
// moment is exact.
struct OpenGate {
  int fan = -1;
  int held = -1;
  explicit OpenGate(const std::string& path) {
    fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan >= 0 && fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      close(fan);
      fan = -1;
    }
  }
  // Waits (a minute at most) until someone opens the file; true then.
  bool Wait() {
    struct pollfd p = {fan, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    struct fanotify_event_metadata event;
    if (read(fan, &event, sizeof event) < ssize_t(sizeof event)) return false;
    held = event.fd;
    return true;
  }
  void Release() {
    if (held < 0) return;
    struct fanotify_response allow = {held, FAN_ALLOW};
    (void)!write(fan, &allow, sizeof allow);
    close(held);
    held = -1;
  }
  ~OpenGate() {
    Release();
    if (fan >= 0) close(fan);
  }
};

struct SwapCase {
  const char* name;
  const char* changed;  // the name the refusal gives, below the source
  // What the other user does in the source (src) while A.BIG is read;
  // secret is a file of root's alone beside it.
  std::vector<std::vector<std::string>> (*act)(const std::string& src, const std::string& secret);
};

const SwapCase kSwaps[] = {
    {"fileForLinkToSecret", "B.SMALL",
     [](const std::string& src, const std::string& secret) {
       return std::vector<std::vector<std::string>>{{"/bin/ln", "-sfn", secret, src + "/B.SMALL"}};
     }},
    {"fileForAnotherFile", "B.SMALL",
     [](const std::string& src, const std::string&) {
       return std::vector<std::vector<std::string>>{{"/bin/cp", src + "/B.SMALL", src + "/NEW"},
                                                    {"/bin/mv", src + "/NEW", src + "/B.SMALL"}};
     }},
    {"fileGrown", "B.SMALL",
     [](const std::string& src, const std::string&) {
       return std::vector<std::vector<std::string>>{
           {"/bin/sh", "-c", "printf more >> \"$0\"", src + "/B.SMALL"}};
     }},
    {"directoryForLink", "SUB/C.TXT",
     [](const std::string& src, const std::string& secret) {
       std::string secretDir = secret.substr(0, secret.rfind('/'));
       return std::vector<std::vector<std::string>>{{"/bin/mv", src + "/SUB", src + "/OLD"},
                                                    {"/bin/ln", "-s", secretDir, src + "/SUB"}};
     }},
};

// While a large file ahead of it is read, the other user changes a file of
// the tree: the packer refuses it by name and writes nothing, on both roads
// of opening names below the source.
TEST(PackSource, FileChangedWhileItIsPackedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  for (const std::vector<std::string>& road :
       {std::vector<std::string>{}, std::vector<std::string>{kOpenat2Missing}}) {
    for (const SwapCase& c : kSwaps) {
      SCOPED_TRACE(std::string(c.name) + (road.empty() ? "" : "_byComponents"));
      ScratchDir box;
      chmod(box.path.c_str(), 0755);
      std::string src = box / "src", secret = box / "private/C.TXT", out = box / "out";
      WriteBytes(secret, "TOP SECRET of root's", 0600);
      chmod((box / "private").c_str(), 0700);
      WriteBytes(src + "/A.BIG", std::string(1 << 20, 'a'));
      WriteBytes(src + "/B.SMALL", "small", 0666);
      WriteBytes(src + "/SUB/C.TXT", "c");
      mkdir(out.c_str(), 0755);
      for (const std::string& p : {src, src + "/A.BIG", src + "/B.SMALL", src + "/SUB", src + "/SUB/C.TXT"})
        ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0) << p;
      OpenGate gate(src + "/A.BIG");
      if (gate.fan < 0) GTEST_SKIP() << "no fanotify permission events here";
      RunResult packed;
      std::thread packer([&] {
        packed = RunTool({BinPath("tessaly-pack"), "disk", src, "-o", out + "/D.EXE", "--level", "1"}, road);
      });
      bool opened = gate.Wait();
      for (const std::vector<std::string>& command : c.act(src, secret)) {
        RunResult r = AsOther(command);
        EXPECT_EQ(r.code, 0) << r.err;
      }
      gate.Release();
      packer.join();
      ASSERT_TRUE(opened) << "the packer never opened A.BIG";
      EXPECT_EQ(packed.code, 1) << packed.err;
      EXPECT_NE(packed.err.find(src + "/" + c.changed + ": changed while it was packed"), std::string::npos)
          << packed.err;
      EXPECT_EQ(Tree(out), std::vector<std::string>{});
    }
  }
}

// The same tree left alone packs, through the same gate.
TEST(PackSource, UnchangedTreePacksThroughTheGate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for fanotify";
  ScratchDir box;
  WriteBytes(box / "src/A.BIG", std::string(1 << 20, 'a'));
  WriteBytes(box / "src/B.SMALL", "small");
  OpenGate gate(box / "src/A.BIG");
  if (gate.fan < 0) GTEST_SKIP() << "no fanotify permission events here";
  RunResult packed;
  std::thread packer([&] {
    packed = RunTool({BinPath("tessaly-pack"), "disk", box / "src", "-o", box / "D.EXE", "--level", "1"});
  });
  bool opened = gate.Wait();
  gate.Release();
  packer.join();
  EXPECT_TRUE(opened);
  ASSERT_EQ(packed.code, 0) << packed.err;
  RunResult r = RunTool({box / "D.EXE", box / "dest"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadBytes(box / "dest/B.SMALL"), "small");
}

}  // namespace
