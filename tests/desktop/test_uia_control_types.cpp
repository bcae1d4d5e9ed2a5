// The control type names the UI Automation backend writes into the tree walk and the diagnostic:
// UI Automation's own ids, named as its client library names them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/automation.hpp"
#include "desktop/uia_automation.hpp"

namespace corvath::desktop {
namespace {

struct Row {
  int id;
  std::string name;
};

TEST(UiaControlTypes, NamesEveryIdUiAutomationDefines) {
  const std::vector<Row> rows = {
      {50000, "ButtonControl"},      {50002, "CheckBoxControl"},  {50004, "EditControl"},
      {50020, "TextControl"},        {50025, "CustomControl"},    {50026, "GroupControl"},
      {50032, "WindowControl"},      {50033, "PaneControl"},      {50037, "TitleBarControl"},
      {50040, "AppBarControl"},      {50001, "CalendarControl"},  {50031, "SplitButtonControl"},
  };
  for (const Row& row : rows) EXPECT_EQ(uia_control_type_name(row.id), row.name) << row.id;
  // The ids the desktop automation searches for are named after the same table.
  EXPECT_EQ(uia_control_type_name(static_cast<int>(ControlType::Button)), "ButtonControl");
  EXPECT_EQ(uia_control_type_name(static_cast<int>(ControlType::CheckBox)), "CheckBoxControl");
  EXPECT_EQ(uia_control_type_name(static_cast<int>(ControlType::Window)), "WindowControl");
}

TEST(UiaControlTypes, UnknownIdsHaveNoName) {
  for (int id : {0, 1, 49999, 50041, 60000, -50000}) EXPECT_EQ(uia_control_type_name(id), "") << id;
}

}  // namespace
}  // namespace corvath::desktop
