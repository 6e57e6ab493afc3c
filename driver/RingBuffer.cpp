/*
 * A byte ring over one heap block, in which readPos and writePos chase each other. The ring is
 * empty when they meet and full when writePos sits one behind readPos. Write stores only what
 * FreeSpace allows and marks an overrun for the rest, while Read copies up to what DataCount
 * reports. A copy that crosses the end is split in two, and a position landing exactly on the end
 * wraps back to base. The lock is recursive because DataCount, Write and Read call FreeSpace while
 * holding it.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "SerialDefs.h"

RingBuffer::~RingBuffer()
{
    Free();
}

bool RingBuffer::Allocate(uint64_t newSize)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    delete[] base;
    base = new (std::nothrow) uint8_t[newSize]();
    if (base == nullptr) {
        size = 0;
        end = readPos = writePos = nullptr;
        return false;
    }
    size = newSize;
    end = base + size;
    readPos = writePos = base;
    overrun = false;
    return true;
}

void RingBuffer::Free()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    delete[] base;
    base = end = readPos = writePos = nullptr;
    size = 0;
}

uint64_t RingBuffer::FreeSpace()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (size == 0)
        return 0;
    const uint64_t w = static_cast<uint64_t>(writePos - base);
    const uint64_t r = static_cast<uint64_t>(readPos - base);
    // next is where writePos would stand after one more byte, and readPos there means full.
    // Example: size 8, w 5 and r 2 give next 6, so r < w and the free space is 8 - 5 + 2 - 1 = 4,
    // beside the 3 bytes held at 2, 3 and 4.
    const uint64_t next = (w + 1 == size) ? 0 : w + 1;
    if (next == r)
        return 0;
    if (r == w)
        return size - 1;
    if (r < w)
        return size - w + r - 1;
    return r - w - 1;
}

uint64_t RingBuffer::DataCount()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (size == 0)
        return 0;
    // Whatever is not free is data, out of the size - 1 usable bytes.
    return size - 1 - FreeSpace();
}

int32_t RingBuffer::Write(const uint8_t* bytes, uint64_t count, uint64_t* dropped)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (dropped != nullptr)
        *dropped = 0;
    // With no storage every pointer is null, so writePos >= end holds and the write is refused.
    if (writePos >= end || (refused & REFUSE_WRITE) != 0)
        return serial::HR_UNEXPECTED;
    const uint64_t k = std::min(FreeSpace(), count);
    if (k < count) {
        overrun = true;
        if (dropped != nullptr)
            *dropped = count - k;
    }
    if (k == 0)
        return serial::HR_OK;
    const uint64_t w = static_cast<uint64_t>(writePos - base);
    if (w + k <= size) {
        std::memcpy(base + w, bytes, k);
        writePos = (w + k == size) ? base : base + w + k;
    } else {
        // Example: size 8, w 6 and k 4 put 2 bytes at 6 and 7 and 2 at base, which leaves writePos
        // at base + 2.
        const uint64_t first = size - w;
        std::memcpy(base + w, bytes, first);
        std::memcpy(base, bytes + first, k - first);
        writePos = base + (k - first);
    }
    return serial::HR_OK;
}

int32_t RingBuffer::Read(uint8_t* destination, uint64_t count, uint64_t* bytesRead)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (readPos >= end || (refused & REFUSE_READ) != 0)
        return serial::HR_UNEXPECTED;
    const uint64_t available = DataCount();
    if (available == 0) {
        *bytesRead = 0;
        return serial::HR_OK;
    }
    const uint64_t k = std::min(available, count);
    const uint64_t r = static_cast<uint64_t>(readPos - base);
    if (r + k <= size) {
        std::memcpy(destination, base + r, k);
        readPos = (r + k == size) ? base : base + r + k;
    } else {
        const uint64_t first = size - r;
        std::memcpy(destination, base + r, first);
        std::memcpy(destination + first, base, k - first);
        readPos = base + (k - first);
    }
    *bytesRead = k;
    return serial::HR_OK;
}

bool RingBuffer::TakeOverrun()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    const bool was = overrun;
    overrun = false;
    return was;
}

void RingBuffer::Clear()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (base != nullptr)
        std::memset(base, 0, size);
    readPos = writePos = base;
}
