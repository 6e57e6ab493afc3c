/*
 * A fake waveOut and waveIn device behind a WaveApi table of lambdas, all working on one
 * file-level FakeWave. Opens record the format, flags and callback event; prepares and queued
 * buffers mark headers, and the headers wait in a FIFO queue. Reset, stop, PlayOne and FillOne
 * take headers off the front and return them the way the system does: marked done, then the event
 * set. Every call is appended to calls, and protocol breaches go to faults without failing the
 * call, so a test checks both afterwards. Failures are injected by result fields or by call index.
 */
#include "FakeWaveDevice.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvt::voice::test {
namespace {

FakeWave fake;
// These handle values are only handed back, never dereferenced; they differ so output and input
// can be told apart.
const HWAVEOUT kOut = reinterpret_cast<HWAVEOUT>(0x5150);
const HWAVEIN kIn = reinterpret_cast<HWAVEIN>(0x5151);

// As the system's device does for an event callback: the header is marked done, then the
// event is set.
void Return(WAVEHDR* header) {
  // Clearing WHDR_INQUEUE is what lets Unprepare accept the header afterwards.
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  SetEvent(reinterpret_cast<HANDLE>(fake.callback));
}

template <typename Caps>
MMRESULT GetCaps(const std::vector<FakeDevice>& devices, UINT_PTR id, Caps* caps, UINT size) {
  // An index past the list, such as id 2 with two devices, or a struct size that is not the caps
  // type's, both give MMSYSERR_BADDEVICEID.
  if (id >= devices.size() || size != sizeof(Caps)) return MMSYSERR_BADDEVICEID;
  if (devices[id].capsFail) return MMSYSERR_NODRIVER;
  *caps = {};
  // At most MAXPNAMELEN-1 characters are copied into the zeroed struct, so a longer name is cut
  // and stays terminated.
  wcsncpy(caps->szPname, devices[id].name.c_str(), MAXPNAMELEN - 1);
  return MMSYSERR_NOERROR;
}

template <typename Handle>
MMRESULT Open(Handle* handle, Handle value, UINT id, LPCWAVEFORMATEX format, DWORD_PTR callback,
              DWORD_PTR instance, DWORD flags) {
  fake.calls.push_back("open");
  // An injected failure still records "open" but leaves the handle, the counters and the open
  // state untouched.
  if (fake.openResult != MMSYSERR_NOERROR) return fake.openResult;
  // A non-event callback is only noted as a fault; the open still succeeds.
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_EVENT || !callback) {
    fake.faults.push_back("no event callback");
  }
  ++fake.opens;
  fake.open = true;
  fake.paused = false;
  fake.openedId = id;
  fake.openFlags = flags;
  fake.openedFormat = *format;
  fake.callback = callback;
  fake.instance = instance;
  *handle = value;
  return MMSYSERR_NOERROR;
}

MMRESULT Prepare(LPWAVEHDR header) {
  // Post-increment makes the index 0-based: failPrepareAt 2 fails the third prepare and leaves
  // that header unprepared, while -1 never matches.
  if (fake.prepareCalls++ == fake.failPrepareAt) return fake.failResult;
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(LPWAVEHDR header) {
  // As the system does, a header still in the queue cannot be unprepared.
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT Queue(LPWAVEHDR header, const char* call) {
  std::lock_guard<std::mutex> hold(fake.lock);
  fake.calls.push_back(call);
  // Writes and adds share one counter, and the failing call is counted although nothing is queued.
  if (fake.writeCalls++ == fake.failWriteAt) return fake.failResult;
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  // A second queueing of the same header is noted, and the header is still queued again.
  if (std::find(fake.queue.begin(), fake.queue.end(), header) != fake.queue.end()) {
    fake.faults.push_back("buffer queued twice");
  }
  header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
  fake.queue.push_back(header);
  return MMSYSERR_NOERROR;
}

// Every queued buffer is marked done before the reset returns.
MMRESULT Reset() {
  // Headers come back oldest first, with the event set for each one.
  fake.calls.push_back("reset");
  while (!fake.queue.empty()) {
    WAVEHDR* header = fake.queue.front();
    fake.queue.pop_front();
    Return(header);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT Close() {
  fake.calls.push_back("close");
  // While buffers are queued the close is refused, so a reset has to come first; a successful
  // close sets the event once more.
  if (!fake.queue.empty()) return WAVERR_STILLPLAYING;
  fake.open = false;
  SetEvent(reinterpret_cast<HANDLE>(fake.callback));
  return MMSYSERR_NOERROR;
}

// Output entries come first, then input ones; both work on the same fake, so either device's open,
// reset or close changes the same state.
const WaveApi api{
    [] { return static_cast<UINT>(fake.outDevices.size()); },
    [](UINT_PTR id, LPWAVEOUTCAPSW caps, UINT size) { return GetCaps(fake.outDevices, id, caps, size); },
    [](LPHWAVEOUT h, UINT id, LPCWAVEFORMATEX f, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) {
      return Open(h, kOut, id, f, cb, inst, flags);
    },
    [](HWAVEOUT, LPWAVEHDR h, UINT) { return Prepare(h); },
    [](HWAVEOUT, LPWAVEHDR h, UINT) { return Unprepare(h); },
    [](HWAVEOUT, LPWAVEHDR h, UINT) { return Queue(h, "write"); },
    [](HWAVEOUT) -> MMRESULT {
      // Pausing only sets the flag; PlayOne returns nothing while it is set.
      fake.calls.push_back("pause");
      fake.paused = true;
      return MMSYSERR_NOERROR;
    },
    [](HWAVEOUT) -> MMRESULT {
      fake.calls.push_back("restart");
      fake.paused = false;
      return MMSYSERR_NOERROR;
    },
    [](HWAVEOUT) { return Reset(); },
    [](HWAVEOUT) { return Close(); },
    [] { return static_cast<UINT>(fake.inDevices.size()); },
    [](UINT_PTR id, LPWAVEINCAPSW caps, UINT size) { return GetCaps(fake.inDevices, id, caps, size); },
    [](LPHWAVEIN h, UINT id, LPCWAVEFORMATEX f, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) {
      return Open(h, kIn, id, f, cb, inst, flags);
    },
    [](HWAVEIN, LPWAVEHDR h, UINT) { return Prepare(h); },
    [](HWAVEIN, LPWAVEHDR h, UINT) { return Unprepare(h); },
    [](HWAVEIN, LPWAVEHDR h, UINT) { return Queue(h, "add"); },
    [](HWAVEIN) -> MMRESULT {
      fake.calls.push_back("start");
      // An injected failure leaves started false, so FillOne keeps refusing.
      if (fake.startResult != MMSYSERR_NOERROR) return fake.startResult;
      fake.started = true;
      return MMSYSERR_NOERROR;
    },
    [](HWAVEIN) -> MMRESULT {
      fake.calls.push_back("stop");
      fake.started = false;
      // The buffer being filled comes back with what it holds; the others stay queued.
      if (!fake.partial.empty() && !fake.queue.empty()) {
        WAVEHDR* header = fake.queue.front();
        fake.queue.pop_front();
        std::memcpy(header->lpData, fake.partial.data(), fake.partial.size());
        header->dwBytesRecorded = static_cast<DWORD>(fake.partial.size());
        fake.partial.clear();
        Return(header);
      }
      return MMSYSERR_NOERROR;
    },
    [](HWAVEIN) { return Reset(); },
    [](HWAVEIN) { return Close(); },
};

}  // namespace

bool FakeWave::PlayOne() {
  // Returning false lets a test loop until the queue is empty or the device is paused.
  if (queue.empty() || paused) return false;
  WAVEHDR* header = queue.front();
  queue.pop_front();
  Return(header);
  return true;
}

bool FakeWave::FillOne(const std::vector<uint8_t>& data) {
  WAVEHDR* header = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    // The lock covers only the dequeue, because the worker queues buffers again concurrently.
    if (queue.empty() || !started) return false;
    header = queue.front();
    queue.pop_front();
  }
  // An oversized fill is noted and the copy is cut to the buffer, yet dwBytesRecorded keeps the
  // size given: 400 bytes into a 320-byte buffer copies 320 and records 400.
  if (data.size() > header->dwBufferLength) faults.push_back("fill larger than buffer");
  std::memcpy(header->lpData, data.data(), std::min<size_t>(data.size(), header->dwBufferLength));
  header->dwBytesRecorded = static_cast<DWORD>(data.size());
  Return(header);
  return true;
}

FakeWave& Fake() { return fake; }

// Destroying and rebuilding in place restores every default, including the unassignable mutex,
// while the address that Fake() and the lambdas use stays the same. No other thread may use the
// fake during this.
void ResetFake() {
  fake.~FakeWave();
  new (&fake) FakeWave();
}
const WaveApi& FakeWaveApi() { return api; }

}  // namespace kvt::voice::test
