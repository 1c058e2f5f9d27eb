// The destination checks, in their order, with their messages.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"
#include "tests/support/headless.h"

namespace flow {
namespace {

struct CheckCase {
  const char* name;
  std::vector<std::string> dirs;   // made on C: first
  std::vector<std::string> files;  // then these files
  const char* destination;
  Keys answers;
  std::vector<std::string> shown;  // one message per box, in order
  int result;
  const char* created;      // a directory that must exist afterwards, or ""
  const char* absent = "";  // nothing of this name may be there afterwards, or ""
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase; failures then print the row's name.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Rows put "The drive X: " in front through a std::string, because two plain C strings cannot be
// added.
const char* const kNotResponding = "does not respond.\nChoose a valid destination path.";

// The checks on a destination made from the text, as the field gives it.
int CheckText(const char* text) {
  Destination destination;
  DestinationFromField(text, false, &destination);
  // The result is kept in a local so that the destination can be released before returning.
  int result = CheckDestination(&destination);
  DestinationRelease(&destination);
  return result;
}

// FlowTest already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class CheckDestinationTest : public FlowTest, public ::testing::WithParamInterface<CheckCase> {};

// Runs the checks with the answers given: the result, and one box per
// message in order, each line of the message in its box.
void ExpectChecked(const char* destination, const Keys& answers, int result,
                   const std::vector<std::string>& shown) {
  // No disks: these checks need the package header but no disk records.
  LoadPackage({});
  StartScript(answers);
  // Neither of the results the rows expect (0 or 1), so a run cut short by ScriptEnd fails the
  // comparison too.
  int got = -1;
  // A box that waits after the last key throws out of CheckDestination. Catching it here lets the
  // comparisons below still report which boxes were seen.
  try {
    got = CheckText(destination);
  } catch (const ScriptEnd&) {
    ADD_FAILURE() << "more boxes than answers";
  }
  EXPECT_EQ(got, result);
  EXPECT_EQ(ScriptLeft(), 0u);
  // Moving a button's highlight changes no text: one entry per box.
  std::vector<std::string> boxes = CollapsedWaits();
  // The loop indexes boxes by i, so the sizes must agree first. A failed ASSERT leaves only this
  // function; the calling test goes on.
  ASSERT_EQ(boxes.size(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Cuts the message at its newlines. For "ab\ncd" the first pass has from 0 and cut 2 and takes
    // "ab"; the second has from 3 and cut npos, and substr takes the rest, "cd". The step then
    // wraps from round, but the condition ends the loop before it is used.
    for (std::size_t from = 0, cut = 0; cut != std::string::npos; from = cut + 1) {
      cut = shown[i].find('\n', from);
      // The pieces are looked for singly because on the screen a line of the message is followed
      // by the rest of its row, not by the next line.
      EXPECT_NE(boxes[i].find(shown[i].substr(from, cut - from)), std::string::npos)
          << "box " << i << " should show: " << shown[i].substr(from, cut - from) << "\n"
          << boxes[i];
    }
  }
}

TEST_P(CheckDestinationTest, ChecksInOrder) {
  const CheckCase& c = GetParam();
  for (const std::string& dir : c.dirs) ASSERT_EQ(mkdir(drive.Host(dir).c_str(), 0755), 0) << dir;
  for (const std::string& file : c.files) drive.WriteFile(file, "x");
  ExpectChecked(c.destination, c.answers, c.result, c.shown);
  if (*c.created != '\0') {
    struct stat st;
    EXPECT_TRUE(stat(drive.Host(c.created).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.created;
  }
  if (*c.absent != '\0') {
    EXPECT_FALSE(drive.Exists(c.absent)) << c.absent;
  }
  EXPECT_EQ(ColorStackDepth(), 0);
}

// Enter takes the button highlighted when the box opens, which is the accepting one in the
// questions here; it also closes a box that only informs.
const Keys kYes = {kEnter};
// Two keys for one box: the letter moves the highlight, Enter confirms. Both waits show the same
// text, so CollapsedWaits counts them as one box.
const Keys kNo = Text("n") + Keys{kEnter};

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDestinationTest,
    ::testing::Values(
        CheckCase{"Empty", {}, {}, "", kYes, {"No destination path specified."}, 0, ""},
        CheckCase{"DriveA",
                  {},
                  {},
                  "a:\\soft",
                  kYes,
                  {"Invalid disk drive. Please choose a hard disk drive."},
                  0,
                  ""},
        CheckCase{"DriveB",
                  {},
                  {},
                  "B:\\SOFT",
                  kYes,
                  {"Invalid disk drive. Please choose a hard disk drive."},
                  0,
                  ""},
        CheckCase{"UnmappedDrive",
                  {},
                  {},
                  "q:\\soft",
                  kYes,
                  {std::string("The drive Q: ") + kNotResponding},
                  0,
                  ""},
        CheckCase{"NoLetterBackslash",
                  {},
                  {},
                  "\\SOFT",
                  kYes,
                  {std::string("The drive \\: ") + kNotResponding},
                  0,
                  ""},
        CheckCase{"NoLetterDigit",
                  {},
                  {},
                  "1:\\SOFT",
                  kYes,
                  {std::string("The drive 1: ") + kNotResponding},
                  0,
                  ""},
        // Five levels: no depth question, straight to creating it.
        CheckCase{"FiveLevels",
                  {},
                  {},
                  "c:\\a\\b\\c\\d\\e",
                  kYes,
                  {"The directory C:\\A\\B\\C\\D\\E\ndoes not exist. Would you like to create it?"},
                  1,
                  "A/B/C/D/E"},
        CheckCase{"SixLevelsDeclined",
                  {},
                  {},
                  "C:\\A\\B\\C\\D\\E\\F",
                  kNo,
                  {"The path C:\\A\\B\\C\\D\\E\\F\nmay be too deep for MS-DOS."},
                  0,
                  ""},
        CheckCase{"SixLevelsAccepted",
                  {},
                  {},
                  "C:\\A\\B\\C\\D\\E\\F",
                  kYes + kYes,
                  {"The path C:\\A\\B\\C\\D\\E\\F\nCreate the directory anyway?",
                   "The directory C:\\A\\B\\C\\D\\E\\F"},
                  1,
                  "A/B/C/D/E/F"},
        CheckCase{"ExistingEmptyDirectory", {"EMPTY"}, {}, "c:\\empty", {}, {}, 1, "EMPTY"},
        CheckCase{"ExistingPlainFile", {}, {"PLAIN.TXT"}, "C:\\PLAIN.TXT", {}, {}, 1, ""},
        CheckCase{"NotEmptyAccepted",
                  {"FULL"},
                  {"FULL/A.TXT"},
                  "C:\\full",
                  kYes,
                  {"Directory C:\\FULL is not empty.\nWrite to this directory anyway?"},
                  1,
                  "FULL"},
        CheckCase{"NotEmptyDeclined",
                  {"FULL"},
                  {"FULL/A.TXT"},
                  "C:\\FULL",
                  kNo,
                  {"WARNING: files with the same names will be overwritten."},
                  0,
                  ""},
        CheckCase{"OnlyASubdirectoryIsNotEmpty",
                  {"FULL", "FULL/SUB"},
                  {},
                  "C:\\FULL",
                  kNo,
                  {"Directory C:\\FULL is not empty."},
                  0,
                  ""},
        CheckCase{"CreateDeclined",
                  {},
                  {},
                  "C:\\NEW",
                  Keys{kEsc},
                  {"The directory C:\\NEW\ndoes not exist. Would you like to create it?"},
                  0,
                  ""},
        CheckCase{"CreatedWithItsParents",
                  {},
                  {},
                  "C:\\NEW\\DEEPER",
                  kYes,
                  {"The directory C:\\NEW\\DEEPER"},
                  1,
                  "NEW/DEEPER"},
        CheckCase{"CannotBeCreated",
                  {},
                  {"PLAIN.TXT"},
                  "C:\\PLAIN.TXT\\SUB",
                  kYes + kYes,
                  {"The directory C:\\PLAIN.TXT\\SUB", "The path C:\\PLAIN.TXT\\SUB\ncannot be created."},
                  0,
                  ""},
        // A trailing backslash is one level made in one step: its parent
        // must be there, and nothing of the path is made when it is not.
        CheckCase{"TrailingBackslashWithoutItsParent",
                  {},
                  {},
                  "c:\\new\\sub\\",
                  kYes + kYes,
                  {"The directory C:\\NEW\\SUB\\\ndoes not exist. Would you like to create it?",
                   "The path C:\\NEW\\SUB\\\ncannot be created."},
                  0,
                  "",
                  "NEW"},
        CheckCase{"TrailingBackslashUnderItsParent",
                  {"NEW"},
                  {},
                  "c:\\new\\sub\\",
                  kYes,
                  {"The directory C:\\NEW\\SUB\\\ndoes not exist."},
                  1,
                  "NEW/SUB"},
        // Six levels with a trailing backslash count as one: no depth
        // question, and the one step fails.
        CheckCase{"SixLevelsWithATrailingBackslash",
                  {},
                  {},
                  "c:\\a\\b\\c\\d\\e\\f\\",
                  kYes + kYes,
                  {"The directory C:\\A\\B\\C\\D\\E\\F\\\ndoes not exist.",
                   "The path C:\\A\\B\\C\\D\\E\\F\\\ncannot be created."},
                  0,
                  "",
                  "A"},
        // A letter of the screen's code page (the package's default may
        // hold one) is made as the host spells what the screen shows.
        CheckCase{"CodePageLetterMadeInUtf8",
                  {},
                  {},
                  "c:\\caf\x82",
                  kYes,
                  {"The directory C:\\CAF\x82\ndoes not exist."},
                  1,
                  "CAF\xC3\xA9",
                  "CAF\x82"},
        // A percent sign in the typed path is shown as it is.
        CheckCase{
            "PercentSign", {}, {}, "C:\\100%S", kNo, {"The directory C:\\100%S\ndoes not exist."}, 0, ""}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(FlowTest, NotEmptyWarningIsLightGreyOnRed) {
  ASSERT_EQ(mkdir(drive.Host("FULL").c_str(), 0755), 0);
  drive.WriteFile("FULL/A.TXT", "x");
  LoadPackage({});
  ColorStack(1, 4, 7);  // as in the hard disk copy
  uint8_t warning = 0, question = 0;
  // Runs at the wait, before Enter is queued, while the box is still on the screen. If the text is
  // not found, warning stays 0 and the comparison below fails.
  StartScript(Keys{kEnter}, [&warning] {
    int row = 0, col = 0;
    if (Find("is not empty.", &row, &col)) warning = ScrAttrAt(row, col);
    return std::string();
  });
  EXPECT_EQ(CheckText("C:\\FULL"), 1);
  // The background is in the high four bits and the text colour in the low four: 4 (red) and 7
  // (light grey) give 0x47.
  EXPECT_EQ(warning, 0x47);
  // Other questions take the colours in force.
  StartScript(Keys{kEnter}, [&question] {
    int row = 0, col = 0;
    if (Find("does not exist.", &row, &col)) question = ScrAttrAt(row, col);
    return std::string();
  });
  EXPECT_EQ(CheckText("C:\\OTHER"), 1);
  // The pushed pair 4 and 7 as text and background gives 0x74, the reverse of the warning.
  EXPECT_EQ(question, 0x74);
  // Takes back the push made above, so the depth returns to 0.
  ColorStack(0, 0, 0);
  EXPECT_EQ(ColorStackDepth(), 0);
}

// Counterpart of UnmappedDrive: once D is mapped, the only box is the creation question. The
// second drive's files lie in DRIVE_D below the first drive's root.
TEST_F(FlowTest, SecondMappedDriveIsAccepted) {
  drive.AddDrive('D');
  LoadPackage({});
  StartScript(Keys{kEnter});
  EXPECT_EQ(CheckText("d:\\soft"), 1);
  EXPECT_TRUE(drive.Exists("DRIVE_D/SOFT"));
}

// --- Destinations that another local user can change ---------------------------

constexpr uid_t kOther = 4242;  // a local user who is not us

struct OwnerCase {
  const char* name;
  // Shell commands run first in the drive's root ($O is the other user's
  // uid), as root.
  const char* setup;
  const char* destination;
  Keys answers;
  std::vector<std::string> shown;
  int result;
  const char* absent;             // a path on the drive that must not exist afterwards, or ""
  const char* sudoUid = nullptr;  // SUDO_UID while it is checked: a sudo run
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

const char* const kChangeable =
    "can be changed by another user.\nChoose a directory of your own, or set TESSALY_DRIVES.";

class ChangeableDestination : public FlowTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(ChangeableDestination, IsRefusedAsTheLastCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const OwnerCase& c = GetParam();
  std::string script =
      std::string("cd '") + drive.root + "' && O=" + std::to_string(kOther) + " && " + c.setup;
  ASSERT_EQ(std::system(script.c_str()), 0) << script;
  TestAccounts accounts;
  if (c.sudoUid != nullptr) setenv("SUDO_UID", c.sudoUid, 1);
  ExpectChecked(c.destination, c.answers, c.result, c.shown);
  unsetenv("SUDO_UID");
  // Refused as the other checks refuse a destination: no error box.
  if (c.result == 0) {
    EXPECT_EQ(CollapsedWaits().back().find("ERROR"), std::string::npos);
  }
  chmod(drive.root.c_str(), 0700);
  if (*c.absent != '\0') {
    EXPECT_FALSE(drive.Exists(c.absent));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeableDestination,
    ::testing::Values(
        // Theirs, made first in a root that anyone may add to: the path in
        // capitals, as every check shows it.
        OwnerCase{"TheirEmptyDirectory",
                  "chmod 1777 . && mkdir THEIRS && chown $O THEIRS",
                  "c:\\theirs",
                  kYes,
                  {std::string("The directory C:\\THEIRS\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"TheirLinkToOurDirectory",
                  "chmod 1777 . && mkdir MINE && ln -s \"$PWD/MINE\" LINK && chown -h $O LINK",
                  "C:\\LINK",
                  kYes,
                  {std::string("The directory C:\\LINK\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"OurLinkIntoAPlaceAnyoneMayRenameIn",
                  "mkdir -m 777 OPEN OPEN/IN && chmod 777 OPEN && ln -s "
                  "\"$PWD/OPEN/IN\" LINK",
                  "C:\\LINK",
                  kYes,
                  {std::string("The directory C:\\LINK\n") + kChangeable},
                  0,
                  ""},
        // Asked first, refused before anything is created.
        OwnerCase{"BelowADirectoryAnyoneMayRenameIn",
                  "mkdir OPEN && chmod 777 OPEN",
                  "C:\\OPEN\\NEW",
                  kYes + kYes,
                  {"The directory C:\\OPEN\\NEW\ndoes not exist.",
                   std::string("The directory C:\\OPEN\\NEW\n") + kChangeable},
                  0,
                  "OPEN/NEW"},
        // Writable by a group of more than its owner.
        OwnerCase{"GroupWritable",
                  "mkdir SHARED && chmod 775 SHARED && chgrp 4501 SHARED",
                  "C:\\SHARED",
                  kYes,
                  {std::string("The directory C:\\SHARED\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"StickyDirectoryItself",
                  "mkdir STICKY && chmod 1777 STICKY",
                  "C:\\STICKY",
                  kYes,
                  {std::string("The directory C:\\STICKY\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"TheirStickyDirectory",
                  "mkdir STICKY && chmod 1777 STICKY && chown $O STICKY",
                  "C:\\STICKY\\NEW",
                  kYes + kYes,
                  {"does not exist.", kChangeable},
                  0,
                  "STICKY/NEW"},
        OwnerCase{"TheirsBelowOurs",
                  "mkdir -p MINE/THEIRS && chown $O MINE/THEIRS",
                  "C:\\MINE\\THEIRS\\SUB",
                  kYes + kYes,
                  {"does not exist.", kChangeable},
                  0,
                  "MINE/THEIRS/SUB"},
        // A sticky directory keeps others off what lies below: made now, ours.
        OwnerCase{"NewBelowAStickyDirectory",
                  "mkdir STICKY && chmod 1777 STICKY",
                  "C:\\STICKY\\NEW",
                  kYes,
                  {"The directory C:\\STICKY\\NEW\ndoes not exist."},
                  1,
                  ""},
        OwnerCase{"OursBelowAStickyDirectory",
                  "mkdir STICKY && chmod 1777 STICKY && mkdir STICKY/MINE",
                  "C:\\STICKY\\MINE",
                  {},
                  {},
                  1,
                  ""},
        OwnerCase{
            "OurLinkToOurDirectory", "mkdir MINE && ln -s \"$PWD/MINE\" LINK", "C:\\LINK", {}, {}, 1, ""},
        // A group of its owner alone: as the owner's primary group and no
        // other account's, or as the one name in its entry.
        OwnerCase{"OurPrivateGroup", "mkdir -m 775 SHARED", "C:\\SHARED", {}, {}, 1, ""},
        OwnerCase{
            "GroupNamingUsAlone", "mkdir -m 775 SHARED && chgrp 4500 SHARED", "C:\\SHARED", {}, {}, 1, ""},
        OwnerCase{"PrivateGroupAndOthersWrite",
                  "mkdir -m 777 SHARED",
                  "C:\\SHARED",
                  kYes,
                  {std::string("The directory C:\\SHARED\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"GroupWithoutMembers",
                  "mkdir -m 775 SHARED && chgrp 4502 SHARED",
                  "C:\\SHARED",
                  kYes,
                  {std::string("The directory C:\\SHARED\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"GroupNobodyNames",
                  "mkdir -m 775 SHARED && chgrp 4600 SHARED",
                  "C:\\SHARED",
                  kYes,
                  {std::string("The directory C:\\SHARED\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"TheirPrivateGroupOnOurs",
                  "mkdir -m 775 SHARED && chgrp 4242 SHARED",
                  "C:\\SHARED",
                  kYes,
                  {std::string("The directory C:\\SHARED\n") + kChangeable},
                  0,
                  ""},
        // Under sudo the invoking user's own count as ours, their private
        // group too; a third user's stay theirs.
        OwnerCase{"SudoUsersDirectory",
                  "mkdir -m 775 MINE && chown $O:$O MINE && mkdir MINE/NEW",
                  "C:\\MINE\\NEW",
                  {},
                  {},
                  1,
                  "",
                  "4242"},
        OwnerCase{"SudoUsersDirectoryNotUnderSudo",
                  "mkdir MINE && chown $O MINE",
                  "C:\\MINE",
                  kYes,
                  {std::string("The directory C:\\MINE\n") + kChangeable},
                  0,
                  ""},
        OwnerCase{"SudoThirdUsersDirectory",
                  "mkdir THIRD && chown 4343 THIRD",
                  "C:\\THIRD\\NEW",
                  kYes + kYes,
                  {"does not exist.", kChangeable},
                  0,
                  "THIRD/NEW",
                  "4242"}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flow
