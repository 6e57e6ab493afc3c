// A fixture for the voice tests that load the shipped KVTRTP.dll (KVT_RTP_DLL names it): each test
// runs inside the tests' private network namespace with the box started (BoxRelay), the client's
// callbacks recorded (ClientRecord) and the library loaded on demand.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "BoxRelay.h"
#include "ClientRecord.h"
#include "NetTestSupport.h"
#include "RtpDll.h"

namespace kvttest {

class RtpLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RequireTestNamespace());
    ResetRecord();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    ASSERT_EQ(relay_.Start(kAudioPort, relaySeconds_), "");
  }

  void TearDown() override {
    RecordHold().Release();  // a worker still held lets go, so the close can end it
    if (dll_) {
      close_();
      FreeLibrary(dll_);
      dll_ = nullptr;
    }
    // The next test's box takes the same addresses: wait until this one has given them back.
    EXPECT_TRUE(relay_.Stop()) << "the box did not stop";
    WSACleanup();
  }

  void Load() {
    dll_ = LoadLibraryW(KVT_RTP_DLL);
    ASSERT_NE(dll_, nullptr) << GetLastError();
    open_ = Proc<RtpOpenFn>("RtpOpen");
    close_ = Proc<void (*)()>("RtpClose");
    isOpen_ = Proc<bool (*)()>("RtpIsOpen");
    setPtt_ = Proc<void (*)(bool)>("RtpSetPTT");
    micVolume_ = Proc<float (*)()>("RtpGetMicVolume");
    speakerVolume_ = Proc<float (*)()>("RtpGetSpeakerVolume");
    version_ = Proc<void (*)(int32_t*, int32_t*, int32_t*)>("RtpGetVersion");
    ASSERT_TRUE(open_ && close_ && isOpen_ && setPtt_ && micVolume_ && speakerVolume_ && version_);
  }

  // A session with the recording callbacks, 20 ms blocks both ways, the box at its address and
  // the test bed's output device.
  int32_t Open(int32_t jitterDelay = 2, int32_t jitterSize = 100, const wchar_t* ip = kBoxIp,
               const wchar_t* mic = L"", int32_t logEnable = 1) {
    return open_(logEnable, KeepStatus, KeepLine, ip, kAudioPort, 20, 20, jitterDelay, jitterSize, mic,
                 FirstOutName().c_str());
  }

  int relaySeconds_ = 200;  // how long the box may run, for a test that sets it before SetUp
  BoxRelay relay_;
  HMODULE dll_ = nullptr;
  RtpOpenFn open_ = nullptr;
  void (*close_)() = nullptr;
  bool (*isOpen_)() = nullptr;
  void (*setPtt_)(bool) = nullptr;
  float (*micVolume_)() = nullptr;
  float (*speakerVolume_)() = nullptr;
  void (*version_)(int32_t*, int32_t*, int32_t*) = nullptr;

 private:
  template <typename Fn>
  Fn Proc(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }
};

}  // namespace kvttest
