// What both control-library test programs share: loading a build of the library, recording the
// calls of the client's callback, and a client with a window thread to which its callback sends.
#pragma once

#include "ControlCodes.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// The callbacks are plain functions, so each log is a process-wide object with its own function.
class CallbackLog {
public:
    struct Call {
        int code;
        int value;
        DWORD thread;
        bool unloadFinished;  // whether the library's unload had already returned at the call
    };

    void Clear()
    {
        std::lock_guard guard(lock);
        calls.clear();
    }

    void Record(int code, int value)
    {
        std::lock_guard guard(lock);
        calls.push_back({code, value, GetCurrentThreadId(), unloadFinished.load()});
        changed.notify_all();
    }

    // Waits for calls that must come: only a hang reaches the bound.
    bool WaitForCalls(size_t count, int ms = 60000)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return calls.size() >= count; });
    }

    std::vector<Call> Calls()
    {
        std::lock_guard guard(lock);
        return calls;
    }

    std::vector<std::pair<int, int>> Pairs()
    {
        std::vector<std::pair<int, int>> pairs;
        for (const Call& call : Calls())
            pairs.emplace_back(call.code, call.value);
        return pairs;
    }

    static std::atomic<bool> unloadFinished;

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> calls;
};

inline std::atomic<bool> CallbackLog::unloadFinished{false};
inline CallbackLog firstLog, secondLog;
inline void RecordFirst(int32_t code, int32_t value) { firstLog.Record(code, value); }
inline void RecordSecond(int32_t code, int32_t value) { secondLog.Record(code, value); }

// A function of a loaded module, as its real type (through void*, as FARPROC has none).
template <typename Function>
Function ProcAddress(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// One loaded copy of the library; unloading it runs the library's unload.
class ControlLibrary {
public:
    using InitFn = int (*)(ControlEventCallback);
    using VersionFn = void (*)(uint8_t*, uint8_t*, uint8_t*, uint8_t*);

    explicit ControlLibrary(const wchar_t* path) : module(LoadLibraryW(path))
    {
        if (module) {
            init = ProcAddress<InitFn>(module, "init3916DLL");
            version = ProcAddress<VersionFn>(module, "get3916DLLVersion");
        }
    }
    ~ControlLibrary() { Unload(); }
    ControlLibrary(const ControlLibrary&) = delete;
    ControlLibrary& operator=(const ControlLibrary&) = delete;

    bool Loaded() const { return module && init && version; }

    // Milliseconds the unload took.
    int64_t Unload()
    {
        if (!module)
            return 0;
        CallbackLog::unloadFinished = false;
        const auto start = std::chrono::steady_clock::now();
        FreeLibrary(module);
        const auto took = std::chrono::steady_clock::now() - start;
        CallbackLog::unloadFinished = true;
        module = nullptr;
        return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }

    HMODULE module;
    InitFn init = nullptr;
    VersionFn version = nullptr;
};

// Whether the client's own call into the library (an init, the unload) has returned: what a callback
// or a window sees of it tells whether they ran inside that call.
inline std::atomic<bool> clientCallReturned{true};

template <class Call>
auto ClientCall(Call&& call)
{
    clientCallReturned = false;
    const auto result = call();
    clientCallReturned = true;
    return result;
}

// Handles the messages sent to the calling thread, leaving posted ones, until the event is set;
// false when only a hang would keep it unset.
inline bool HandleSentMessagesUntil(HANDLE event, int ms)
{
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now >= end ? 0 : static_cast<DWORD>(end - now);
        const DWORD woken = MsgWaitForMultipleObjects(1, &event, FALSE, left, QS_SENDMESSAGE);
        if (woken == WAIT_OBJECT_0)
            return true;
        if (woken != WAIT_OBJECT_0 + 1)
            return false;
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// A client that works on a window thread, the thread that makes this object: its callback hands the
// reader's notice of one code to that thread's window with SendMessage, and another thread may send
// there as well. What the window's thread does with the notice, and what each side saw, is kept.
// A plain callback function, so one such client at a time.
class WindowClient {
public:
    static constexpr LRESULT ANSWER = 0x3916;
    static constexpr UINT NOTICE = WM_APP;

    explicit WindowClient(int sendingCode) : sendingCode(sendingCode)
    {
        static const ATOM windowClass = [] {
            WNDCLASSW description{};
            description.lpfnWndProc = Procedure;
            description.hInstance = GetModuleHandleW(nullptr);
            description.lpszClassName = L"KvtControlTestClient";
            return RegisterClassW(&description);
        }();
        window = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(windowClass)), L"", 0, 0, 0, 0, 0,
                                 HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
        sendReturnedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        active = this;
    }

    // A send still under way would keep its sender blocked for good: the window's thread answers it.
    ~WindowClient()
    {
        if (sendBegun && !sendReturned)
            AnswerTheSend();
        active = nullptr;
        DestroyWindow(window);
        CloseHandle(sendReturnedEvent);
    }
    WindowClient(const WindowClient&) = delete;
    WindowClient& operator=(const WindowClient&) = delete;

    // The client's callback: records every call, and sends the notice of the chosen code, first
    // waiting for whatever moment the test names.
    static void Callback(int32_t code, int32_t value)
    {
        firstLog.Record(code, value);
        WindowClient* client = active;
        if (!client || code != client->sendingCode)
            return;
        if (client->beforeSend)
            client->beforeSend();
        client->Send();
    }

    // Sends the notice to the window from the calling thread and keeps what came of it.
    void Send()
    {
        sendBegun = true;
        sendResult = SendMessageW(window, NOTICE, 0, 0);
        sendReturnedInsideTheCall = !clientCallReturned.load();
        sendReturned = true;
        SetEvent(sendReturnedEvent);
    }

    // On the window's thread: handles what is sent to it until the send has come back.
    bool AnswerTheSend() { return HandleSentMessagesUntil(sendReturnedEvent, 60000); }

    const int sendingCode;
    HWND window = nullptr;
    std::function<void()> beforeSend;  // on the sending thread, before the send
    std::function<void()> inHandler;   // on the window's thread, when the notice reaches it

    std::atomic<int> handled{0};
    std::atomic<DWORD> handledOn{0};
    std::atomic<bool> handledInsideTheCall{false};
    std::atomic<bool> sendBegun{false};
    std::atomic<bool> sendReturned{false};
    std::atomic<bool> sendReturnedInsideTheCall{false};
    std::atomic<LRESULT> sendResult{0};

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        WindowClient* client = active;
        if (message != NOTICE || !client || window != client->window)
            return DefWindowProcW(window, message, wParam, lParam);
        client->handledOn = GetCurrentThreadId();
        client->handledInsideTheCall = !clientCallReturned.load();
        if (client->inHandler)
            client->inHandler();
        ++client->handled;
        return ANSWER;
    }

    static inline std::atomic<WindowClient*> active{nullptr};
    HANDLE sendReturnedEvent = nullptr;
};
