// The DEFAULT family's serial settings, line and handshake handlers. The port has no hardware:
// settings are stored and reported, never applied to a line.
#include <cstring>

#include "Diagnostics.h"
#include "Dispatch.h"
#include "DriverConstants.h"
#include "DriverState.h"
#include "FamilyIo.h"
#include "Framing.h"
#include "LogFormat.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

namespace {

// Every handler here reaches the device's shared serial settings through the request's queue.
SerialState& State(const IoctlParams& p)
{
    return p.serialQueue->device->serial;
}

// Debug line, output memory, the record, BufToMem, release.
template <typename Record>
void Answer(const IoctlParams& p, const char* line, const Record& record)
{
    // The line is printed before the memory is fetched, so a request without output memory still
    // leaves its debug line and nothing is copied.
    DebugPrintf("%s", line);
    IWDFMemory* memory = GetOutputMemory(p);
    if (memory == nullptr)
        return;
    // The record goes out whole. Each getter passes a copy taken under the settings lock, a local,
    // or a value loaded from an atomic, never a live reference.
    BufToMem(p, memory, &record, sizeof record);
    memory->Release();
}

// Debug line, input memory, MemToBuf into a record that the port then discards.
template <typename Record>
void Discard(const IoctlParams& p, const char* line)
{
    DebugPrintf("%s", line);
    IWDFMemory* memory = GetInputMemory(p);
    if (memory == nullptr)
        return;
    // Left uninitialized: the copy overwrites it and nothing reads it afterwards.
    Record record;
    MemToBuf(p, memory, &record, sizeof record);
    memory->Release();
}

// Debug line, input memory, the record read into a zeroed record without completing the request;
// then the record handed to change in the request's open and the request completed (ChangeInOpen).
template <typename Record, typename Change>
void Store(const IoctlParams& p, const char* line, Change&& change)
{
    DebugPrintf("%s", line);
    IWDFMemory* memory = GetInputMemory(p);
    if (memory == nullptr)
        return;
    Record record;
    // Zeroed before the read, so the record handed to change holds no indeterminate bytes.
    std::memset(&record, 0, sizeof record);
    const bool read = ReadInput(p, memory, &record, sizeof record);
    memory->Release();
    // Only a read that succeeded changes anything. Its completion carries the record's size as
    // information, for example 4 bytes for the uint32_t purge mask.
    if (read)
        ChangeInOpen(p, line, sizeof record, [&] { change(record); });
}

// A command without a buffer: debug line, the handshake bits changed, success.
void Command(const IoctlParams& p, const char* line, uint32_t SERIAL_HANDFLOW::*field = nullptr, uint32_t set = 0,
             uint32_t clear = 0)
{
    DebugPrintf("%s", line);
    // With no handshake field, the command completes at once with HR_OK, outside the open check,
    // and changes no setting.
    if (field == nullptr) {
        p.request->Complete(HR_OK);
        return;
    }
    ChangeInOpen(p, line, 0, [&] {
        SerialState& state = State(p);
        std::lock_guard<std::mutex> guard(state.recordLock);
        // Set bits are added before clear bits are masked out, so a bit named in both ends up
        // cleared. For set_dtr, the DTR control bit ends set and the DTR handshake bit cleared,
        // whatever they were.
        state.handflow.*field = (state.handflow.*field | set) & ~clear;
    });
}

// The return value is built before the guard unlocks, so a setter holding the same record lock
// never shows through half-written.
template <typename Record>
Record Copy(SerialState& state, const Record& field)
{
    std::lock_guard<std::mutex> guard(state.recordLock);
    return field;
}

}  // namespace

// ---- getters ----

void default_get_handflow(const IoctlParams& p)
{
    Answer(p, "DEFAULT get_handflow", Copy(State(p), State(p).handflow));
}

void default_get_modemstatus(const IoctlParams& p)
{
    Answer(p, "DEFAULT get_modemstatus", State(p).modemStatus.load());
}

void default_get_properties(const IoctlParams& p)
{
    // Properties are built from the stored queue size, the value set_queue_size records.
    Answer(p, "DEFAULT get_properties", BuildCommProp(Copy(State(p), State(p).queueSize)));
}

void default_get_commstatus(const IoctlParams& p)
{
    // Zeroed: with no last-built queue, the status reports no error and an empty input queue.
    SERIAL_STATUS status = {};
    // The ring read here is the last-built queue's, not necessarily the request's own.
    if (SerialQueue* last = lastSerialQueue.load()) {
        // An overrun is reported once, by the status call that reads it.
        if (last->ring.TakeOverrun())
            status.Errors = SERIAL_ERROR_QUEUEOVERRUN;
        status.AmountInInQueue = static_cast<uint32_t>(last->ring.DataCount());
    }
    Answer(p, "DEFAULT get_commstatus", status);
}

void default_get_chars(const IoctlParams& p)
{
    Answer(p, "DEFAULT get_chars", Copy(State(p), State(p).chars));
}

void default_get_baud_rate(const IoctlParams& p)
{
    const SERIAL_BAUD_RATE rate = {State(p).baudRate.load()};
    Answer(p, "DEFAULT get_baud_rate", rate);
}

void default_get_line_control(const IoctlParams& p)
{
    // The line control is kept in its translated form and turned back into the serial record for
    // the answer.
    Answer(p, "DEFAULT get_line_control", framing::LineControlToSerial(State(p).lineControl.load()));
}

void default_get_timeouts(const IoctlParams& p)
{
    Answer(p, "DEFAULT get_timeouts", Copy(State(p), State(p).timeouts));
}

// ---- setters ----

void default_set_handflow(const IoctlParams& p)
{
    Discard<SERIAL_HANDFLOW>(p, "DEFAULT set_handflow");   // the port keeps its handshake as it is
}

void default_set_chars(const IoctlParams& p)
{
    // As with handflow, the record is read and dropped, so get_chars keeps reporting the stored
    // characters.
    Discard<SERIAL_CHARS>(p, "DEFAULT set_chars");
}

void default_set_fifo_control(const IoctlParams& p)
{
    // The only setter without a debug line of its own.
    IWDFMemory* memory = GetInputMemory(p);
    if (memory == nullptr)
        return;
    uint32_t value = 0;
    // The FIFO control is read as one 32-bit word and stored, with 4 bytes as information, only
    // when the read succeeded.
    const bool read = ReadInput(p, memory, &value, sizeof value);
    memory->Release();
    if (read)
        ChangeInOpen(p, "DEFAULT set_fifo_control", sizeof value, [&] { State(p).fifoControl = value; });
}

void default_set_queue_size(const IoctlParams& p)
{
    Store<SERIAL_QUEUE_SIZE>(p, "DEFAULT set_queue_size", [&](const SERIAL_QUEUE_SIZE& size) {
        // Taken under the record lock that get_properties's copy also takes.
        SerialState& state = State(p);
        std::lock_guard<std::mutex> guard(state.recordLock);
        state.queueSize = size;   // reported only: the ring keeps its fixed size
    });
}

void default_set_baud_rate(const IoctlParams& p)
{
    Store<SERIAL_BAUD_RATE>(p, "DEFAULT set_baud_rate",
                            [&](const SERIAL_BAUD_RATE& rate) { State(p).baudRate = rate.BaudRate; });   // 0 included
    // This runs after Store, whatever it did with the request. A queue that still needs the
    // gateway's settings asks for them in the request's open, and a failure is only logged.
    SerialQueue* queue = p.serialQueue;
    if (queue->SettingsNeeded() && !queue->RequestSettingsIfNeeded(p.open))
        LogEvent(L"default_set_baud_rate: Failed getting settings!", EVENT_TYPE_ERROR);
}

void default_set_line_control(const IoctlParams& p)
{
    Store<SERIAL_LINE_CONTROL>(p, "DEFAULT set_line_control", [&](const SERIAL_LINE_CONTROL& record) {
        std::atomic<uint32_t>& lineControl = State(p).lineControl;
        uint32_t old = lineControl.load();
        uint32_t translated = 0;
        uint8_t bits = 0;
        // An invalid record (completed with success all the same) leaves the line settings as they were.
        if (!framing::LineControlFromSerial(record, old, &translated, &bits))
            return;
        // The bits per character go to the request's queue before the stored line control changes.
        p.serialQueue->bitsPerChar = bits;
        for (unsigned attempt = 1;; ++attempt) {
            // Bit 0x40 is kept from the stored value and the rest taken from translated: with old
            // 0x41 and translated 0x02 the store becomes 0x42. A failed exchange reloads old, so
            // the kept bit is the latest. The weak form may also fail spuriously, hence the loop.
            if (lineControl.compare_exchange_weak(old, (old & 0x40) | (translated & ~0x40u)))
                break;
            // Every 16th failed attempt gives up the rest of the time slice.
            if (attempt % 16 == 0)
                SwitchToThread();
        }
    });
}

void default_set_timeouts(const IoctlParams& p)
{
    IWDFMemory* memory = GetInputMemory(p);
    if (memory == nullptr)
        return;
    SERIAL_TIMEOUTS timeouts = {};
    // Copied straight from offset 0. A failed copy completes the request with the copy's own
    // HRESULT.
    const HRESULT copied = memory->CopyToBuffer(0, &timeouts, sizeof timeouts);
    if (FAILED(copied)) {
        DebugLastError(ERROR_INVALID_DATA, "MemToBuf");
        p.request->Complete(copied);
    } else if (timeouts.ReadIntervalTimeout == 0xFFFFFFFF && timeouts.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
               timeouts.ReadTotalTimeoutConstant == 0xFFFFFFFF && timeouts.WriteTotalTimeoutMultiplier == 0xFFFFFFFF &&
               timeouts.WriteTotalTimeoutConstant == 0xFFFFFFFF) {
        // Only all five values at 0xFFFFFFFF are refused; any other combination is stored.
        p.request->Complete(HR_INVALID_ARG);
    } else {
        ChangeInOpen(p, "DEFAULT set_timeouts", sizeof timeouts, [&] {
            SerialState& state = State(p);
            std::lock_guard<std::mutex> guard(state.recordLock);
            state.timeouts = timeouts;
        });
        // Both read totals at 0 start the receive thread. hrd_onread likewise parks, rather than
        // polls, a read whose total comes to 0.
        if (timeouts.ReadTotalTimeoutMultiplier == 0 && timeouts.ReadTotalTimeoutConstant == 0)
            p.serialQueue->StartRxThread(p.open);
    }
    memory->Release();
}

void default_purge(const IoctlParams& p)
{
    // The reads it ends and the ring it empties are its own open's.
    Store<uint32_t>(p, "DEFALT purge", [&](uint32_t mask) {
        SerialQueue* queue = p.serialQueue;
        if ((mask & SERIAL_PURGE_RXABORT) != 0) {
            if (SerialQueue* last = lastSerialQueue.load()) {
                // The pending read slot is completed under the wait-mask lock, the lock the
                // receive handlers hold when they complete a pending slot.
                CriticalSectionGuard guard(WaitMaskLock());
                CompletePendingSlot(&last->pendingReadRequest, HR_ABORTED);
            }
            queue->AbortParkedReads();
        }
        if ((mask & SERIAL_PURGE_RXCLEAR) != 0)
            queue->ring.Clear();
        // TXABORT and TXCLEAR: written data has left already.
    });
}

// ---- commands without a buffer ----

void default_set_modem_control(const IoctlParams& p) { Command(p, "DEFAULT set_modem_control"); }
// Like every command without a field, this writes no output: the getters among them complete with
// success and no data.
void default_get_modem_control(const IoctlParams& p) { Command(p, "DEFAULT  get_modem_control"); }
void default_reset_device(const IoctlParams& p)
{
    // Sets the RTS control bit and clears the RTS handshake bit in FlowReplace, the same change
    // set_rts makes.
    Command(p, "DEFAULT reset_device", &SERIAL_HANDFLOW::FlowReplace, SERIAL_RTS_CONTROL, SERIAL_RTS_HANDSHAKE);
}
void default_set_dtr(const IoctlParams& p)
{
    Command(p, "DEFAULT set_dtr", &SERIAL_HANDFLOW::ControlHandShake, SERIAL_DTR_CONTROL, SERIAL_DTR_HANDSHAKE);
}
void default_clr_dtr(const IoctlParams& p)
{
    // The reverse of set_dtr: the handshake bit is set and the control bit cleared.
    Command(p, "DEFAULT clr_dtr", &SERIAL_HANDFLOW::ControlHandShake, SERIAL_DTR_HANDSHAKE, SERIAL_DTR_CONTROL);
}
void default_set_rts(const IoctlParams& p)
{
    Command(p, "DEFAULT set_rts", &SERIAL_HANDFLOW::FlowReplace, SERIAL_RTS_CONTROL, SERIAL_RTS_HANDSHAKE);
}
void default_clr_rts(const IoctlParams& p)
{
    Command(p, "DEFAULT clr_rts", &SERIAL_HANDFLOW::FlowReplace, SERIAL_RTS_HANDSHAKE, SERIAL_RTS_CONTROL);
}
void default_set_xoff(const IoctlParams& p) { Command(p, "DEFAULT set_xoff"); }
void default_set_xon(const IoctlParams& p) { Command(p, "DEFAULT set_xon"); }
void default_xoff_counter(const IoctlParams& p) { Command(p, "DEFAULT xoff_counter"); }
void default_get_dtrrts(const IoctlParams& p) { Command(p, "DEFAULT get_dtrrts"); }
void default_set_break_on(const IoctlParams& p) { Command(p, "DEFAULT set_break_on"); }
void default_set_break_off(const IoctlParams& p) { Command(p, "DEFAULT set_break_off"); }
void default_immediate_char(const IoctlParams& p) { Command(p, "DEFAULT immediate_char"); }
void default_config_size(const IoctlParams& p) { Command(p, "DEFAULT config_size"); }
void default_get_commconfig(const IoctlParams& p) { Command(p, "DEFAULT get_commconfig"); }
void default_set_commconfig(const IoctlParams& p) { Command(p, "DEFAULT set_commconfig"); }
void default_get_stats(const IoctlParams& p) { Command(p, "DEFAULT get_stats"); }
void default_clear_stats(const IoctlParams& p) { Command(p, "DEFAULT clear_stats"); }
