// The port's receive ring: framed data from the gateway waits here for the serial program's read.
// One byte always stays free, so a ring of 1024 bytes holds at most 1023. The receive thread
// writes while callback threads read, so every operation holds the ring's own re-entrant lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class RingBuffer {
public:
    static constexpr uint64_t DEFAULT_SIZE = 1024;

    RingBuffer() = default;
    ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Allocates zeroed storage and empties the ring; false when out of memory.
    bool Allocate(uint64_t size = DEFAULT_SIZE);
    void Free();

    uint64_t FreeSpace();
    uint64_t DataCount();
    // Stores as much of the bytes as fits and drops the rest: their number in *dropped (when
    // given), and the ring keeps an overrun mark until TakeOverrun reads it. 0 (S_OK), also for a
    // partial store, or 0x8000FFFF when the ring is unsound (no storage).
    int32_t Write(const uint8_t* bytes, uint64_t count, uint64_t* dropped = nullptr);
    // Whether bytes were dropped since the last call (or the last Allocate); clears the mark.
    bool TakeOverrun();
    int32_t Read(uint8_t* destination, uint64_t count, uint64_t* bytesRead);
    void Clear();

    std::recursive_mutex& Lock() { return lock; }

    // Tests make a ring refuse its writes or reads, as an unsound ring does, to run the failure
    // paths of its users; the shipped code never calls it.
    enum Refusal : uint8_t { REFUSE_NOTHING = 0, REFUSE_WRITE = 1, REFUSE_READ = 2 };
    void Refuse(uint8_t refusals)
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        refused = refusals;
    }

private:
    uint64_t size = 0;
    uint8_t* base = nullptr;
    uint8_t* end = nullptr;
    uint8_t* readPos = nullptr;
    uint8_t* writePos = nullptr;
    std::recursive_mutex lock;
    uint8_t refused = REFUSE_NOTHING;
    bool overrun = false;
};
