// What both control-library test programs share: loading a build of the library and recording
// the calls of the client's callback.
#pragma once

#include "ControlCodes.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
