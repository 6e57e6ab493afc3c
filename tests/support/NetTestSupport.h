// Socket helpers for the Wine-side tests: the socket layer's start, a check that the local host name
// resolves to loopback, a UDP listener, and a collector of every datagram sent to a port.
#pragma once

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Wait.h"

// Starts the socket layer for the lifetime of the object.
class WinsockScope {
public:
    WinsockScope();
    ~WinsockScope();
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;
};

// Fails the current test with a clear message unless the local host name resolves to 127.0.0.0/8, which holds
// inside the private network namespace of scripts/test-windows.sh.
void RequireHostNameIsLoopback();

// Fails the current test with a message saying how to run it unless it runs inside the private
// network namespace of scripts/test-windows.sh: tests that make a second host change the
// namespace's links and addresses, which must never be the machine's own.
void RequireTestNamespace();

// Starts a Unix command from this Windows program and returns what it left in resultFile (a Unix
// path it writes whole, by a rename), or nothing if that did not come within waitMs. A Unix child
// cannot be waited for from here, so its result file is what tells that it is done.
std::optional<std::string> RunUnixCommand(const std::string& command, const std::string& resultFile, int waitMs);

// Which processes hold a UDP port, as the host's own tools see them (for the message of a test
// that found a fixed port taken).
std::string UdpPortHolders(uint16_t port);

// 127.0.0.1:port.
sockaddr_in Loopback(uint16_t port);

// The local port a socket is bound to; 0 when it is not bound.
uint16_t BoundPort(SOCKET s);

// A bound UDP socket on 127.0.0.1 that collects datagrams.
class UdpListener {
public:
    explicit UdpListener(uint16_t port, bool reuseAddress = false);
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    bool Bound() const { return socket_ != INVALID_SOCKET; }
    SOCKET Socket() const { return socket_; }
    uint16_t Port() const { return port_; }
    // The next datagram within waitMs, or nothing. Without a bound it waits for one that must come.
    std::optional<std::string> Next(int waitMs = HANG_MS);
    // Every datagram that arrives until none came for quietMs.
    std::vector<std::string> Drain(int quietMs);
    // Sender of the last datagram Next returned.
    const sockaddr_in& LastSender() const { return lastSender_; }
    // Sends a datagram from this socket to 127.0.0.1:port (or to the given address).
    int SendTo(uint16_t port, const std::string& data, const char* address = "127.0.0.1");

private:
    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    sockaddr_in lastSender_{};
};

// Every datagram sent to a port, taken on a thread of its own so none is lost while a test runs.
class DatagramCollector {
public:
    explicit DatagramCollector(uint16_t port);
    ~DatagramCollector();
    // Every datagram sent to the port before the call (and clears them).
    std::vector<std::string> Take();
    // Waits for a datagram containing every text (only a hang ends the wait without one).
    testing::AssertionResult WaitFor(const std::vector<std::string>& texts);
    // Datagrams sent to the port before the call that contain the text (they are kept).
    int Count(const std::string& text);
    // Every datagram so far, one a line (for a failure's message).
    std::string Text();
    bool Bound() const { return listener.Bound(); }

private:
    void TakeMarker();   // returns once every datagram sent before the call has been taken

    UdpListener listener;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::string> items;
    int markers = 0;
    std::thread thread;
};
