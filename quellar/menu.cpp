// The main menu: the package, the diskettes it needs, and the action and
// exit entries. Every way out but the action entry asks the exit question.
#include "console/console.h"
#include "datafile/datafile.h"
#include "platform/keyboard.h"
#include "quellar/quellar.h"

namespace {

// A blank, a right-pointing triangle, 25 characters, a left-pointing
// triangle and a blank.
const char* const kExtractLabels[2] = {" \x10 Extract to hard disk    \x11 ",
                                       " \x10           eXit          \x11 "};
const char* const kMasterLabels[2] = {" \x10 Create master diskettes \x11 ",
                                      " \x10           eXit          \x11 "};

// The entry highlighted, kept for the whole call; chosen once Enter was
// pressed on the action entry.
struct Menu {
  int selected = 0;
  bool chosen = false;
};

// Enter on the exit entry asks the exit question too.
void Validate(Menu* menu) {
  if (menu->selected == 0) {
    menu->chosen = true;
  } else {
    ConfirmExit();
  }
}

// The list moves the highlight itself (the cursor keys, the hot letters)
// and answers Enter or a way out.
constexpr ScreenKey<Menu> kMenuKeys[] = {
    {0, "\x18\x19: change selection", nullptr},
    {kScanEnter, "ENTER: validate", Validate},
    {kScanF3, "F3: exit", AskToExit<Menu>},
};

}  // namespace

int MainMenu() {
  DrawTitleBar();

  PushColors(kTitleLook);
  MessageBox(kTitleFrame, 4, "", "     Master diskette(s) creation or hard disk copy     ");
  PopColors();

  PushColors(kPanelLook);
  ShowPackageInfo(8);
  PopColors();

  DrawKeyFooter(kMenuKeys, 3);

  PushColors(kPanelLook);
  MessageBox(
      kTitleFrame, 14, "",
      "You will need %d disk(s) of 1.44 Mb to create your \nmaster diskettes after extracting the files to "
      "your hard disk.\n\n\n\n",
      int(dataHeader.diskCount));
  Menu menu;
  while (!menu.chosen) {
    const char* const* labels =
        (dataHeader.optionFlags & kOptionExtractLabel) != 0 ? kExtractLabels : kMasterLabels;
    // Esc and Ctrl-Break leave the list as F3 does.
    bool confirmed = VerticalMenu(18, &menu.selected, labels, 2) == 1;
    ActOnKey(kMenuKeys, confirmed ? uint8_t(kScanEnter) : uint8_t(kScanF3), &menu);
  }
  PopColors();
  return 1;
}
