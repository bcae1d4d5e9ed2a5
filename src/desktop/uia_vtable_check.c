/*
 * Windows cross-build only: the generated UI Automation headers (wine's IDL and ours) must put
 * every method the client calls in the vtable slot of Microsoft's published interface layout,
 * or the program would call the wrong method on Windows without any sign here. Slots count from
 * 0 with IUnknown's three methods first.
 */
#include <stddef.h>

#include "uia_patterns.h"

#define SLOT(iface, method, n) \
  _Static_assert(offsetof(iface##Vtbl, method) == (n) * sizeof(void*), #iface "::" #method " is not in slot " #n)

SLOT(IUIAutomation, GetRootElement, 5);
SLOT(IUIAutomation, ElementFromHandle, 6);
SLOT(IUIAutomation, get_ControlViewWalker, 14);
SLOT(IUIAutomation2, get_ConnectionTimeout, 60);
SLOT(IUIAutomation2, put_ConnectionTimeout, 61);
SLOT(IUIAutomation2, get_TransactionTimeout, 62);
SLOT(IUIAutomation2, put_TransactionTimeout, 63);

SLOT(IUIAutomationTreeWalker, GetParentElement, 3);
SLOT(IUIAutomationTreeWalker, GetFirstChildElement, 4);
SLOT(IUIAutomationTreeWalker, GetNextSiblingElement, 6);

SLOT(IUIAutomationElement, GetCurrentPatternAs, 14);
SLOT(IUIAutomationElement, get_CurrentControlType, 21);
SLOT(IUIAutomationElement, get_CurrentName, 23);
SLOT(IUIAutomationElement, get_CurrentAutomationId, 29);
SLOT(IUIAutomationElement, get_CurrentNativeWindowHandle, 36);
SLOT(IUIAutomationElement, get_CurrentBoundingRectangle, 43);
SLOT(IUIAutomationElement, GetClickablePoint, 84);

SLOT(IUIAutomationInvokePattern, Invoke, 3);
SLOT(IUIAutomationTogglePattern, Toggle, 3);
SLOT(IUIAutomationTogglePattern, get_CurrentToggleState, 4);
SLOT(IUIAutomationSelectionItemPattern, get_CurrentIsSelected, 6);
