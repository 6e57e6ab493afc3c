// porthost: a serial program on a port of the real KVTPort.dll, hosted by the framework stand-in.
// It loads the driver, adds one device with the PortName given, and then, for each open: opens
// the port, sets baud rate, time-outs and wait mask as a serial program does, starts a wait for
// received characters, writes the bytes, waits for the answer and reads it, and closes the port.
// Then it removes the device and unloads the driver. Prints what it sent and read; exits 0 when
// every open read an answer and the framework contract held, else 1 (2 for a usage error).
//
// Each handler family tells in its own way that the port holds nothing more to read: a read with
// no data, a read that fails, a read that times out, or a read the driver keeps until data comes.
// porthost takes each of them as the end of what the port holds for now, and a kept read as one
// that the next data completes (or the close ends).
//
// Usage: porthost.exe COM<n> <hex bytes> [--opens N] [--wait-ms M] [--read-timeout-ms T]
//                     [--go-event <name>] [--skip-baud-rate] [--read-first] [--listen]
//                     [--driver <path>]
//   --opens            opens, each with the same write and read, on one loaded driver (default 1)
//   --wait-ms          how long each open waits for the first answer (default 5000)
//   --read-timeout-ms  the read time-out a read may wait for data (default 0: reads return at once,
//                      as far as the port's family lets them)
//   --go-event         after each open, wait (at most a minute) until the named event is set
//                      before the port is set up: a program that opens its port, then waits for
//                      its user; the event is made by whoever runs porthost
//   --skip-baud-rate   set no baud rate
//   --read-first       read what the port holds before writing (its first read is given the time
//                      of a settings request)
//   --listen           write nothing: after the set-up, one read (with the read time-out) of what
//                      the radio sends unasked; every open must read some
//   --driver           the driver (default ..\..\dist\KVTPort.dll from porthost.exe's folder, as
//                      the build tree lays them out)
//
// Wine's SetupAPI knows no physical-device-object name, which the driver asks for when its device
// is added. porthost therefore loads the SetupAPI stand-in fake\setupapi.dll (built beside it)
// before the driver, and Wine keeps that module for the driver's imports only when porthost.exe
// has the DLL override setupapi=native,builtin; tools/porthost/wine-override.sh writes it.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DriverHost.h"
#include "DriverIds.h"
#include "SerialDefs.h"

using namespace serial;

namespace {

constexpr unsigned OPEN_MS = 60000;       // the open: without a gateway its settings search takes ~36 s
constexpr unsigned STEP_MS = 15000;       // one request of the set-up
constexpr unsigned QUIET_MS = 300;        // no further data for this long ends an answer
constexpr unsigned GO_MS = 60000;         // the longest wait for the go event
constexpr unsigned KEPT_MS = 50;          // a read still pending after this is waited for with the events
// A read before any write may first have to ask the gateway for the port's settings, which takes
// up to three request cycles of 3 s when a request is lost: only a read still pending after this
// is one the family keeps.
constexpr unsigned FIRST_READ_MS = STEP_MS;
constexpr size_t READ_SIZE = 1024;

struct Options {
    std::wstring portName;
    std::vector<uint8_t> bytes;
    int opens = 1;
    unsigned waitMs = 5000;
    unsigned readTimeoutMs = 0;
    std::string goEvent;
    bool skipBaudRate = false;
    bool readFirst = false;
    bool listen = false;
    std::wstring driver;
};

bool ParseHex(const char* text, std::vector<uint8_t>& out)
{
    std::string digits;
    for (const char* c = text; *c; ++c)
        if (*c != ' ' && *c != ':')
            digits += *c;
    if (digits.empty() || digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

bool ParsePortName(const char* text, std::wstring& out)
{
    if (_strnicmp(text, "COM", 3) != 0 || text[3] < '1' || text[3] > '9')
        return false;
    for (const char* c = text + 3; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    out = L"COM" + std::wstring(text + 3, text + std::strlen(text));
    return true;
}

std::wstring Here()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

bool ParseArgs(int argc, char** argv, Options& options)
{
    if (argc < 3 || !ParsePortName(argv[1], options.portName) || !ParseHex(argv[2], options.bytes))
        return false;
    options.driver = Here() + L"..\\..\\dist\\KVTPort.dll";
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--skip-baud-rate") {
            options.skipBaudRate = true;
            continue;
        }
        if (name == "--read-first") {
            options.readFirst = true;
            continue;
        }
        if (name == "--listen") {
            options.listen = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--opens")
            options.opens = std::atoi(value);
        else if (name == "--wait-ms")
            options.waitMs = static_cast<unsigned>(std::atoi(value));
        else if (name == "--go-event")
            options.goEvent = value;
        else if (name == "--read-timeout-ms")
            options.readTimeoutMs = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (name == "--driver")
            options.driver = std::wstring(value, value + std::strlen(value));
        else
            return false;
    }
    return options.opens >= 1 && options.waitMs > 0;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char item[4];
    for (uint8_t b : bytes) {
        std::snprintf(item, sizeof item, "%s%02X", text.empty() ? "" : " ", b);
        text += item;
    }
    return text;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// One serial program's session on the open port.
class Session {
public:
    Session(umdfhost::Host& requests, int number) : requests(requests), number(number) {}

    bool Failed(const char* what, HRESULT status = S_OK)
    {
        std::printf("open %d: FAILED %s", number, what);
        if (status != S_OK)
            std::printf(" (status 0x%08lX)", static_cast<unsigned long>(status));
        std::printf("\n");
        return false;
    }

    // Sends the request and waits for its completion with S_OK.
    bool Done(umdfhost::HostRequest* request, const char* what, unsigned limitMs = STEP_MS)
    {
        if (!request->WaitCompleted(limitMs))
            return Failed(what, HRESULT(0x10000102));
        if (request->Status() != S_OK)
            return Failed(what, request->Status());
        // Some setters complete before they store: let them return before the next request.
        requests.WaitCallbacksReturned(limitMs);
        return true;
    }

    bool Run(const Options& options, HANDLE go)
    {
        if (!Done(requests.Create(), "to open the port", OPEN_MS))
            return false;
        std::printf("open %d: opened\n", number);
        if (go != nullptr) {
            if (WaitForSingleObject(go, GO_MS) != WAIT_OBJECT_0)
                return Failed("waiting for the go event");
            std::printf("open %d: go\n", number);
        }
        // As a serial program sets up a port: line speed, read time-outs (return at once, or wait
        // up to a total), and the events it waits for.
        const SERIAL_TIMEOUTS timeouts = options.readTimeoutMs == 0
                                             ? SERIAL_TIMEOUTS{MAXDWORD, 0, 0, 0, 0}
                                             : SERIAL_TIMEOUTS{0, 0, options.readTimeoutMs, 0, 0};
        std::vector<uint8_t> timeoutBytes(sizeof timeouts);
        std::memcpy(timeoutBytes.data(), &timeouts, sizeof timeouts);
        if ((!options.skipBaudRate &&
             !Done(requests.Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(19200), 0), "to set the baud rate")) ||
            !Done(requests.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, timeoutBytes, 0), "to set the time-outs") ||
            !Done(requests.Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG), 0),
                  "to set the wait mask"))
            return false;

        if (options.listen)
            return Listen(options.readTimeoutMs);
        if (options.readFirst) {
            std::vector<uint8_t> before;
            if (!ReadWhatThePortHolds(before, FIRST_READ_MS))
                return false;
            std::printf("open %d: read before writing %zu bytes: %s\n", number, before.size(), Hex(before).c_str());
        }

        // The wait is pending before the write, so an answer cannot slip by unnoticed (requests are
        // dispatched on threads of their own: the write must not overtake the wait).
        const std::vector<uint8_t>& bytes = options.bytes;
        umdfhost::HostRequest* wait = requests.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        if (!WaitPending(wait))
            return Failed("to start the wait for the answer");
        umdfhost::HostRequest* write = requests.Write(bytes);
        if (!write->WaitCompleted(STEP_MS) || write->Status() != S_OK || write->Information() != bytes.size())
            return Failed("to write", write->Status());
        std::printf("open %d: sent %zu bytes: %s\n", number, bytes.size(), Hex(bytes).c_str());

        // Each ended wait, or a kept read that completes, is followed by reads until the port holds
        // nothing more; the answer is over when nothing further came for QUIET_MS.
        std::vector<uint8_t> answer;
        for (unsigned limit = options.waitMs; WaitForEither(wait, kept, limit); limit = QUIET_MS) {
            if (wait->IsCompleted()) {
                if (wait->Status() != S_OK)
                    return Failed("waiting for the answer", wait->Status());
                std::printf("open %d: wait ended with events 0x%X\n", number, wait->OutputU32());
                wait = requests.Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
            }
            if (!ReadWhatThePortHolds(answer))
                return false;
        }
        // The last wait (and a kept read) stay pending: the close ends them, as for a serial program.
        std::printf("open %d: read %zu bytes: %s\n", number, answer.size(), Hex(answer).c_str());
        return !answer.empty() || Failed("to get an answer: nothing came back");
    }

    // One read of what the radio sends unasked, as a program does that waits for its reports.
    bool Listen(unsigned readTimeoutMs)
    {
        umdfhost::HostRequest* read = requests.Read(READ_SIZE);
        if (!read->WaitCompleted(readTimeoutMs + STEP_MS))
            return Failed("the read did not end");
        const std::vector<uint8_t> output = read->Output();
        const size_t count = std::min(read->Information(), output.size());
        const std::vector<uint8_t> got(output.begin(), output.begin() + static_cast<ptrdiff_t>(count));
        std::printf("open %d: listened: read %zu bytes (status 0x%08lX): %s\n", number, got.size(),
                    static_cast<unsigned long>(read->Status()), Hex(got).c_str());
        return !got.empty() || Failed("to hear the radio: the read got nothing");
    }

    // After the close: a read the driver kept must have been ended by it.
    bool AfterClose()
    {
        if (kept == nullptr)
            return true;
        if (!kept->WaitCompleted(STEP_MS))
            return Failed("the close left a read pending");
        std::printf("open %d: the pending read ended at the close (status 0x%08lX)\n", number,
                    static_cast<unsigned long>(kept->Status()));
        return true;
    }

private:
    static std::vector<uint8_t> U32(uint32_t value)
    {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    }

    // Until the driver holds the request pending (cancelable) or has completed it, at most STEP_MS.
    static bool WaitPending(umdfhost::HostRequest* request)
    {
        const ULONGLONG start = GetTickCount64();
        while (!request->IsCancelable() && !request->IsCompleted()) {
            if (GetTickCount64() - start >= STEP_MS)
                return false;
            Sleep(1);
        }
        return true;
    }

    // Until one of the two requests (the second may be null) is completed, at most limitMs.
    static bool WaitForEither(umdfhost::HostRequest* first, umdfhost::HostRequest* second, unsigned limitMs)
    {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            if (first->IsCompleted() || (second != nullptr && second->IsCompleted()))
                return true;
            if (GetTickCount64() - start >= limitMs)
                return false;
            first->WaitCompleted(1);
        }
    }

    // Reads until the port says, in its family's way, that it holds nothing more, or keeps a read
    // pending; that read (kept) is taken up again when it completes.
    bool ReadWhatThePortHolds(std::vector<uint8_t>& answer, unsigned firstKeptMs = KEPT_MS)
    {
        for (unsigned keptMs = firstKeptMs;; keptMs = KEPT_MS) {
            if (kept == nullptr)
                kept = requests.Read(READ_SIZE);
            if (!kept->WaitCompleted(keptMs)) {
                if (!keptNoted)
                    std::printf("open %d: a read stays pending in the driver\n", number);
                keptNoted = true;
                return true;
            }
            umdfhost::HostRequest* read = kept;
            kept = nullptr;
            keptNoted = false;
            const HRESULT status = read->Status();
            const size_t count = read->Information();
            if (status == S_OK && count != 0) {
                const std::vector<uint8_t> output = read->Output();
                answer.insert(answer.end(), output.begin(), output.begin() + count);
                continue;
            }
            if (status == S_OK)
                std::printf("open %d: the port holds no more data: a read returned none\n", number);
            else if (status == HR_ABORTED)
                std::printf("open %d: the port holds no more data: a read failed (status 0x%08lX)\n", number,
                            static_cast<unsigned long>(status));
            else if (status == HR_TIMEOUT)
                std::printf("open %d: the port holds no more data: a read timed out (status 0x%08lX)\n", number,
                            static_cast<unsigned long>(status));
            else
                return Failed("to read", status);
            return true;
        }
    }

    umdfhost::Host& requests;
    const int number;
    umdfhost::HostRequest* kept = nullptr;   // a read still pending in the driver
    bool keptNoted = false;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArgs(argc, argv, options)) {
        std::fprintf(stderr, "usage: porthost.exe COM<n> <hex bytes> [--opens N] [--wait-ms M] "
                             "[--read-timeout-ms T] [--go-event <name>] [--skip-baud-rate] [--read-first] "
                             "[--listen] [--driver <path>]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    HANDLE go = nullptr;
    if (!options.goEvent.empty()) {
        go = OpenEventA(SYNCHRONIZE, FALSE, options.goEvent.c_str());
        if (go == nullptr) {
            std::printf("porthost: FAILED: no event named %s\n", options.goEvent.c_str());
            return 1;
        }
    }

    const std::wstring standIn = Here() + L"fake\\setupapi.dll";
    HMODULE setupApi = LoadLibraryW(standIn.c_str());
    if (setupApi == nullptr || GetModuleHandleW(L"setupapi.dll") != setupApi) {
        std::printf("porthost: FAILED: the SetupAPI stand-in %s is %s; run tools/porthost/wine-override.sh "
                    "on this Wine prefix\n",
                    Narrow(standIn).c_str(), setupApi == nullptr ? "missing" : "not what Wine uses");
        return 1;
    }

    bool ok = true;
    std::vector<std::string> breaches;
    {
        umdfhost::DriverHost host;
        const HRESULT loaded = host.Load(options.driver, CLSID_KVTPortDriver);
        if (loaded != S_OK) {
            std::printf("porthost: FAILED to load %s (status 0x%08lX)\n", Narrow(options.driver).c_str(),
                        static_cast<unsigned long>(loaded));
            return 1;
        }
        umdfhost::DeviceSetup setup;
        setup.portName = options.portName;
        const HRESULT added = host.AddDevice(setup);
        if (added == S_OK) {
            std::printf("porthost: driver loaded, device %s added\n", Narrow(options.portName).c_str());
            for (int open = 1; ok && open <= options.opens; ++open) {
                Session session(host.Requests(), open);
                ok = session.Run(options, go);
                host.CloseFile();
                std::printf("open %d: closed\n", open);
                ok = session.AfterClose() && ok;
            }
        } else {
            std::printf("porthost: FAILED to add device %s (status 0x%08lX)\n", Narrow(options.portName).c_str(),
                        static_cast<unsigned long>(added));
            ok = false;
        }
        host.RemoveDevice();
        host.Stop();
        breaches = host.Breaches();
    }
    for (const std::string& breach : breaches)
        std::printf("porthost: FAILED framework contract: %s\n", breach.c_str());
    ok = ok && breaches.empty();
    std::printf("porthost: device removed, driver unloaded: %s\n", ok ? "OK" : "FAILED");
    FreeLibrary(setupApi);
    if (go != nullptr)
        CloseHandle(go);
    return ok ? 0 : 1;
}
