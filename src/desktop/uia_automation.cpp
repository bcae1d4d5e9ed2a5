#include "desktop/uia_automation.hpp"

#include <array>
#include <utility>

namespace corvath::desktop {

std::string uia_control_type_name(int control_type_id) {
  // UIA_ButtonControlTypeId (50000) to UIA_AppBarControlTypeId (50040), in id order.
  static constexpr std::array<const char*, 41> names = {
      "Button",   "Calendar",  "CheckBox",    "ComboBox",   "Edit",         "Hyperlink", "Image",
      "ListItem", "List",      "Menu",        "MenuBar",    "MenuItem",     "ProgressBar", "RadioButton",
      "ScrollBar", "Slider",   "Spinner",     "StatusBar",  "Tab",          "TabItem",   "Text",
      "ToolBar",  "ToolTip",   "Tree",        "TreeItem",   "Custom",       "Group",     "Thumb",
      "DataGrid", "DataItem",  "Document",    "SplitButton", "Window",      "Pane",      "Header",
      "HeaderItem", "Table",   "TitleBar",    "Separator",  "SemanticZoom", "AppBar",
  };
  const int index = control_type_id - 50000;
  if (index < 0 || index >= static_cast<int>(names.size())) return {};
  return std::string(names[static_cast<std::size_t>(index)]) + "Control";
}

}  // namespace corvath::desktop

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#if __has_include("uia_patterns.h")
// The mingw-w64 cross-build: headers generated from wine's IDL and ours
// (cmake/windows-cross.cmake); never mingw's <uiautomation.h>, which lacks the client interfaces
// and whose uiautomationcoreapi.h does not compile as C++.
#include "uia_patterns.h"
#else
// The Windows SDK (MSVC), which declares the whole client.
#include <uiautomation.h>
#endif

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "desktop/win32_window_system.hpp"

namespace corvath::desktop {

namespace {

std::string hresult_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(hr));
  return std::string("HRESULT 0x") + buf;
}

class UiaError : public std::runtime_error {
 public:
  UiaError(const std::string& call, HRESULT hr) : std::runtime_error(call + " failed (" + hresult_text(hr) + ")") {}
  explicit UiaError(const std::string& text) : std::runtime_error(text) {}
};

void check(HRESULT hr, const char* call) {
  if (FAILED(hr)) throw UiaError(call, hr);
}

// Owns one reference of a COM interface.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  ~Com() { reset(); }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// A BSTR out parameter, freed after its text has been taken.
class Bstr {
 public:
  ~Bstr() { SysFreeString(s_); }
  BSTR* put() { return &s_; }
  std::string utf8() const {
    if (!s_) return {};
    const int len = static_cast<int>(SysStringLen(s_));
    if (len == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s_, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s_, len, out.data(), n, nullptr, nullptr);
    return out;
  }

 private:
  BSTR s_ = nullptr;
};

// The calling thread's client, made when the thread initialises COM through UiaCom.
struct ThreadClient {
  int depth = 0;           // nested initialisations on this thread
  bool owns_com = false;   // our CoInitializeEx succeeded (S_OK or S_FALSE) and needs undoing
  Com<IUIAutomation> client;
  Com<IUIAutomationTreeWalker> walker;  // the control view: what an operator sees as controls
  std::string error;       // why `client` is null
};

ThreadClient& thread_client() {
  thread_local ThreadClient t;
  return t;
}

// CUIAutomation8 (Windows 8 and later) offers IUIAutomation2 and its time-outs; CUIAutomation is
// the Windows 7 class. An error names the last failure.
void create_client(ThreadClient& t) {
  HRESULT hr = CoCreateInstance(CLSID_CUIAutomation8, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                                t.client.put_void());
  if (FAILED(hr)) {
    hr = CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                          t.client.put_void());
  }
  if (FAILED(hr) || !t.client) {
    t.client.reset();
    t.error = "CoCreateInstance(CUIAutomation) failed (" + hresult_text(FAILED(hr) ? hr : E_NOINTERFACE) + ")";
    return;
  }
  // Both time-outs bound what a provider can cost us: the connection one how long an element takes
  // to be handed out, the transaction one each call after that, so a hung engine makes lookups fail
  // instead of holding the thread. The Windows 7 client has neither (Qt 6 programs need Windows 10).
  Com<IUIAutomation2> client2;
  if (SUCCEEDED(t.client->QueryInterface(IID_IUIAutomation2, client2.put_void())) && client2) {
    hr = client2->put_ConnectionTimeout(static_cast<DWORD>(UIA_GLOBAL_SEARCH_TIMEOUT.count()));
    if (FAILED(hr)) {
      t.client.reset();
      t.error = "IUIAutomation2::put_ConnectionTimeout failed (" + hresult_text(hr) + ")";
      return;
    }
    hr = client2->put_TransactionTimeout(static_cast<DWORD>(UIA_TRANSACTION_TIMEOUT.count()));
    if (FAILED(hr)) {
      t.client.reset();
      t.error = "IUIAutomation2::put_TransactionTimeout failed (" + hresult_text(hr) + ")";
      return;
    }
  }
  hr = t.client->get_ControlViewWalker(t.walker.put());
  if (FAILED(hr) || !t.walker) {
    t.walker.reset();
    t.client.reset();
    t.error = "IUIAutomation::get_ControlViewWalker failed (" + hresult_text(FAILED(hr) ? hr : E_POINTER) + ")";
    return;
  }
  t.error.clear();
}

ThreadClient& current_client() {
  ThreadClient& t = thread_client();
  if (t.depth == 0) throw UiaError("UI Automation used on a thread that has not initialised COM");
  if (!t.client) throw UiaError(t.error);
  return t;
}

class UiaCom final : public ComRuntime {
 public:
  void initialize() override {
    ThreadClient& t = thread_client();
    if (t.depth > 0) {
      ++t.depth;
      return;
    }
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (hr == RPC_E_CHANGED_MODE) {
      // The thread is already in the multithreaded apartment, where the client works as well;
      // that initialisation is not ours to undo.
      t.owns_com = false;
    } else if (FAILED(hr)) {
      throw UiaError("CoInitialize", hr);
    } else {
      t.owns_com = true;  // S_OK, or S_FALSE (already initialised), which needs its uninitialise too
    }
    t.depth = 1;
    create_client(t);
  }

  void uninitialize() override {
    ThreadClient& t = thread_client();
    if (t.depth == 0) return;
    if (--t.depth > 0) return;
    t.walker.reset();
    t.client.reset();
    if (t.owns_com) CoUninitialize();
    t.owns_com = false;
  }
};

class UiaInvoke final : public InvokePattern {
 public:
  explicit UiaInvoke(Com<IUIAutomationInvokePattern> p) : p_(std::move(p)) {}
  void invoke() override { check(p_->Invoke(), "IUIAutomationInvokePattern::Invoke"); }

 private:
  Com<IUIAutomationInvokePattern> p_;
};

class UiaToggle final : public TogglePattern {
 public:
  explicit UiaToggle(Com<IUIAutomationTogglePattern> p) : p_(std::move(p)) {}
  ToggleState toggle_state() override {
    ::ToggleState state = ToggleState_Off;
    check(p_->get_CurrentToggleState(&state), "IUIAutomationTogglePattern::get_CurrentToggleState");
    switch (state) {
      case ToggleState_On:
        return ToggleState::On;
      case ToggleState_Off:
        return ToggleState::Off;
      default:
        return ToggleState::Indeterminate;
    }
  }
  void toggle() override { check(p_->Toggle(), "IUIAutomationTogglePattern::Toggle"); }

 private:
  Com<IUIAutomationTogglePattern> p_;
};

class UiaSelectionItem final : public SelectionItemPattern {
 public:
  explicit UiaSelectionItem(Com<IUIAutomationSelectionItemPattern> p) : p_(std::move(p)) {}
  bool is_selected() override {
    BOOL selected = FALSE;
    check(p_->get_CurrentIsSelected(&selected), "IUIAutomationSelectionItemPattern::get_CurrentIsSelected");
    return selected != FALSE;
  }

 private:
  Com<IUIAutomationSelectionItemPattern> p_;
};

// For its lifetime the calling thread sees screen coordinates in physical pixels, whatever the
// process's own DPI setting: the bounding rectangle read from the client and the pointer position
// are then in the same units, so a click lands on the control on a scaled display too. Looked up
// at run time (Windows 10 1607 and later); without it both stay in the process's units, which
// also agree.
class PhysicalPixels {
 public:
  PhysicalPixels() {
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
      set_ = reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
    }
    if (!set_) return;
    old_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (!old_) old_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
  ~PhysicalPixels() {
    if (set_ && old_) set_(old_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  SetContext set_ = nullptr;
  DPI_AWARENESS_CONTEXT old_ = nullptr;
};

// A sibling list longer than this is taken as a provider that never ends its list.
constexpr int MAX_CHILDREN = 10000;

class UiaElement final : public AutomationElement {
 public:
  explicit UiaElement(Com<IUIAutomationElement> e) : e_(std::move(e)) {}

  ControlType control_type() override {
    CONTROLTYPEID id = 0;
    check(e_->get_CurrentControlType(&id), "IUIAutomationElement::get_CurrentControlType");
    return static_cast<ControlType>(id);
  }

  std::string control_type_name() override { return uia_control_type_name(static_cast<int>(control_type())); }

  std::string name() override {
    Bstr s;
    check(e_->get_CurrentName(s.put()), "IUIAutomationElement::get_CurrentName");
    return s.utf8();
  }

  std::string automation_id() override {
    Bstr s;
    check(e_->get_CurrentAutomationId(s.put()), "IUIAutomationElement::get_CurrentAutomationId");
    return s.utf8();
  }

  WindowHandle native_window_handle() override {
    UIA_HWND hwnd = nullptr;
    check(e_->get_CurrentNativeWindowHandle(&hwnd), "IUIAutomationElement::get_CurrentNativeWindowHandle");
    return reinterpret_cast<WindowHandle>(hwnd);
  }

  std::vector<ElementPtr> children() override {
    IUIAutomationTreeWalker* walker = current_client().walker.get();
    std::vector<ElementPtr> out;
    Com<IUIAutomationElement> child;
    check(walker->GetFirstChildElement(e_.get(), child.put()), "IUIAutomationTreeWalker::GetFirstChildElement");
    while (child && static_cast<int>(out.size()) < MAX_CHILDREN) {
      Com<IUIAutomationElement> next;
      check(walker->GetNextSiblingElement(child.get(), next.put()), "IUIAutomationTreeWalker::GetNextSiblingElement");
      out.push_back(std::make_shared<UiaElement>(std::move(child)));
      child = std::move(next);
    }
    return out;
  }

  std::shared_ptr<InvokePattern> invoke_pattern() override {
    return pattern<IUIAutomationInvokePattern, UiaInvoke>(UIA_InvokePatternId, IID_IUIAutomationInvokePattern,
                                                          "IUIAutomationElement::GetCurrentPatternAs(Invoke)");
  }

  std::shared_ptr<TogglePattern> toggle_pattern() override {
    return pattern<IUIAutomationTogglePattern, UiaToggle>(UIA_TogglePatternId, IID_IUIAutomationTogglePattern,
                                                          "IUIAutomationElement::GetCurrentPatternAs(Toggle)");
  }

  std::shared_ptr<SelectionItemPattern> selection_item_pattern() override {
    return pattern<IUIAutomationSelectionItemPattern, UiaSelectionItem>(
        UIA_SelectionItemPatternId, IID_IUIAutomationSelectionItemPattern,
        "IUIAutomationElement::GetCurrentPatternAs(SelectionItem)");
  }

  // The centre of the bounding rectangle; the provider's clickable point when the rectangle is
  // empty. The pointer jumps there and the button goes down and up: no movement in between, no
  // wait afterwards. Only when the point shows the control's own top-level window: a window on top
  // of it (another program's, or a dialog) would take the click instead.
  void click() override {
    PhysicalPixels pixels;
    RECT r{};
    check(e_->get_CurrentBoundingRectangle(&r), "IUIAutomationElement::get_CurrentBoundingRectangle");
    POINT at{};
    if (r.right > r.left && r.bottom > r.top) {
      at.x = r.left + (r.right - r.left) / 2;
      at.y = r.top + (r.bottom - r.top) / 2;
    } else {
      BOOL got = FALSE;
      check(e_->GetClickablePoint(&at, &got), "IUIAutomationElement::GetClickablePoint");
      if (!got) throw UiaError("the control has neither a bounding rectangle nor a clickable point");
    }
    const WindowHandle own = owning_window();
    if (own == 0) throw ClickRefused("the control's window is not known, so no click was sent");
    if (std::optional<std::string> why = click_point_refusal(own, at.x, at.y)) throw ClickRefused(*why);
    if (!SetCursorPos(at.x, at.y)) {
      throw UiaError("SetCursorPos", HRESULT_FROM_WIN32(GetLastError()));
    }
    INPUT inputs[2] = {};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    if (SendInput(2, inputs, sizeof(INPUT)) != 2) {
      throw UiaError("SendInput", HRESULT_FROM_WIN32(GetLastError()));
    }
  }

 private:
  // The native window of this control or of its nearest ancestor that has one (a Qt widget has
  // none of its own; its top-level window has); 0 when none is found.
  WindowHandle owning_window() {
    IUIAutomationTreeWalker* walker = current_client().walker.get();
    Com<IUIAutomationElement> at = e_;
    for (int depth = 0; depth < 64 && at; ++depth) {
      UIA_HWND hwnd = nullptr;
      if (SUCCEEDED(at->get_CurrentNativeWindowHandle(&hwnd)) && hwnd) return reinterpret_cast<WindowHandle>(hwnd);
      Com<IUIAutomationElement> parent;
      if (FAILED(walker->GetParentElement(at.get(), parent.put()))) return 0;
      at = std::move(parent);
    }
    return 0;
  }

  // The control's pattern, or null when it does not offer it (S_OK with no object).
  template <class Interface, class Wrapper>
  std::shared_ptr<Wrapper> pattern(PATTERNID id, REFIID iid, const char* call) {
    Com<Interface> p;
    check(e_->GetCurrentPatternAs(id, iid, p.put_void()), call);
    if (!p) return nullptr;
    return std::make_shared<Wrapper>(std::move(p));
  }

  Com<IUIAutomationElement> e_;
};

class UiaAutomation final : public Automation {
 public:
  ElementPtr element_from_handle(WindowHandle window) override {
    Com<IUIAutomationElement> e;
    check(current_client().client->ElementFromHandle(reinterpret_cast<UIA_HWND>(window), e.put()),
          "IUIAutomation::ElementFromHandle");
    if (!e) return nullptr;
    return std::make_shared<UiaElement>(std::move(e));
  }

  ElementPtr root() override {
    Com<IUIAutomationElement> e;
    check(current_client().client->GetRootElement(e.put()), "IUIAutomation::GetRootElement");
    if (!e) return nullptr;
    return std::make_shared<UiaElement>(std::move(e));
  }
};

}  // namespace

std::optional<UiaTimeouts> uia_client_timeouts() {
  ThreadClient& t = thread_client();
  if (t.depth == 0 || !t.client) return std::nullopt;
  Com<IUIAutomation2> client2;
  if (FAILED(t.client->QueryInterface(IID_IUIAutomation2, client2.put_void())) || !client2) return std::nullopt;
  DWORD connection = 0, transaction = 0;
  if (FAILED(client2->get_ConnectionTimeout(&connection)) || FAILED(client2->get_TransactionTimeout(&transaction))) {
    return std::nullopt;
  }
  return UiaTimeouts{std::chrono::milliseconds{connection}, std::chrono::milliseconds{transaction}};
}

UiaClientSetup make_uia_client() {
  UiaClientSetup setup;
  setup.com = std::make_shared<UiaCom>();
  try {
    setup.com->initialize();
  } catch (const std::exception& e) {
    setup.error = e.what();
    return setup;
  }
  ThreadClient& t = thread_client();
  if (t.client) {
    setup.automation = std::make_shared<UiaAutomation>();
  } else {
    setup.error = t.error;
  }
  setup.com->uninitialize();
  return setup;
}

}  // namespace corvath::desktop

#endif  // _WIN32
