// One voice session on the worker thread: the output and input devices, the jitter buffer and
// playout (through SessionEngine), and the socket to the box. RTPManager is the engine with its
// devices; UnicastRTP adds the socket and the transmit path.
#pragma once

#include <memory>
#include <vector>

#include "RtpSocket.h"
#include "SessionEngine.h"
#include "SessionParams.h"
#include "WaveIn.h"
#include "WaveOut.h"

namespace kvt::voice {

class IVOIPOutputStream {
 public:
  virtual void Write(const std::vector<int16_t>& samples) = 0;

 protected:
  ~IVOIPOutputStream() = default;
};

class RTPManager : public IWaveInCallback,
                   public RTPCallback,
                   public IVOIPOutputStream,
                   protected SessionSink {
 public:
  // Opens the output and input devices the parameters name; failures are logged.
  RTPManager(const SessionParams& params, const WaveApi& api = SystemWaveApi());
  RTPManager(const RTPManager&) = delete;
  RTPManager& operator=(const RTPManager&) = delete;

  void OnData(WAVEHDR* header) override;
  void OnPacket(const RtpHeader& header, const uint8_t* payload) override;
  void SetPlayback(bool on) { engine_.SetPlayback(on); }
  // At the module's unload: both devices reset and left open (see WaveOut::Abandon).
  void AbandonDevices() {
    input_.Abandon();
    output_.Abandon();
  }

  SessionEngine& engine() { return engine_; }
  WaveIn& input() { return input_; }
  WaveOut& output() { return output_; }

 protected:
  ~RTPManager() = default;

  void Log(const std::wstring& line) override;
  bool Report(int32_t code) override;
  void Play(const int16_t* samples, uint32_t count) override;
  void SwitchOutput(bool on) override;
  int64_t Seconds() override;

  SessionParams params_;
  SessionEngine engine_;
  WaveOut output_;
  WaveIn input_;
  std::vector<int16_t> block_;
};

class UnicastRTP : public RTPManager {
 public:
  using RTPManager::RTPManager;
  virtual ~UnicastRTP();

  void Write(const std::vector<int16_t>& samples) override;
  // A new socket bound to `port` and connected to the box on the same port.
  bool OpenSocket(uint16_t port, uint32_t address);
  void CloseSocket() { socket_.reset(); }

 private:
  std::unique_ptr<RtpUnicastRxTx> socket_;
  RtpHeader txHeader_;
  std::vector<uint8_t> txPayload_;
};

// The registry switch "SoundOn": its DWORD value, 0 when the key or value is missing or its
// data is not 4 bytes.
uint32_t ReadSoundOn();

}  // namespace kvt::voice
