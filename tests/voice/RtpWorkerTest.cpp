// The session worker on its own under Wine: commands and their lines, the session record and
// its description, with the test bed's sound devices and a socket that talks to nobody.
#include <gtest/gtest.h>

#include <string>

#include "RTPThread.h"
#include "VoiceTestSupport.h"
#include "Wait.h"

using namespace kvt::voice;
using namespace kvt::voice::test;

namespace {

// Returns the first wave-out device's name, or an empty name when it cannot be read. Passing it as
// the speaker lets the session's device lookup succeed.
std::wstring FirstOutName() {
  WAVEOUTCAPSW caps{};
  return waveOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : L"";
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording is set up before the worker thread starts, so the line checks can see what the
    // thread logs from its start.
    RecordClientCallbacks();
    worker_ = static_cast<RTPThread*>(AfxBeginThread(RUNTIME_CLASS(RTPThread)));
    ASSERT_NE(worker_, nullptr);
  }
  void TearDown() override {
    // WM_QUIT ends the thread's message loop, and the object is deleted only after its thread
    // handle is signalled.
    worker_->PostThreadMessage(WM_QUIT, 0, 0);
    WaitForSingleObject(worker_->m_hThread, INFINITE);
    delete worker_;
  }
  void Command(WPARAM command) { worker_->PostThreadMessage(WM_RTPCNTRL, command, 0); }
  // Every message posted so far has been handled once a marker line has come.
  void Settle() {
    // The marker lines already logged are counted first, so an earlier marker cannot end the wait.
    const size_t want = CountLine(L"[RTP] RTPCNTRL_PTT_DEACTIVATED") + 1;
    Command(RTPCNTRL_PTT_DEACTIVATED);
    ASSERT_TRUE(WaitFor([&] { return CountLine(L"[RTP] RTPCNTRL_PTT_DEACTIVATED") >= static_cast<int>(want); },
                        std::to_string(want) + " lines \"[RTP] RTPCNTRL_PTT_DEACTIVATED\""));
  }

  RTPThread* worker_ = nullptr;
};

}  // namespace

TEST_F(WorkerTest, CommandsBeforeASessionGiveOnlyTheirLines) {
  // Commands 0 and 8 log nothing, and with no session the known commands log only their own lines.
  Command(0);
  Command(8);
  Command(RTPCNTRL_PTT_ACTIVATED);
  Command(RTPCNTRL_MIC_ON);
  Settle();
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"[RTP] RTPCNTRL_PTT_ACTIVATED",
                                                L"[RTP] RTPCNTRL_MIC_ON",
                                                L"[RTP] RTPCNTRL_PTT_DEACTIVATED"}));
  EXPECT_EQ(worker_->session.load(), nullptr);
}

TEST_F(WorkerTest, ASessionIsDescribedCreatedOnItsPortAndSwitchedOnce) {
  // An empty microphone name picks device 0, and port 70000 is cut to 16 bits, giving 4464 both
  // locally and remotely.
  worker_->CreateSession(htonl(INADDR_LOOPBACK), 0, 20, 20, L"", FirstOutName().c_str(), 3, 10,
                         70000);
  ASSERT_FALSE(Lines().empty());
  const std::wstring& described = Lines().front();
  EXPECT_EQ(described.rfind(L"[RTP] New Session SESSION\n{\n\tChannel=0\n\tSpeaker = 0 - ", 0), 0u)
      << described.c_str();
  EXPECT_NE(described.find(L"\n\tMic = 0 - \n\tBlockSz Speaker=20\n\tBlockSz Mic=20\n"
                           L"\tJitterDelay=3\n\tJitterSize=10\n\tAudioPort=70000\n}"),
            std::wstring::npos);
  // Each MIC_ON logs a line, but only the first starts capture. The second MIC_OFF stops nothing
  // more, and the second AUDIO_ON starts no second playback. The microphone ends off and the audio
  // on.
  Command(RTPCNTRL_MIC_ON);
  Command(RTPCNTRL_MIC_ON);
  Command(RTPCNTRL_MIC_OFF);
  Command(RTPCNTRL_MIC_OFF);
  Command(RTPCNTRL_AUDIO_ON);
  Command(RTPCNTRL_AUDIO_ON);
  Settle();
  EXPECT_EQ(CountLine(L"[RTP] RTPCNTRL_CREATE_SESS"), 1);
  EXPECT_EQ(CountLine(L"[RTP] Ports used: local 4464, remote 4464"), 1);
  EXPECT_EQ(CountLine(L"[RTP] RTPCNTRL_MIC_ON"), 2);
  EXPECT_EQ(CountLine(L"[RTP] WaveIn::StartCapture True"), 1);
  EXPECT_EQ(CountLine(L"[RTP] WaveIn::StopCapture"), 1);
  EXPECT_EQ(CountLine(L"[RTP] Start Playback"), 1);
  UnicastRTP* session = worker_->session.load();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->engine().micOn);
  EXPECT_TRUE(session->engine().audioOn);
}

TEST_F(WorkerTest, UnknownDevicesFailTheLookUpAndPostNothing) {
  // The lookup throws from CreateSession in the calling thread, so no create command reaches the
  // worker.
  EXPECT_THROW(worker_->CreateSession(htonl(INADDR_LOOPBACK), 0, 20, 20, L"no such microphone",
                                      FirstOutName().c_str(), 3, 10, 5004),
               InvalidAudioDevice);
  EXPECT_THROW(worker_->CreateSession(htonl(INADDR_LOOPBACK), 0, 20, 20, L"",
                                      L"no such speaker", 3, 10, 5004),
               InvalidAudioDevice);
  Settle();
  EXPECT_EQ(CountLine(L"[RTP] RTPCNTRL_CREATE_SESS"), 0);
  EXPECT_EQ(worker_->session.load(), nullptr);
}

TEST_F(WorkerTest, ATakenPortLeavesTheSessionWithoutConnection) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // Holds UDP port 5006 on any local address, so the session's own socket on that port fails.
  SOCKET taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5006);
  bind(taken, reinterpret_cast<sockaddr*>(&local), sizeof local);
  worker_->CreateSession(htonl(INADDR_LOOPBACK), 0, 20, 20, L"", FirstOutName().c_str(), 3, 10,
                         5006);
  Settle();
  closesocket(taken);
  WSACleanup();
  EXPECT_EQ(CountLine(L"[RTP] Failed to create RTP socket on port local 5006, remote 5006"), 1);
  EXPECT_EQ(CountLine(L"[RTP] Failed to create connection for sound transport"), 1);
  // The session record exists even though its connection failed.
  EXPECT_NE(worker_->session.load(), nullptr);
}

// A level read that comes after the worker's end has taken its session away reads no session.
TEST_F(WorkerTest, TheLevelsOfAWorkerWhoseSessionHasEndedAreZero) {
  worker_->CreateSession(htonl(INADDR_LOOPBACK), 0, 20, 20, L"", FirstOutName().c_str(), 3, 10,
                         5008);
  Command(RTPCNTRL_MIC_ON);
  // The test bed's microphone fills blocks (silence, whose level is 2.6).
  ASSERT_TRUE(WaitFor([&] { return worker_->Level(true) != 0.0f; }, "a microphone level other than 0"));
  // Stop ends the worker, and the wait is bounded so that a hang fails the test instead of
  // blocking it.
  worker_->Stop(nullptr);
  ASSERT_EQ(WaitForSingleObject(worker_->m_hThread, static_cast<DWORD>(kvttest::HANG_BOUND.count())),
            WAIT_OBJECT_0);
  ASSERT_EQ(worker_->session.load(), nullptr);
  EXPECT_EQ(worker_->Level(true), 0.0f);
  EXPECT_EQ(worker_->Level(false), 0.0f);
}

