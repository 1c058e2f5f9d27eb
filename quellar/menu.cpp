// The main menu: the package, the diskettes it needs, and the action and
// exit entries. Every way out but the action entry asks the exit question.
#include "console/console.h"
#include "datafile/datafile.h"
#include "quellar/quellar.h"

namespace {

// A blank, a right-pointing triangle, 25 characters, a left-pointing
// triangle and a blank.
const char* const kExtractLabels[2] = {" \x10 Extract to hard disk    \x11 ",
                                       " \x10           eXit          \x11 "};
const char* const kMasterLabels[2] = {" \x10 Create master diskettes \x11 ",
                                      " \x10           eXit          \x11 "};

}  // namespace

int MainMenu() {
  DrawTitleBar();

  PushColors(kTitleLook);
  MessageBox(kTitleFrame, 4, "", "     Master diskette(s) creation or hard disk copy     ");
  PopColors();

  PushColors(kPanelLook);
  ShowPackageInfo(8);
  PopColors();

  FooterTexts[0] = "\x18\x19: change selection";
  FooterTexts[1] = "ENTER: validate";
  FooterTexts[2] = "F3: exit";
  DrawFooter(3);

  PushColors(kPanelLook);
  MessageBox(
      kTitleFrame, 14, "",
      "You will need %d disk(s) of 1.44 Mb to create your \nmaster diskettes after extracting the files to "
      "your hard disk.\n\n\n\n",
      int(dataHeader.diskCount));
  int selected = 0;
  for (;;) {
    const char* const* labels =
        (dataHeader.optionFlags & kOptionExtractLabel) != 0 ? kExtractLabels : kMasterLabels;
    if (VerticalMenu(18, &selected, labels, 2) == 1 && selected == 0) break;
    ConfirmExit();
  }
  PopColors();
  return 1;
}
