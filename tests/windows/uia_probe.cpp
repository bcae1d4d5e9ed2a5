// corvath-uia-probe: says plainly what this Windows (or this wine) offers of the UI Automation
// client, one line per call with its HRESULT, so a new wine release can be judged in seconds:
//
//   corvath-uia-probe
//
//   wine 10.0                                     (or "windows")
//   CoInitializeEx: HRESULT 0x00000000
//   CoCreateInstance(CUIAutomation8): HRESULT 0x...
//   CoCreateInstance(CUIAutomation): HRESULT 0x...
//   ... then, with a client, what it makes of a window of the probe's own with a check box in it.
//
// Exit status 0 when a client could be created (either class), 1 when neither could.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "uia_patterns.h"

#include <cstdio>
#include <string>

namespace {

void line(const char* call, HRESULT hr, const std::string& more = {}) {
  std::printf("%s: HRESULT 0x%08lX%s%s\n", call, static_cast<unsigned long>(hr), more.empty() ? "" : " ",
              more.c_str());
  std::fflush(stdout);
}

std::string utf8(BSTR s) {
  if (!s) return "(null)";
  const int len = static_cast<int>(SysStringLen(s));
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

// "name='...' type=50002" of an element, or why it could not be read.
std::string describe(IUIAutomationElement* e) {
  if (!e) return "(no element)";
  BSTR name = nullptr;
  CONTROLTYPEID type = 0;
  const HRESULT hn = e->get_CurrentName(&name);
  const HRESULT ht = e->get_CurrentControlType(&type);
  char buf[160];
  std::snprintf(buf, sizeof buf, "type=%d (0x%08lX)", type, static_cast<unsigned long>(ht));
  std::string out = "name='" + (SUCCEEDED(hn) ? utf8(name) : std::string("?")) + "' " + buf;
  SysFreeString(name);
  return out;
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// What the client makes of a window of our own with a check box in it: the element of each
// handle, the ways to reach the box from the window (tree walkers, conditions), its properties,
// and the patterns the desktop automation uses.
void exercise(IUIAutomation* client) {
  for (const auto& [iid, name] : {std::pair{&IID_IUIAutomation2, "IUIAutomation2"},
                                  std::pair{&IID_IUIAutomation3, "IUIAutomation3"},
                                  std::pair{&IID_IUIAutomation6, "IUIAutomation6"}}) {
    IUnknown* p = nullptr;
    const HRESULT hr = client->QueryInterface(*iid, reinterpret_cast<void**>(&p));
    line((std::string("QueryInterface(") + name + ")").c_str(), hr);
    if (p && iid == &IID_IUIAutomation2) {
      auto* client2 = reinterpret_cast<IUIAutomation2*>(p);
      line("IUIAutomation2::put_ConnectionTimeout(500)", client2->put_ConnectionTimeout(500));
      line("IUIAutomation2::put_TransactionTimeout(2000)", client2->put_TransactionTimeout(2000));
    }
    release(p);
  }
  IUIAutomationElement* root = nullptr;
  HRESULT hr = client->GetRootElement(&root);
  line("IUIAutomation::GetRootElement", hr, describe(root));
  release(root);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND window = CreateWindowExW(0, L"STATIC", L"corvath uia probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                                200, nullptr, nullptr, instance, nullptr);
  HWND box = CreateWindowExW(0, L"BUTTON", L"Probe box", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 10, 10, 120, 24,
                             window, nullptr, instance, nullptr);
  if (!window || !box) {
    std::printf("CreateWindowExW failed (%lu)\n", GetLastError());
    return;
  }
  IUIAutomationElement* element = nullptr;
  hr = client->ElementFromHandle(reinterpret_cast<UIA_HWND>(window), &element);
  line("IUIAutomation::ElementFromHandle(window)", hr, describe(element));
  IUIAutomationElement* box_element = nullptr;
  hr = client->ElementFromHandle(reinterpret_cast<UIA_HWND>(box), &box_element);
  line("IUIAutomation::ElementFromHandle(check box)", hr, describe(box_element));
  if (!element || !box_element) {
    release(element);
    release(box_element);
    DestroyWindow(window);
    return;
  }

  // From the window to the box.
  using WalkerGetter = HRESULT (STDMETHODCALLTYPE IUIAutomation::*)(IUIAutomationTreeWalker**);
  for (const auto& [getter, name] : {std::pair<WalkerGetter, const char*>{&IUIAutomation::get_ControlViewWalker, "ControlViewWalker"},
                                     std::pair<WalkerGetter, const char*>{&IUIAutomation::get_ContentViewWalker, "ContentViewWalker"},
                                     std::pair<WalkerGetter, const char*>{&IUIAutomation::get_RawViewWalker, "RawViewWalker"}}) {
    IUIAutomationTreeWalker* walker = nullptr;
    hr = (client->*getter)(&walker);
    line((std::string("IUIAutomation::get_") + name).c_str(), hr);
    if (walker) {
      IUIAutomationElement* child = nullptr;
      hr = walker->GetFirstChildElement(element, &child);
      line((std::string("  ") + name + "::GetFirstChildElement(window)").c_str(), hr, describe(child));
      release(child);
    }
    release(walker);
  }
  IUIAutomationCondition* all = nullptr;
  hr = client->CreateTrueCondition(&all);
  line("IUIAutomation::CreateTrueCondition", hr);
  if (all) {
    IUIAutomationTreeWalker* walker = nullptr;
    hr = client->CreateTreeWalker(all, &walker);
    line("IUIAutomation::CreateTreeWalker(true)", hr);
    if (walker) {
      IUIAutomationElement* child = nullptr;
      hr = walker->GetFirstChildElement(element, &child);
      line("  TreeWalker(true)::GetFirstChildElement(window)", hr, describe(child));
      release(child);
    }
    release(walker);
    IUIAutomationElement* first = nullptr;
    hr = element->FindFirst(TreeScope_Children, all, &first);
    line("IUIAutomationElement::FindFirst(children, true)", hr, describe(first));
    release(first);
    IUIAutomationElementArray* found = nullptr;
    hr = element->FindAll(TreeScope_Descendants, all, &found);
    int count = -1;
    if (found) found->get_Length(&count);
    line("IUIAutomationElement::FindAll(descendants, true)", hr, "length " + std::to_string(count));
    release(found);
  }
  release(all);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"Probe box");
  IUIAutomationCondition* by_name = nullptr;
  hr = client->CreatePropertyCondition(UIA_NamePropertyId, v, &by_name);
  line("IUIAutomation::CreatePropertyCondition(Name)", hr);
  VariantClear(&v);
  if (by_name) {
    IUIAutomationElement* first = nullptr;
    hr = element->FindFirst(TreeScope_Descendants, by_name, &first);
    line("IUIAutomationElement::FindFirst(descendants, Name)", hr, describe(first));
    release(first);
  }
  release(by_name);

  // The box's properties.
  UIA_HWND native = nullptr;
  hr = box_element->get_CurrentNativeWindowHandle(&native);
  line("IUIAutomationElement::get_CurrentNativeWindowHandle", hr, native == box ? "the box's handle" : "another handle");
  BSTR id = nullptr;
  hr = box_element->get_CurrentAutomationId(&id);
  line("IUIAutomationElement::get_CurrentAutomationId", hr, "'" + utf8(id) + "'");
  SysFreeString(id);
  RECT r{};
  hr = box_element->get_CurrentBoundingRectangle(&r);
  line("IUIAutomationElement::get_CurrentBoundingRectangle", hr,
       std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," + std::to_string(r.bottom));
  POINT at{};
  BOOL got = FALSE;
  hr = box_element->GetClickablePoint(&at, &got);
  line("IUIAutomationElement::GetClickablePoint", hr, got ? std::to_string(at.x) + "," + std::to_string(at.y) : "none");
  VariantInit(&v);
  hr = box_element->GetCurrentPropertyValue(UIA_ControlTypePropertyId, &v);
  line("IUIAutomationElement::GetCurrentPropertyValue(ControlType)", hr, v.vt == VT_I4 ? std::to_string(v.lVal) : "vt " + std::to_string(v.vt));
  VariantClear(&v);

  // The patterns.
  for (const auto& [pattern, name] : {std::pair{UIA_InvokePatternId, "Invoke"}, std::pair{UIA_TogglePatternId, "Toggle"},
                                      std::pair{UIA_SelectionItemPatternId, "SelectionItem"},
                                      std::pair{UIA_LegacyIAccessiblePatternId, "LegacyIAccessible"}}) {
    IUnknown* p = nullptr;
    hr = box_element->GetCurrentPattern(pattern, &p);
    line((std::string("IUIAutomationElement::GetCurrentPattern(") + name + ")").c_str(), hr, p ? "object" : "no object");
    release(p);
  }
  IUIAutomationTogglePattern* toggle = nullptr;
  hr = box_element->GetCurrentPatternAs(UIA_TogglePatternId, IID_IUIAutomationTogglePattern,
                                        reinterpret_cast<void**>(&toggle));
  line("IUIAutomationElement::GetCurrentPatternAs(Toggle)", hr, toggle ? "object" : "no object");
  if (toggle) {
    ToggleState state = ToggleState_Indeterminate;
    hr = toggle->get_CurrentToggleState(&state);
    line("IUIAutomationTogglePattern::get_CurrentToggleState", hr, std::to_string(state));
    hr = toggle->Toggle();
    line("IUIAutomationTogglePattern::Toggle", hr,
         SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? "box checked" : "box not checked");
  }
  release(toggle);
  IUIAutomationLegacyIAccessiblePattern* legacy = nullptr;
  hr = box_element->GetCurrentPatternAs(UIA_LegacyIAccessiblePatternId, IID_IUIAutomationLegacyIAccessiblePattern,
                                        reinterpret_cast<void**>(&legacy));
  line("IUIAutomationElement::GetCurrentPatternAs(LegacyIAccessible)", hr, legacy ? "object" : "no object");
  if (legacy) {
    DWORD role = 0, state = 0;
    hr = legacy->get_CurrentRole(&role);
    line("IUIAutomationLegacyIAccessiblePattern::get_CurrentRole", hr, std::to_string(role));
    hr = legacy->get_CurrentState(&state);
    line("IUIAutomationLegacyIAccessiblePattern::get_CurrentState", hr, std::to_string(state));
  }
  release(legacy);
  release(box_element);
  release(element);
  DestroyWindow(window);
}

}  // namespace

int main() {
  using WineGetVersion = const char*(__cdecl*)();
  auto wine_get_version = reinterpret_cast<WineGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  std::printf("%s %s\n", wine_get_version ? "wine" : "windows", wine_get_version ? wine_get_version() : "");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  line("CoInitializeEx", hr);
  if (FAILED(hr)) return 1;

  bool any = false;
  for (const auto& [clsid, name] : {std::pair{&CLSID_CUIAutomation8, "CoCreateInstance(CUIAutomation8)"},
                                    std::pair{&CLSID_CUIAutomation, "CoCreateInstance(CUIAutomation)"}}) {
    IUIAutomation* client = nullptr;
    hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation, reinterpret_cast<void**>(&client));
    line(name, hr);
    if (SUCCEEDED(hr) && client) {
      any = true;
      exercise(client);
    }
    release(client);
  }
  CoUninitialize();
  return any ? 0 : 1;
}
