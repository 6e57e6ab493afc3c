/*
 * Builds a voice session from its parameters and routes audio through it: captured blocks go from
 * the input device through the engine to the socket, received packets go from the socket to the
 * engine, and the engine plays through the output device and reports through the client callbacks.
 * RTPManager owns the engine and both devices; UnicastRTP adds the socket and sends only while the
 * microphone is on. The SoundOn registry value is read afresh for each sent block.
 */
#include "RtpSession.h"

#include <algorithm>

#include "ClientCallbacks.h"
#include "VoiceClock.h"
#include "VoiceConstants.h"

namespace kvt::voice {
namespace {

constexpr wchar_t kRegistryKey[] = L"Software\\Halvoren\\Wireloom";

AudioFormat Format(uint32_t blockMs) { return AudioFormat{8000, 16, blockMs, 1}; }

// Packets held before playout; a negative delay holds none, as 0 does.
int32_t PlayoutDelay(const SessionParams& params) { return std::max<int32_t>(params.jitterDelay, 0); }

}  // namespace

uint32_t ReadSoundOn() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return 0;
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status =
      RegQueryValueExW(key, L"SoundOn", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Shorter data would leave bytes of the value unset, longer data is not read at all.
  return status == ERROR_SUCCESS && size == sizeof value ? value : 0;
}

RTPManager::RTPManager(const SessionParams& params, const WaveApi& api)
    : params_(params),
      engine_(*this, PlayoutDelay(params), params.jitterSize),
      output_(Format(params.packetsizeSpk), params.jitterSize,
              static_cast<int32_t>(params.packetsizeSpk / params.packetsizeMic), api),
      input_(Format(params.packetsizeMic), api) {
  // The output opens with the clamped playout delay, so a jitterDelay of -3 opens it with 0.
  if (!output_.Open(params.speakerDevice, 0, static_cast<uint32_t>(PlayoutDelay(params)))) {
    RtpLog(L"RTPManager failed to create WaveOut");
  }
  input_.Open(params.micDevice, this);
}

void RTPManager::OnData(WAVEHDR* header) {
  // Two bytes per 16-bit sample: 320 recorded bytes give 160 samples.
  const uint32_t count = header->dwBytesRecorded / 2;
  const auto* samples = reinterpret_cast<const int16_t*>(header->lpData);
  // A block the engine rejects is neither copied nor sent.
  if (!engine_.MeasureCaptured(samples, count)) return;
  block_.assign(samples, samples + count);
  Write(block_);
}

void RTPManager::OnPacket(const RtpHeader& header, const uint8_t* payload) {
  engine_.OnPacket(header, payload);
}

void RTPManager::Log(const std::wstring& line) { RtpLog(L"%s", line.c_str()); }

bool RTPManager::Report(int32_t code) { return ReportStatus(code, 0); }

void RTPManager::Play(const int16_t* samples, uint32_t count) {
  // The device takes bytes, so count samples become twice as many bytes.
  output_.Write(samples, 2 * count);
}

void RTPManager::SwitchOutput(bool on) { output_.SwitchPlayback(on); }

// A clock the user cannot set: a change of the system time must not stop or flood the reports.
int64_t RTPManager::Seconds() { return static_cast<int64_t>(voiceClock->NowMs() / 1000); }

// The socket is destroyed before the base members it calls back into.
UnicastRTP::~UnicastRTP() { socket_.reset(); }

void UnicastRTP::Write(const std::vector<int16_t>& samples) {
  if (!engine_.micOn || !socket_) return;
  engine_.BuildTransmit(samples.data(), static_cast<uint32_t>(samples.size()), ReadSoundOn(),
                        txHeader_, txPayload_);
  socket_->SendPacket(txHeader_, txPayload_.data());
}

bool UnicastRTP::OpenSocket(uint16_t port, uint32_t address) {
  socket_ = std::make_unique<RtpUnicastRxTx>();
  // Set before Open, so packets arriving once the socket is open are routed to this session.
  socket_->callback = this;
  if (!socket_->Open(address, port, port)) return false;
  engine_.audioOn = false;
  engine_.micOn = false;
  engine_.soundOn = false;
  return true;
}

}  // namespace kvt::voice
