// The test side of box_relay.py: the box of the voice library's tests, in a network namespace
// of its own, reached through a socket on 127.0.0.1.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>

namespace kvttest {

// Where box_relay.py puts the box (its own namespace, beside the test side's 198.51.100.1), and
// the library's audio port that the tests open it with.
constexpr char kBoxAddress[] = "198.51.100.2";
constexpr wchar_t kBoxIp[] = L"198.51.100.2";
constexpr int32_t kAudioPort = 5004;

class BoxRelay {
 public:
  // The caller has started the socket layer.
  BoxRelay() = default;
  ~BoxRelay() { Stop(); }
  BoxRelay(const BoxRelay&) = delete;
  BoxRelay& operator=(const BoxRelay&) = delete;

  // Starts the relay for the library's `audioPort`, to end by itself after `seconds`, and waits
  // for its "ready". An empty text when it runs, otherwise what went wrong.
  std::string Start(int audioPort, int seconds = 200);
  // Ends the relay and waits for its "bye"; a busy relay may drop a single "quit", so it is sent
  // again until the relay answers. False when it never answered. The library should be closed
  // by then: what it sends is read and dropped first.
  bool Stop();

  // What the box sends to the library's audio port.
  void Send(const std::string& datagram) const;
  // The next datagram relayed from the library within `ms`, or from the relay itself.
  bool Receive(std::string& datagram, unsigned ms) const;
  // Waits, at most the hang bound, for `text`, dropping anything else (what the library sends).
  bool Await(const std::string& text) const;
  // The relay's "relay mark" comes back behind everything sent to the box before it.
  bool Mark() const {
    Send("relay mark");
    return Await("relay mark");
  }
  // The box sends, as fast as it can and until FloodOff, A-law frames the library plays (in
  // sequence) between datagrams it refuses as not of version 2 ("RtpSocket !RTP_VERSION_2").
  void FloodOn() const { Send("relay flood on"); }
  void FloodOff() const { Send("relay flood off"); }

 private:
  SOCKET test_ = INVALID_SOCKET;
  u_short relayPort_ = 0;
};

}  // namespace kvttest
