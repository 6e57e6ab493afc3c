// The three shipped libraries, each loaded and unloaded thousands of times in one process, used
// between load and unload as a client uses them: what a load takes (TLS indexes, handles, threads)
// its unload gives back, so a client that loads a library for each call never runs out.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "DriverHost.h"
#include "DriverIds.h"
#include "ProcessFootprint.h"
#include "RtpDll.h"
#include "Wait.h"

namespace {

// What the process holds now.
struct Footprint {
  DWORD lowestFreeTls;
  size_t handles;
  size_t threads;
};

Footprint Measure() {
  return {kvttest::LowestFreeTlsIndex(), kvttest::HandlesOfThisProcess(), kvttest::ThreadsOfThisProcess()};
}

template <typename Fn>
Fn Export(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

void NoStatus(int32_t, int32_t) {}
void NoLine(const wchar_t*) {}

// Loads the library, uses it and unloads it; false when it did not load or stayed loaded.
template <typename Use>
bool Cycle(const wchar_t* path, const wchar_t* name, Use use) {
  HMODULE library = LoadLibraryW(path);
  if (!library) return false;
  use(library);
  FreeLibrary(library);
  return GetModuleHandleW(name) == nullptr;
}

// A refused open (socket layer, callbacks, log lines), the levels, push-to-talk and a close.
bool VoiceExports() {
  return Cycle(KVT_RTP_DLL, L"KVTRTP.dll", [](HMODULE rtp) {
    Export<kvttest::RtpOpenFn>(rtp, "RtpOpen")(1, NoStatus, NoLine, L"", 5004, 20, 20, 2, 100, L"", L"");
    Export<float (*)()>(rtp, "RtpGetMicVolume")();
    Export<void (*)(bool)>(rtp, "RtpSetPTT")(true);
    Export<void (*)()>(rtp, "RtpClose")();
  });
}

// An open that starts the worker thread (its sockets and thread state) and fails on the unknown
// microphone, an exception thrown and caught inside the library; the unload ends the worker.
bool VoiceWorker() {
  return Cycle(KVT_RTP_DLL, L"KVTRTP.dll", [](HMODULE rtp) {
    Export<kvttest::RtpOpenFn>(rtp, "RtpOpen")(1, NoStatus, NoLine, L"127.0.0.1", 5004, 20, 20, 2, 100,
                                               L"no such microphone", L"");
  });
}

// The device search of init3916DLL, which finds no device here.
bool ControlInit() {
  return Cycle(KVT_CONTROL_DLL, L"3916CtrlDLL.dll", [](HMODULE control) {
    Export<int (*)(void (*)(int, int))>(control, "init3916DLL")(nullptr);
  });
}

// What the driver host does with the library: the class factory, the driver's start and stop.
bool PortDriver() {
  umdfhost::DriverHost host;
  if (FAILED(host.Load(KVT_PORT_DLL, CLSID_KVTPortDriver))) return false;
  host.Stop();
  return GetModuleHandleW(L"KVTPort.dll") == nullptr;
}

struct ReloadCase {
  const char* name;
  int cycles;
  bool (*cycle)();
};

void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

class LoadUnload : public ::testing::TestWithParam<ReloadCase> {
 protected:
  static void SetUpTestSuite() {
    // The system libraries the three import stay loaded, as in a client, so that only the
    // libraries' own footprint is measured: Wine's winmm leaves twelve handles behind each time
    // it is itself unloaded.
    for (const wchar_t* system : {L"winmm.dll", L"ws2_32.dll", L"iphlpapi.dll", L"user32.dll", L"advapi32.dll",
                                  L"ole32.dll", L"setupapi.dll", L"hid.dll"})
      ASSERT_NE(LoadLibraryW(system), nullptr);
  }
};

}  // namespace

TEST_P(LoadUnload, EveryCycleGivesBackWhatItsLoadTook) {
  const ReloadCase& c = GetParam();
  // The first cycle makes what the process keeps once made (the socket layer's, the sound
  // system's thread); the footprint is taken after it.
  ASSERT_TRUE(c.cycle()) << "the library did not load, or stayed loaded";
  const Footprint before = Measure();
  for (int i = 0; i < c.cycles; ++i) ASSERT_TRUE(c.cycle()) << "cycle " << i;
  // A thread of the library ends its exit once the unload has let go of the loader's lock.
  EXPECT_TRUE(kvttest::WaitUntil([&] { return kvttest::ThreadsOfThisProcess() <= before.threads; },
                                 "the threads of the last cycle to end"));
  const Footprint after = Measure();
  std::printf("[ figures ] %s, %d cycles: lowest free TLS index %lu -> %lu, handles %zu -> %zu, threads %zu -> %zu\n",
              c.name, c.cycles, before.lowestFreeTls, after.lowestFreeTls, before.handles, after.handles,
              before.threads, after.threads);
  EXPECT_EQ(after.lowestFreeTls, before.lowestFreeTls);
  EXPECT_EQ(after.handles, before.handles);
  EXPECT_EQ(after.threads, before.threads);
}

INSTANTIATE_TEST_SUITE_P(Libraries, LoadUnload,
                         ::testing::Values(ReloadCase{"VoiceExports", 2000, VoiceExports},
                                           ReloadCase{"VoiceWorker", 50, VoiceWorker},
                                           ReloadCase{"ControlInit", 2000, ControlInit},
                                           ReloadCase{"PortDriver", 2000, PortDriver}),
                         [](const ::testing::TestParamInfo<ReloadCase>& info) { return info.param.name; });
