// The destination checks, in their order, with their messages.
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/screen.h"
#include "quellar/quellar.h"
#include "tests/quellar/flow_fixture.h"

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
  const char* created;  // a directory that must exist afterwards, or ""
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const char* const kNotResponding = "does not respond.\nChoose a valid destination path.";

class CheckDestinationTest : public FlowTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckDestinationTest, ChecksInOrder) {
  const CheckCase& c = GetParam();
  for (const std::string& dir : c.dirs) ASSERT_EQ(mkdir(drive.Host(dir).c_str(), 0755), 0) << dir;
  for (const std::string& file : c.files) drive.WriteFile(file, "x");
  LoadPackage({});
  StartScript(c.answers);
  int result = -1;
  try {
    result = CheckDestination(c.destination);
  } catch (const ScriptEnd&) {
    FAIL() << "more boxes than answers";
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(ScriptLeft(), 0u);
  // Moving a button's highlight changes no text: one entry per box.
  std::vector<std::string> boxes = CollapsedWaits();
  ASSERT_EQ(boxes.size(), c.shown.size());
  for (std::size_t i = 0; i < c.shown.size(); ++i) {
    std::string line = c.shown[i].substr(0, c.shown[i].find('\n'));
    EXPECT_NE(boxes[i].find(line), std::string::npos) << "box " << i << " should show: " << line << "\n"
                                                      << boxes[i];
    std::size_t rest = c.shown[i].find('\n');
    if (rest != std::string::npos) {
      EXPECT_NE(boxes[i].find(c.shown[i].substr(rest + 1)), std::string::npos) << boxes[i];
    }
  }
  if (*c.created != '\0') {
    struct stat st;
    EXPECT_TRUE(stat(drive.Host(c.created).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.created;
  }
  EXPECT_EQ(ColorStackDepth(), 0);
}

const Keys kYes = {kEnter};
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
  StartScript(Keys{kEnter}, [&warning] {
    int row = 0, col = 0;
    if (Find("is not empty.", &row, &col)) warning = ScrAttrAt(row, col);
    return std::string();
  });
  EXPECT_EQ(CheckDestination("C:\\FULL"), 1);
  EXPECT_EQ(warning, 0x47);
  // Other questions take the colours in force.
  StartScript(Keys{kEnter}, [&question] {
    int row = 0, col = 0;
    if (Find("does not exist.", &row, &col)) question = ScrAttrAt(row, col);
    return std::string();
  });
  EXPECT_EQ(CheckDestination("C:\\OTHER"), 1);
  EXPECT_EQ(question, 0x74);
  ColorStack(0, 0, 0);
  EXPECT_EQ(ColorStackDepth(), 0);
}

TEST_F(FlowTest, SecondMappedDriveIsAccepted) {
  drive.AddDrive('D');
  LoadPackage({});
  StartScript(Keys{kEnter});
  EXPECT_EQ(CheckDestination("d:\\soft"), 1);
  EXPECT_TRUE(drive.Exists("DRIVE_D/SOFT"));
}

}  // namespace
}  // namespace flow
