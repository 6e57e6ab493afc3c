// voicesim: the client's side of one voice session, as the client program runs it: shows the
// client window, loads KVTRTP.dll by name, opens a session with the box, prints the session's
// states (the status callback and RtpIsOpen), the microphone and speaker levels twice a second and
// the library's log lines, then closes the session and unloads the library. The microphone and
// speaker are the system's default devices (on this machine the test bed's sound files).
//
// Usage: voicesim.exe <box ip> [--port P] [--seconds S] [--dll <path>]
//   --port     the audio port (default 5004)
//   --seconds  how long the session runs (default 4)
//   --dll      the library (default ..\..\dist\KVTRTP.dll from voicesim.exe's folder, as the build
//              tree lays them out)
// Exits 0 when the session opened, ran and closed again, else 1 (2 for a usage error).
#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using StatusFn = void (*)(int32_t, int32_t);
using LogFn = void (*)(const wchar_t*);
using RtpOpenFn = int32_t (*)(int32_t, StatusFn, LogFn, const wchar_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                              const wchar_t*, const wchar_t*);

std::mutex printLock;
int opened = 0, alive = 0, failed = 0;

const char* StatusName(int32_t code) {
  switch (code) {
    case 1: return "OPENED";
    case 2: return "NOT_OPEN";
    case 3: return "OPEN_FAILED";
    case 5: return "UNSUPPORTED_PAYLOAD";
    case 6: return "RX_ALIVE";
    case 7: return "OUTPUT_LEVEL";
    default: return "?";
  }
}

void OnStatus(int32_t code, int32_t value) {
  std::lock_guard<std::mutex> hold(printLock);
  opened += code == 1;
  failed += code == 3;
  alive += code == 6;
  // The output level comes with every played block: counted, not printed.
  if (code != 7) printf("voicesim: status %d %s (%d)\n", code, StatusName(code), value);
}

void OnLog(const wchar_t* line) {
  std::lock_guard<std::mutex> hold(printLock);
  printf("voicesim: log %ls\n", line);
}

std::wstring Wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

std::wstring Here() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L"\\/") + 1);
}

HWND ClientWindow() {
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"VoicesimClient";
  RegisterClassW(&cls);
  return CreateWindowW(cls.lpszClassName, L"Halvoren KVT Client", 0, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance,
                       nullptr);
}

void Pump(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(10);
  } while (GetTickCount64() < end);
}

template <typename Fn>
Fn Proc(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: voicesim.exe <box ip> [--port P] [--seconds S] [--dll <path>]\n");
    return 2;
  }
  const std::wstring ip = Wide(argv[1]);
  int port = 5004, seconds = 4;
  std::wstring dllPath = Here() + L"..\\..\\dist\\KVTRTP.dll";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (name == "--dll") {
      dllPath = Wide(argv[i + 1]);
    } else {
      fprintf(stderr, "voicesim: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  HWND window = ClientWindow();
  HMODULE dll = LoadLibraryW(dllPath.c_str());
  if (!dll) {
    printf("voicesim: FAILED to load %ls (error %lu)\n", dllPath.c_str(), GetLastError());
    return 1;
  }
  auto open = Proc<RtpOpenFn>(dll, "RtpOpen");
  auto close = Proc<void (*)()>(dll, "RtpClose");
  auto isOpen = Proc<bool (*)()>(dll, "RtpIsOpen");
  auto mic = Proc<float (*)()>(dll, "RtpGetMicVolume");
  auto speaker = Proc<float (*)()>(dll, "RtpGetSpeakerVolume");
  auto version = Proc<void (*)(int32_t*, int32_t*, int32_t*)>(dll, "RtpGetVersion");
  if (!open || !close || !isOpen || !mic || !speaker || !version) {
    printf("voicesim: FAILED: an export of KVTRTP.dll is missing\n");
    return 1;
  }
  int32_t major = 0, minor = 0, build = 0;
  version(&major, &minor, &build);
  printf("voicesim: KVTRTP.dll version %d.%d.%d loaded; RtpIsOpen %d\n", major, minor, build, isOpen());

  WAVEOUTCAPSW caps{};
  const std::wstring speakerName = waveOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : L"";
  printf("voicesim: RtpOpen box %ls:%d, 20-ms blocks, jitter delay 2 of 100, speaker \"%ls\", default microphone\n",
         ip.c_str(), port, speakerName.c_str());
  const int32_t result = open(1, OnStatus, OnLog, ip.c_str(), port, 20, 20, 2, 100, L"", speakerName.c_str());
  printf("voicesim: RtpOpen gave %d\n", result);
  Pump(300);
  printf("voicesim: RtpIsOpen %d\n", isOpen());
  for (int i = 0; i < seconds * 2; ++i) {
    Pump(500);
    std::lock_guard<std::mutex> hold(printLock);
    printf("voicesim: levels: microphone %.3f, speaker %.3f\n", mic(), speaker());
  }
  close();
  const bool stillOpen = isOpen();
  printf("voicesim: RtpClose; RtpIsOpen %d\n", stillOpen);
  FreeLibrary(dll);
  DestroyWindow(window);
  std::lock_guard<std::mutex> hold(printLock);
  const bool ok = result == 0 && opened == 1 && failed == 0 && alive >= 1 && !stillOpen;
  printf("voicesim: session %s\n", ok ? "opened, received the box's audio and closed" : "FAILED");
  return ok ? 0 : 1;
}
