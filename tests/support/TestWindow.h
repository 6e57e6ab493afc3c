// A top-level window that a Wine-side test makes, such as one titled as the client program's.
#pragma once

#include <windows.h>

namespace kvttest {

// A window of the class `className` (registered here with `proc`; a class already registered stays
// as it is) with the title `title`; nullptr when it could not be made.
inline HWND MakeWindow(const wchar_t* className, WNDPROC proc, const wchar_t* title) {
  WNDCLASSW cls{};
  cls.lpfnWndProc = proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = className;
  RegisterClassW(&cls);
  return CreateWindowW(className, title, 0, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr);
}

}  // namespace kvttest
