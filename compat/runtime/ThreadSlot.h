// A value per thread in a TLS index of the module's own: taken when the module is loaded (static
// construction) and given back when it is unloaded (static destruction, after DllMain's detach).
// The toolchain's thread_local is emulated through its thread library, which takes an index for
// each loaded copy of a library and never gives it back: a library that a client loads and
// unloads again and again would use them all up.
#pragma once

#include <windows.h>

#include <cstring>
#include <type_traits>

template <typename T>
class ThreadSlot {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                "a slot holds one pointer-sized value");

 public:
  ThreadSlot() : index_(TlsAlloc()) {}
  ~ThreadSlot() {
    if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; T{} until it sets one. The thread's last error stays as it was.
  T Get() const {
    const DWORD error = GetLastError();
    void* raw = TlsGetValue(index_);
    SetLastError(error);
    T value{};
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }

  void Set(T value) const {
    void* raw = nullptr;
    std::memcpy(&raw, &value, sizeof value);
    TlsSetValue(index_, raw);
  }

 private:
  const DWORD index_;
};
