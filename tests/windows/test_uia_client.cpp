// The UI Automation client calls the desktop automation is built on, made one by one against
// wsjtx-win32's windows: the client and its time-out, the element of a window handle, the control
// view's children found by type and name, the automation id, the Invoke, Toggle and SelectionItem
// patterns, and a click at the centre of a control's bounding rectangle.
//
// On Windows every call must work. Under wine, whose client is partial, a call that wine leaves
// unimplemented (E_NOTIMPL), or a Win32 control it shows without its control type, skips its test
// with the call and what wine returned, so a run says exactly how much of the client this wine
// offers; any other failure, or a wrong answer, fails.

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "uia_patterns.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "win_support.hpp"

namespace corvath::wintest {
namespace {

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

std::string wine_name() {
  std::string version;
  return under_wine(&version) ? "wine " + version : std::string();
}

// A client call that must succeed; wine's E_NOTIMPL skips the test instead.
#define UIA_CALL(expr, call)                                                                        \
  do {                                                                                              \
    const HRESULT hr_ = (expr);                                                                     \
    if (hr_ == E_NOTIMPL && under_wine())                                                           \
      GTEST_SKIP() << wine_name() << " does not implement " << (call) << " (HRESULT 0x80004001)";  \
    ASSERT_EQ(hr_, S_OK) << (call) << " failed (HRESULT " << hex(hr_) << ")";                       \
  } while (0)

template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

std::string utf8(const BSTR s) {
  if (!s) return {};
  const int len = static_cast<int>(SysStringLen(s));
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

class UiaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(init)) << "CoInitializeEx failed (HRESULT " << hex(init) << ")";
    com_ = true;
    HRESULT hr = CoCreateInstance(CLSID_CUIAutomation8, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                                  client_.put_void());
    if (FAILED(hr)) {
      hr = CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                            client_.put_void());
    }
    if (FAILED(hr) && under_wine()) {
      // wine 8.0 registers neither class (REGDB_E_CLASSNOTREG).
      GTEST_SKIP() << wine_name() << " has no UI Automation client: CoCreateInstance(CUIAutomation) failed (HRESULT "
                   << hex(hr) << ")";
    }
    ASSERT_EQ(hr, S_OK) << "CoCreateInstance(CUIAutomation) failed (HRESULT " << hex(hr) << ")";
    engine_ = start_wsjtx_win32({"--popup"});
    ASSERT_NE(engine_.main_window, 0u);
    ASSERT_NE(engine_.ok_button, 0u);
    box_ = FindWindowExW(hwnd(engine_.main_window), nullptr, L"BUTTON", L"Enable Tx");
    ASSERT_NE(box_, nullptr);
  }

  void TearDown() override {
    client_.reset();
    engine_ = {};
    if (com_) CoUninitialize();
  }

  static HWND hwnd(std::uintptr_t h) { return reinterpret_cast<HWND>(h); }

  bool com_ = false;
  Ref<IUIAutomation> client_;
  EngineWindows engine_;
  HWND box_ = nullptr;
};

// The connection time-out bounds every lookup of the desktop automation.
TEST_F(UiaClient, SetsTheConnectionTimeout) {
  Ref<IUIAutomation2> client2;
  UIA_CALL(client_->QueryInterface(IID_IUIAutomation2, client2.put_void()), "QueryInterface(IUIAutomation2)");
  UIA_CALL(client2->put_ConnectionTimeout(500), "IUIAutomation2::put_ConnectionTimeout");
  DWORD timeout = 0;
  UIA_CALL(client2->get_ConnectionTimeout(&timeout), "IUIAutomation2::get_ConnectionTimeout");
  EXPECT_EQ(timeout, 500u);
}

struct HandleCase {
  const char* window;
  const char* name;
  CONTROLTYPEID type;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.window << " '" << c.name << "'"; }

class UiaClientHandle : public UiaClient, public ::testing::WithParamInterface<HandleCase> {
 protected:
  HWND pick(const std::string& which) const {
    if (which == "main") return hwnd(engine_.main_window);
    if (which == "popup") return hwnd(engine_.popup);
    if (which == "ok") return hwnd(engine_.ok_button);
    return box_;
  }
};

// The element of each engine window and control: its name and control type, as the finders use.
TEST_P(UiaClientHandle, ElementFromHandleReadsNameAndControlType) {
  const HandleCase& c = GetParam();
  Ref<IUIAutomationElement> e;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(pick(c.window)), e.put()),
           "IUIAutomation::ElementFromHandle");
  ASSERT_TRUE(e);
  BSTR name = nullptr;
  UIA_CALL(e->get_CurrentName(&name), "IUIAutomationElement::get_CurrentName");
  EXPECT_EQ(utf8(name), c.name);
  SysFreeString(name);
  CONTROLTYPEID type = 0;
  UIA_CALL(e->get_CurrentControlType(&type), "IUIAutomationElement::get_CurrentControlType");
  if (type != c.type && type == UIA_PaneControlTypeId && under_wine()) {
    GTEST_SKIP() << wine_name() << " gives the '" << c.name << "' control (a Win32 BUTTON) control type 50033 (Pane), not "
                 << c.type << ": it has no UI Automation provider for the button class";
  }
  EXPECT_EQ(type, c.type);
}

INSTANTIATE_TEST_SUITE_P(EngineWindows, UiaClientHandle,
                         ::testing::Values(HandleCase{"main", "WSJT-X   v2.6.1   by K1JT et al.", UIA_WindowControlTypeId},
                                           HandleCase{"popup", "WSJT-X - Log QSO", UIA_WindowControlTypeId},
                                           HandleCase{"ok", "OK", UIA_ButtonControlTypeId},
                                           HandleCase{"box", "Enable Tx", UIA_CheckBoxControlTypeId}),
                         [](const ::testing::TestParamInfo<HandleCase>& info) { return std::string(info.param.window); });

// The main window's element gives back the handle it came from (how the finder tells windows apart).
TEST_F(UiaClient, ElementGivesBackItsNativeWindowHandle) {
  Ref<IUIAutomationElement> e;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(hwnd(engine_.main_window)), e.put()),
           "IUIAutomation::ElementFromHandle");
  ASSERT_TRUE(e);
  UIA_HWND back = nullptr;
  UIA_CALL(e->get_CurrentNativeWindowHandle(&back), "IUIAutomationElement::get_CurrentNativeWindowHandle");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(back), engine_.main_window);
}

// The control view's children of the main window hold the Enable Tx check box, found by control
// type and name as the Enable Tx finder and the tree walk do; its automation id is read too.
TEST_F(UiaClient, ControlViewListsTheEnableTxBoxByTypeAndName) {
  Ref<IUIAutomationTreeWalker> walker;
  UIA_CALL(client_->get_ControlViewWalker(walker.put()), "IUIAutomation::get_ControlViewWalker");
  Ref<IUIAutomationElement> main_window;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(hwnd(engine_.main_window)), main_window.put()),
           "IUIAutomation::ElementFromHandle");
  Ref<IUIAutomationElement> child;
  UIA_CALL(walker->GetFirstChildElement(main_window.get(), child.put()), "IUIAutomationTreeWalker::GetFirstChildElement");
  bool found = false;
  std::string seen;
  for (int i = 0; child && i < 100; ++i) {
    CONTROLTYPEID type = 0;
    BSTR name = nullptr;
    UIA_CALL(child->get_CurrentControlType(&type), "IUIAutomationElement::get_CurrentControlType");
    UIA_CALL(child->get_CurrentName(&name), "IUIAutomationElement::get_CurrentName");
    const std::string text = utf8(name);
    SysFreeString(name);
    seen += " " + std::to_string(type) + ":'" + text + "'";
    if (type == UIA_CheckBoxControlTypeId && text == "Enable Tx") {
      found = true;
      BSTR id = nullptr;
      UIA_CALL(child->get_CurrentAutomationId(&id), "IUIAutomationElement::get_CurrentAutomationId");
      EXPECT_EQ(utf8(id), "101");  // a Win32 control's automation id is its control id
      SysFreeString(id);
      break;
    }
    Ref<IUIAutomationElement> next;
    UIA_CALL(walker->GetNextSiblingElement(child.get(), next.put()), "IUIAutomationTreeWalker::GetNextSiblingElement");
    child = std::move(next);
  }
  EXPECT_TRUE(found) << "children:" << seen;
}

// Enable Tx through the Toggle pattern: Off, toggled, On, and the engine saw the click.
TEST_F(UiaClient, TogglePatternSetsEnableTx) {
  Ref<IUIAutomationElement> e;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(box_), e.put()), "IUIAutomation::ElementFromHandle");
  Ref<IUIAutomationTogglePattern> toggle;
  UIA_CALL(e->GetCurrentPatternAs(UIA_TogglePatternId, IID_IUIAutomationTogglePattern, toggle.put_void()),
           "IUIAutomationElement::GetCurrentPatternAs(Toggle)");
  ASSERT_TRUE(toggle) << "the check box offers no Toggle pattern";
  ToggleState state = ToggleState_Indeterminate;
  UIA_CALL(toggle->get_CurrentToggleState(&state), "IUIAutomationTogglePattern::get_CurrentToggleState");
  EXPECT_EQ(state, ToggleState_Off);
  UIA_CALL(toggle->Toggle(), "IUIAutomationTogglePattern::Toggle");
  EXPECT_TRUE(engine_.program->wait_line("enable tx on").has_value());
  UIA_CALL(toggle->get_CurrentToggleState(&state), "IUIAutomationTogglePattern::get_CurrentToggleState");
  EXPECT_EQ(state, ToggleState_On);
}

// The Log QSO pop-up's OK through the Invoke pattern: the engine saw it and the pop-up closed.
TEST_F(UiaClient, InvokePatternPressesOk) {
  Ref<IUIAutomationElement> e;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(hwnd(engine_.ok_button)), e.put()),
           "IUIAutomation::ElementFromHandle");
  Ref<IUIAutomationInvokePattern> invoke;
  UIA_CALL(e->GetCurrentPatternAs(UIA_InvokePatternId, IID_IUIAutomationInvokePattern, invoke.put_void()),
           "IUIAutomationElement::GetCurrentPatternAs(Invoke)");
  ASSERT_TRUE(invoke) << "the OK button offers no Invoke pattern";
  UIA_CALL(invoke->Invoke(), "IUIAutomationInvokePattern::Invoke");
  EXPECT_TRUE(engine_.program->wait_line("ok pressed").has_value());
}

// A pattern the control does not offer comes back as success with no object, which the backend
// takes as "not offered" (a check box has no SelectionItem pattern; the Enable Tx reader then
// falls back to the click).
TEST_F(UiaClient, PatternNotOfferedIsSuccessWithoutAnObject) {
  Ref<IUIAutomationElement> e;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(box_), e.put()), "IUIAutomation::ElementFromHandle");
  Ref<IUIAutomationSelectionItemPattern> selection;
  UIA_CALL(e->GetCurrentPatternAs(UIA_SelectionItemPatternId, IID_IUIAutomationSelectionItemPattern,
                                  selection.put_void()),
           "IUIAutomationElement::GetCurrentPatternAs(SelectionItem)");
  EXPECT_FALSE(selection);
}

// The click strategy: the centre of the element's bounding rectangle (physical pixels, which is
// what this unscaled desktop has), the pointer moved there, a left click sent; the engine saw it.
TEST_F(UiaClient, ClickAtTheBoundingRectangleCentreReachesTheControl) {
  Ref<IUIAutomationElement> e;
  UIA_CALL(client_->ElementFromHandle(reinterpret_cast<UIA_HWND>(box_), e.put()), "IUIAutomation::ElementFromHandle");
  RECT r{};
  UIA_CALL(e->get_CurrentBoundingRectangle(&r), "IUIAutomationElement::get_CurrentBoundingRectangle");
  RECT w{};
  ASSERT_TRUE(GetWindowRect(box_, &w));
  EXPECT_EQ(r.left, w.left);
  EXPECT_EQ(r.top, w.top);
  EXPECT_EQ(r.right, w.right);
  EXPECT_EQ(r.bottom, w.bottom);
  SetForegroundWindow(hwnd(engine_.main_window));  // a request only; the click goes where the pointer is
  ASSERT_TRUE(SetCursorPos(r.left + (r.right - r.left) / 2, r.top + (r.bottom - r.top) / 2));
  INPUT inputs[2] = {};
  inputs[0].type = INPUT_MOUSE;
  inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  inputs[1].type = INPUT_MOUSE;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  ASSERT_EQ(SendInput(2, inputs, sizeof(INPUT)), 2u) << GetLastError();
  EXPECT_TRUE(engine_.program->wait_line("enable tx on").has_value());
  EXPECT_EQ(SendMessageW(box_, BM_GETCHECK, 0, 0), BST_CHECKED);
}

}  // namespace
}  // namespace corvath::wintest
