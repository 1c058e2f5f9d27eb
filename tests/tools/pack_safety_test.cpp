// The packer where another local user can act, run as root with the other
// user played through setpriv: a source tree they can write, changed while
// it is packed; a place to extract into that they can change.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>

#include <thread>

#include "tests/support/support.h"
#include "tests/tools/pack_box.h"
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
// of opening names below the source. One thread: one reader opens the
// files in turn, so the change comes before the later file's open (with
// more, a file read ahead before it changed is packed as it was read).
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
        packed = RunTool(
            {BinPath("tessaly-pack"), "disk", src, "-o", out + "/D.EXE", "--level", "1", "--threads", "1"},
            road);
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

// A package of two disks and, beside it, a sticky directory anyone may
// write (as /tmp is), in which the other user makes what a case needs.
struct ExtractPlace {
  PackBox b;
  std::string shared = b.box / "shared";
  std::string mine = b.box / "mine";
  bool packed = false;
  ExtractPlace() {
    chmod(b.box.path.c_str(), 0755);
    mkdir(shared.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    mkdir(mine.c_str(), 0755);
    RunResult r = b.Pack({"--disk", b.box / "d1,subdir=DISK1", "--disk", b.box / "d2,subdir=DISK2"});
    EXPECT_EQ(r.code, 0) << r.err;
    packed = r.code == 0;
  }
};

struct PlaceCase {
  const char* name;
  const char* dir;      // DIR, below the box
  const char* refused;  // the name the refusal gives (below the box), or null: extracted
  // Run in the box before: commands of the other user ("other") or root's.
  std::vector<std::pair<bool, std::vector<std::string>>> (*prepare)(const std::string& box);
  const char* sudoUid = nullptr;  // SUDO_UID for the packer: a sudo run
};

using Steps = std::vector<std::pair<bool, std::vector<std::string>>>;
constexpr bool kTheirs = true, kRoots = false;

// Runs each step as the other user or as root; false (after a failure)
// when one fails.
bool RunSteps(const Steps& steps) {
  for (const auto& [theirs, command] : steps) {
    RunResult r = theirs ? AsOther(command) : RunTool(command);
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.code != 0) return false;
  }
  return true;
}

const PlaceCase kPlaces[] = {
    {"theirDirectory", "shared/theirs", "shared/theirs",
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", box + "/shared/theirs"}}};
     }},
    {"belowTheirDirectory", "shared/theirs/new", "shared/theirs",
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", box + "/shared/theirs"}}};
     }},
    {"theirLinkToMine", "shared/link", "shared/link",
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/ln", "-s", box + "/mine", box + "/shared/link"}}};
     }},
    {"myLinkToTheirDirectory", "shared/mylink", "shared/theirs",
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", box + "/shared/theirs"}},
                    {kRoots, {"/bin/ln", "-s", "theirs", box + "/shared/mylink"}}};
     }},
    {"theStickyDirectoryItself", "shared", "shared", [](const std::string&) { return Steps{}; }},
    {"groupWritable", "mine/group", "mine/group",
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}},
                    {kRoots, {"/bin/chgrp", "4501", box + "/mine/group"}}};
     }},
    // A group of its owner alone counts as the owner's; one of two members,
    // of none, or that nobody names does not.
    {"ourPrivateGroup", "mine/group", nullptr,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}}};
     }},
    {"groupNamingUsAlone", "mine/group/new", nullptr,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}},
                    {kRoots, {"/bin/chgrp", "4500", box + "/mine/group"}}};
     }},
    {"groupWithoutMembers", "mine/group", "mine/group",
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}},
                    {kRoots, {"/bin/chgrp", "4502", box + "/mine/group"}}};
     }},
    {"groupNobodyNames", "mine/group", "mine/group",
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}},
                    {kRoots, {"/bin/chgrp", "4600", box + "/mine/group"}}};
     }},
    {"privateGroupAndOthersWrite", "mine/group", "mine/group",
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0777", box + "/mine/group"}}};
     }},
    // Under sudo the invoking user's own count as ours (their private
    // group too); a third user's stay theirs.
    {"sudoUsersDirectory", "shared/theirs/new", nullptr,
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", "-m", "0775", box + "/shared/theirs"}}};
     },
     kOther},
    {"sudoThirdUsersDirectory", "mine/third", "mine/third",
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", box + "/mine/third"}},
                    {kRoots, {"/bin/chown", "4343", box + "/mine/third"}}};
     },
     kOther},
    {"theirDiskDirectory", "mine", "mine/disk2",
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", box + "/mine/disk2"}},
                    {kRoots, {"/bin/chown", kOther, box + "/mine/disk2"}}};
     }},
    {"newBelowTheStickyDirectory", "shared/new/deeper", nullptr, [](const std::string&) { return Steps{}; }},
    {"myLinkToMine", "shared/mylink", nullptr,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/ln", "-s", box + "/mine", box + "/shared/mylink"}}};
     }},
};

// extract into a place another user can change is refused, naming what
// they can change, before anything is written; elsewhere the directories
// it makes are the owner's alone, with any umask.
TEST(PackExtractPlace, AnotherUsersPlaceIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  if (!TestAccounts::kRead) GTEST_SKIP() << "the accounts are read through a test seam";
  TestAccounts accounts;
  for (const PlaceCase& c : kPlaces) {
    SCOPED_TRACE(c.name);
    ExtractPlace x;
    ASSERT_TRUE(x.packed);
    ASSERT_TRUE(RunSteps(c.prepare(x.b.box.path)));
    std::vector<std::string> before = Tree(x.b.box.path);
    bool dirThere = PathExists(x.b.box / c.dir);
    mode_t mask = umask(0);  // inherited by the packer
    std::vector<std::string> env = accounts.Env();
    if (c.sudoUid != nullptr) env.push_back(std::string("SUDO_UID=") + c.sudoUid);
    RunResult r = RunTool({BinPath("tessaly-pack"), "extract", x.b.out, x.b.box / c.dir}, env);
    umask(mask);
    if (c.refused) {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find(x.b.box / c.refused + ": can be changed by another user"), std::string::npos)
          << r.err;
      EXPECT_EQ(Tree(x.b.box.path), before);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    std::string dir = x.b.box / c.dir;
    EXPECT_EQ(ReadBytes(dir + "/DISK1/README.TXT"), "read me");
    for (const std::string& made : {dir, dir + "/DISK1", dir + "/DISK2", dir + "/DISK2/DATA"}) {
      if (made == dir && dirThere) continue;  // not made now
      struct stat st;
      ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 022, 0u) << made << ": mode " << std::oct << (st.st_mode & 07777);
    }
  }
}

}  // namespace

namespace {

struct SfxPlaceCase {
  const char* name;
  const char* dest;  // DEST, below the box
  // The name the refusal gives (below the box, or in DEST with inDest),
  // or null: unpacked.
  const char* refused;
  bool inDest;
  Steps (*prepare)(const std::string& box);
  const char* sudoUid = nullptr;  // SUDO_UID for the disk archive: a sudo run
};

const SfxPlaceCase kSfxPlaces[] = {
    {"theirDirectory", "shared/theirs", "shared/theirs", false,
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", box + "/shared/theirs"}}};
     }},
    {"belowTheirDirectory", "shared/theirs/new", "shared/theirs", false,
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", box + "/shared/theirs"}}};
     }},
    {"theirLinkToMine", "shared/link", "shared/link", false,
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/ln", "-s", box + "/mine", box + "/shared/link"}}};
     }},
    {"theStickyDirectoryItself", "shared", "shared", false, [](const std::string&) { return Steps{}; }},
    {"groupWritable", "mine/group", "mine/group", false,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}},
                    {kRoots, {"/bin/chgrp", "4501", box + "/mine/group"}}};
     }},
    // A directory of theirs in DEST that the disk fills: refused when it is
    // reached, and what was written before it taken back.
    {"theirDirectoryInDest", "mine/dest", "SUB", true,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-p", box + "/mine/dest/SUB"}},
                    {kRoots, {"/bin/chown", kOther, box + "/mine/dest/SUB"}}};
     }},
    {"sharedGroupDirectoryInDest", "mine/dest", "SUB", true,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-p", "-m", "0775", box + "/mine/dest/SUB"}},
                    {kRoots, {"/bin/chgrp", "4501", box + "/mine/dest/SUB"}}};
     }},
    {"newBelowTheStickyDirectory", "shared/new/deeper", nullptr, false,
     [](const std::string&) { return Steps{}; }},
    {"ourPrivateGroup", "mine/group", nullptr, false,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group"}},
                    {kRoots, {"/bin/mkdir", "-m", "0775", box + "/mine/group/SUB"}}};
     }},
    {"sudoUsersDirectory", "shared/theirs/new", nullptr, false,
     [](const std::string& box) {
       return Steps{{kTheirs, {"/bin/mkdir", "-m", "0775", box + "/shared/theirs"}}};
     },
     kOther},
    {"sudoThirdUsersDirectory", "mine/third", "mine/third", false,
     [](const std::string& box) {
       return Steps{{kRoots, {"/bin/mkdir", box + "/mine/third"}},
                    {kRoots, {"/bin/chown", "4343", box + "/mine/third"}}};
     },
     kOther},
};

// A disk archive run on its own into a DEST that another user can change
// is refused by name with the code of a usage fault, and writes nothing;
// so is one whose directories in DEST that the disk fills they can change.
TEST(SfxPlace, AnotherUsersPlaceIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  if (!TestAccounts::kRead) GTEST_SKIP() << "the accounts are read through a test seam";
  TestAccounts accounts;
  for (const SfxPlaceCase& c : kSfxPlaces) {
    SCOPED_TRACE(c.name);
    ScratchDir box;
    chmod(box.path.c_str(), 0755);
    std::string shared = box / "shared";
    mkdir(shared.c_str(), 0755);
    chmod(shared.c_str(), 01777);
    mkdir((box / "mine").c_str(), 0755);
    ScratchDir src;
    // A.TXT comes before SUB in the archive.
    WriteBytes(src / "tree/A.TXT", "a");
    WriteBytes(src / "tree/SUB/F.TXT", "f");
    RunResult packed =
        RunTool({BinPath("tessaly-pack"), "disk", src / "tree", "-o", src / "D.EXE", "--level", "1"});
    ASSERT_EQ(packed.code, 0) << packed.err;
    ASSERT_TRUE(RunSteps(c.prepare(box.path)));
    std::vector<std::string> before = Tree(box.path);
    std::vector<std::string> env = accounts.Env();
    if (c.sudoUid != nullptr) env.push_back(std::string("SUDO_UID=") + c.sudoUid);
    RunResult r = RunTool({src / "D.EXE", "-d", "-o", box / c.dest}, env);
    if (c.refused) {
      EXPECT_EQ(r.code, 2) << r.err;
      std::string named = c.inDest ? std::string(c.refused) : box / c.refused;
      EXPECT_NE(r.err.find(named + ": can be changed by another user"), std::string::npos) << r.err;
      EXPECT_EQ(Tree(box.path), before);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadBytes(box / c.dest + "/SUB/F.TXT"), "f");
  }
}

}  // namespace
