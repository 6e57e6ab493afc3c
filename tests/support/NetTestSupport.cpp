/*
 * Socket and process helpers for the Wine-side tests. WinsockScope pairs WSAStartup with
 * WSACleanup, and the two Require checks fail the calling test outside the private namespace.
 * RunUnixCommand starts a Unix command through Wine and polls for its result file. UdpListener
 * owns one loopback UDP socket that Next waits on with select. DatagramCollector runs Next on a
 * thread of its own into a list guarded by lock, and Take and Count first pass a marker through
 * that thread before they read the list.
 */
#include "NetTestSupport.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>

WinsockScope::WinsockScope()
{
    WSADATA data;
    // Winsock counts its starts, so nested scopes work: each WSAStartup here is matched by the
    // WSACleanup in the destructor.
    WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockScope::~WinsockScope()
{
    WSACleanup();
}

void RequireTestNamespace()
{
    const char* inside = std::getenv("KVT_TEST_NETNS");
    // Only the exact value "1" passes; an unset variable or any other value fails. ASSERT_TRUE
    // returns from this function only, and records the failure on the current test.
    ASSERT_TRUE(inside != nullptr && std::string(inside) == "1")
        << "this test needs the tests' private network namespace: run it with "
           "scripts/test-windows.sh <build-dir> -R <test name>";
}

std::optional<std::string> RunUnixCommand(const std::string& command, const std::string& resultFile, int waitMs)
{
    // CreateProcessA needs a writable command-line buffer, hence the copy.
    std::string line = command;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return std::nullopt;
    // Both handles are closed at once: the child is never waited for, only its result file is
    // watched.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string windowsName = "Z:" + resultFile;   // Wine maps the Unix root to drive Z:
    for (char& c : windowsName)
        if (c == '/') c = '\\';
    // Polls every 20 ms, so the 10000 ms of UdpPortHolders allow up to 500 tries.
    for (int waited = 0; waited < waitMs; waited += 20) {
        std::ifstream in(windowsName);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            in.close();
            // The file is deleted once read, so a later call with the same path cannot find a
            // stale answer.
            DeleteFileA(windowsName.c_str());
            return text.str();
        }
        Sleep(20);
    }
    return std::nullopt;
}

std::string UdpPortHolders(uint16_t port)
{
    // The process id and the port in the name keep concurrent test processes and ports from
    // sharing a result file.
    const std::string done = "/tmp/kvt-holders-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(port);
    // ss writes into a .part file that is renamed only when ss has ended, so the file
    // RunUnixCommand finds is always whole. 2>&1 also puts ss's errors into the answer.
    const std::string command = "/bin/sh -c \"ss -uanp 'sport = :" + std::to_string(port) + "' > " + done +
                                ".part 2>&1; mv " + done + ".part " + done + "\"";
    return RunUnixCommand(command, done, 10000).value_or("(no answer)");
}

void RequireHostNameIsLoopback()
{
    WinsockScope winsock;
    char name[256] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so name stays terminated.
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0) << "gethostname failed: " << WSAGetLastError();
    const hostent* entry = gethostbyname(name);
    ASSERT_NE(entry, nullptr) << "the local host name \"" << name << "\" does not resolve";
    ASSERT_EQ(entry->h_addrtype, AF_INET);
    in_addr first;
    std::memcpy(&first, entry->h_addr_list[0], sizeof(first));
    ASSERT_EQ(ntohl(first.s_addr) >> 24, 127u)
        << "the local host name \"" << name << "\" resolves to " << inet_ntoa(first)
        << ", not to loopback: run the Wine tests through scripts/test-windows.sh, which gives them a private "
           "network namespace where only loopback exists";
}

UdpListener::UdpListener(uint16_t port, bool reuseAddress) : port_(port)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // On every failure path socket_ stays INVALID_SOCKET, which Bound, Next and the destructor all
    // check.
    if (s == INVALID_SOCKET)
        return;
    if (reuseAddress) {
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(s);
        return;
    }
    // With port 0 the system picks a free port; getsockname reads it back so Port reports the real
    // one.
    if (port == 0) {
        int length = sizeof(address);
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    socket_ = s;
}

UdpListener::~UdpListener()
{
    if (socket_ != INVALID_SOCKET)
        closesocket(socket_);
}

std::optional<std::string> UdpListener::Next(int waitMs)
{
    if (socket_ == INVALID_SOCKET)
        return std::nullopt;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    // waitMs split into seconds and microseconds: 1500 ms gives {1, 500000}.
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    // Only a result of exactly 1, this socket readable, goes on to read; a time-out (0) and an
    // error both give nothing.
    if (select(0, &readable, nullptr, nullptr, &timeout) != 1)
        return std::nullopt;
    // 65536 bytes hold any UDP datagram whole; the string is then shrunk to the length received.
    std::string data(65536, '\0');
    int fromLength = sizeof(lastSender_);
    int n = recvfrom(socket_, data.data(), static_cast<int>(data.size()), 0,
                     reinterpret_cast<sockaddr*>(&lastSender_), &fromLength);
    if (n < 0)
        return std::nullopt;
    data.resize(static_cast<size_t>(n));
    return data;
}

std::vector<std::string> UdpListener::Drain(int quietMs)
{
    std::vector<std::string> all;
    // Ends at the first Next that waits quietMs with nothing, so the call lasts at least quietMs.
    while (auto datagram = Next(quietMs))
        all.push_back(*datagram);
    return all;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t BoundPort(SOCKET s)
{
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int UdpListener::SendTo(uint16_t port, const std::string& data, const char* address)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address);
    return sendto(socket_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to));
}

// ---- DatagramCollector ----

DatagramCollector::DatagramCollector(uint16_t port) : listener(port)
{
    // The thread polls in 20 ms steps, so it sees stop within about 20 ms. It is declared after
    // every member the lambda uses, so they exist before it starts.
    thread = std::thread([this] {
        while (!stop.load()) {
            if (auto datagram = listener.Next(20)) {
                std::lock_guard<std::mutex> guard(lock);
                items.push_back(*datagram);
            }
        }
    });
}

DatagramCollector::~DatagramCollector()
{
    // stop is set before join, so the thread ends its last Next before listener and items are
    // destroyed.
    stop = true;
    thread.join();
}

void DatagramCollector::TakeMarker()
{
    // Lines are taken on the collector's thread a little after they were sent: a marker sent now
    // arrives behind every line sent before, so once it is seen nothing sent earlier is missing.
    const std::string marker = "collector marker " + std::to_string(++markers);
    // Sent from the listener's own socket to its own port, so it queues behind everything already
    // there.
    listener.SendTo(listener.Port(), marker);
    EXPECT_TRUE(kvttest::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        const auto at = std::find(items.begin(), items.end(), marker);
        if (at == items.end())
            return false;
        // The marker is erased, so it never shows in Take, Count or Text.
        items.erase(at);
        return true;
    }, "the collector's marker"));
}

std::vector<std::string> DatagramCollector::Take()
{
    TakeMarker();
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> all;
    // The swap leaves items empty under the lock, so the next Take returns only later datagrams.
    all.swap(items);
    return all;
}

testing::AssertionResult DatagramCollector::WaitFor(const std::vector<std::string>& texts)
{
    std::string what = "a datagram with";
    for (const std::string& text : texts)
        what += " \"" + text + "\"";
    return kvttest::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& item : items) {
            bool all = true;
            for (const std::string& text : texts)
                all = all && item.find(text) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }, what);
}

int DatagramCollector::Count(const std::string& text)
{
    TakeMarker();
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    for (const std::string& item : items)
        count += item.find(text) != std::string::npos;
    return count;
}

std::string DatagramCollector::Text()
{
    // No marker here, so datagrams still on their way may be missing.
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    return text;
}
