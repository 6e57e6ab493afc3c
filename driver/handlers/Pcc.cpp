// The PCC family's handflow, read, write and receive handlers.
#include "PccFamily.h"

#include <cstdio>
#include <cstring>

#include "DebugText.h"
#include "Diagnostics.h"
#include "FamilyIo.h"
#include "FramedFamily.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

namespace {

// The port's serial record, reached through the queue's device; its recordLock guards handflow for
// both handflow handlers.
SerialState& State(const IoctlParams& p)
{
    return p.serialQueue->device->serial;
}

// Appends text when it fits whole.
void Append(char* out, size_t capacity, size_t& length, const char* text)
{
    const size_t n = std::strlen(text);
    // The >= keeps one byte for the terminator. With capacity 10 and length 4, a 5-character text
    // fits (9 < 10) but a 6-character text does not.
    if (length + n >= capacity)
        return;
    // Copying n + 1 bytes leaves out terminated after every append.
    std::memcpy(out + length, text, n + 1);
    length += n;
}

void FormatCharDump(const char* prefix, const void* data, size_t count, char* out, size_t capacity)
{
    out[0] = '\0';
    size_t length = 0;
    char countText[32];
    std::snprintf(countText, sizeof countText, "[%zu]", count);
    // Room kept back for the tail, so a long dump still ends in "... [count]".
    const size_t tailRoom = std::strlen("... ") + std::strlen(countText);
    Append(out, capacity, length, prefix);
    Append(out, capacity, length, " ");
    const auto* bytes = static_cast<const uint8_t*>(data);
    bool cut = false;
    for (size_t i = 0; i < count; ++i) {
        // Zero bytes are skipped: they are neither shown nor counted against the room.
        if (bytes[i] == 0)
            continue;
        // With capacity 2048 and count 300, the tail "... [300]" needs 9 characters, so the loop
        // stops once length reaches 2038 and both appends still fit.
        if (length + 1 + tailRoom >= capacity) {
            cut = true;
            break;
        }
        out[length++] = static_cast<char>(bytes[i]);
        // The line stays terminated after each character, so it is valid wherever the loop stops.
        out[length] = '\0';
    }
    if (cut)
        Append(out, capacity, length, "... ");
    Append(out, capacity, length, countText);
}

}  // namespace

void DebugCharDump(const char* prefix, const void* data, size_t count)
{
    // Checked first, so nothing is formatted while debug output is off.
    if (!debugEnabled.load())
        return;
    char line[DEBUG_TEXT_SIZE];
    FormatCharDump(prefix, data, count, line, sizeof line);
    SendDebugLine(line);
}

namespace {

// The request completed with the failure, and the handler's FAILED line.
void Fail(const IoctlParams& p, const char* name, HRESULT status)
{
    DebugPrintf("%s FAILED %lX", name, static_cast<unsigned long>(status));
    p.request->CompleteWithInformation(status, 0);
}

// The request's output or input memory; none fails the request with 0x8007000D.
IWDFMemory* HandflowMemory(const IoctlParams& p, const char* name, bool output)
{
    IWDFMemory* memory = nullptr;
    // Only the pointer is checked afterwards; a null pointer means the request gave no memory.
    if (output)
        p.request->GetOutputMemory(&memory);
    else
        p.request->GetInputMemory(&memory);
    if (memory == nullptr)
        Fail(p, name, HR_INVALID_DATA);
    return memory;
}

}  // namespace

void pcc_get_handflow(const IoctlParams& p)
{
    DebugPrintf("PCC get_handflow");
    IWDFMemory* memory = HandflowMemory(p, "PCC get_handflow", true);
    if (memory == nullptr)
        return;
    SERIAL_HANDFLOW reported;
    {
        SerialState& state = State(p);
        // The stored value is copied under the lock, so the forced bits are added to the copy
        // only.
        std::lock_guard<std::mutex> guard(state.recordLock);
        reported = state.handflow;
    }
    reported.ControlHandShake |= PCC_FORCED_HANDSHAKE;   // reported, not stored
    DebugPrintf("PCC get_handflow: CH=%lXh FR=%lXh XonL=%ld XofL=%ld",
                static_cast<unsigned long>(reported.ControlHandShake), static_cast<unsigned long>(reported.FlowReplace),
                static_cast<long>(reported.XonLimit), static_cast<long>(reported.XoffLimit));
    const HRESULT status = memory->CopyFromBuffer(0, &reported, sizeof reported);
    if (FAILED(status))
        Fail(p, "PCC get_handflow", status);
    else
        p.request->CompleteWithInformation(status, sizeof reported);
    // The memory is released on both outcomes, after the copy.
    memory->Release();
}

void pcc_set_handflow(const IoctlParams& p)
{
    DebugPrintf("PCC set_handflow:");
    IWDFMemory* memory = HandflowMemory(p, "PCC set_handflow", false);
    if (memory == nullptr)
        return;
    SERIAL_HANDFLOW requested = {};
    const HRESULT status = memory->CopyToBuffer(0, &requested, sizeof requested);
    // Released straight after the copy, so every later path has already let it go.
    memory->Release();
    if (FAILED(status)) {
        Fail(p, "PCC set_handflow", status);   // the handflow stays as it was
        return;
    }
    // The forced bits go into the stored value as well as the reported one.
    requested.ControlHandShake |= PCC_FORCED_HANDSHAKE;
    // Completed once stored, so a GET that follows the completion sees the new value.
    ChangeInOpen(p, "PCC set_handflow", 0, [&] {
        SerialState& state = State(p);
        std::lock_guard<std::mutex> guard(state.recordLock);
        state.handflow = requested;
    });
}

void pcc_onread(const IoRequestParams& p)
{
    DebugPrintf("PCC onread");
    // The empty test and the take are one step of the read's open.
    ActInOpen(p.serialQueue, p.open, p.request, "PCC onread", [&] {
        if (p.serialQueue->ring.DataCount() == 0) {
            LogEvent(L"PCC onread: NO DATA!", EVENT_TYPE_ERROR);
            p.request->CompleteWithInformation(HR_ABORTED, 0);
            return;
        }
        // DebugCharDump is the dump that ReadFromRing is given, with the "PCC RD:" prefix.
        ReadFromRing(p, "PCC RD:", DebugCharDump);
    });
}

void pcc_onwrite(const IoRequestParams& p)
{
    DebugPrintf("PCC onwrite");
    WriteToGateway(p, "PCC WR:", DebugCharDump);
}

bool pcc_procread(const ReceiveParams& p)
{
    // Both counts are logged before the datagram is framed and stored.
    DebugPrintf("PCC procread rx=%ld, rq=%ld", static_cast<long>(p.received), static_cast<long>(p.readLength));
    return StoreFramedDatagram(p, "pcc_procread");
}
