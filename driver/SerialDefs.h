// The serial interface as a serial program sees it through the port: I/O control codes, event
// and purge bits, handshake bits and the records exchanged with the program, byte for byte.
// Also the completion statuses the port uses. No windows.h: the records and the code-to-slot
// mapping are tested natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

namespace serial {

// Completion statuses (HRESULT values).
constexpr int32_t HR_OK = 0;
constexpr int32_t HR_ABORTED = static_cast<int32_t>(0x800703E3);        // operation aborted
constexpr int32_t HR_INVALID_DATA = static_cast<int32_t>(0x8007000D);   // no request buffer
constexpr int32_t HR_INVALID_ARG = static_cast<int32_t>(0x80070057);
constexpr int32_t HR_OUT_OF_MEMORY = static_cast<int32_t>(0x8007000E);
constexpr int32_t HR_UNEXPECTED = static_cast<int32_t>(0x8000FFFF);     // ring buffer unsound
constexpr int32_t HR_TIMEOUT = 0x10000102;

// I/O control codes: device type 0x1B, buffered, any access.
constexpr uint32_t IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008;
constexpr uint32_t IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C;
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010;
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014;
constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018;
constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
constexpr uint32_t IOCTL_SERIAL_SET_DTR = 0x1B0024;
constexpr uint32_t IOCTL_SERIAL_CLR_DTR = 0x1B0028;
constexpr uint32_t IOCTL_SERIAL_RESET_DEVICE = 0x1B002C;
constexpr uint32_t IOCTL_SERIAL_SET_RTS = 0x1B0030;
constexpr uint32_t IOCTL_SERIAL_CLR_RTS = 0x1B0034;
constexpr uint32_t IOCTL_SERIAL_SET_XOFF = 0x1B0038;
constexpr uint32_t IOCTL_SERIAL_SET_XON = 0x1B003C;
constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
constexpr uint32_t IOCTL_SERIAL_PURGE = 0x1B004C;
constexpr uint32_t IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050;
constexpr uint32_t IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054;
constexpr uint32_t IOCTL_SERIAL_GET_CHARS = 0x1B0058;
constexpr uint32_t IOCTL_SERIAL_SET_CHARS = 0x1B005C;
constexpr uint32_t IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060;
constexpr uint32_t IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064;
constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;
constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C;
constexpr uint32_t IOCTL_SERIAL_XOFF_COUNTER = 0x1B0070;
constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074;
constexpr uint32_t IOCTL_SERIAL_GET_DTRRTS = 0x1B0078;
constexpr uint32_t IOCTL_SERIAL_LSRMST_INSERT = 0x1B007C;
constexpr uint32_t IOCTL_SERIAL_CONFIG_SIZE = 0x1B0080;
constexpr uint32_t IOCTL_SERIAL_GET_COMMCONFIG = 0x1B0084;
constexpr uint32_t IOCTL_SERIAL_SET_COMMCONFIG = 0x1B0088;
constexpr uint32_t IOCTL_SERIAL_GET_STATS = 0x1B008C;
constexpr uint32_t IOCTL_SERIAL_CLEAR_STATS = 0x1B0090;
constexpr uint32_t IOCTL_SERIAL_GET_MODEM_CONTROL = 0x1B0094;
constexpr uint32_t IOCTL_SERIAL_SET_MODEM_CONTROL = 0x1B0098;
constexpr uint32_t IOCTL_SERIAL_SET_FIFO_CONTROL = 0x1B009C;

// Serial events the port reports (it has no hardware lines).
constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
constexpr uint32_t SERIAL_EV_RXFLAG = 0x0002;
constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;

// GET_COMMSTATUS error: received bytes were dropped because the receive ring was full.
constexpr uint32_t SERIAL_ERROR_QUEUEOVERRUN = 0x00000008;

constexpr uint32_t SERIAL_PURGE_TXABORT = 0x1;
constexpr uint32_t SERIAL_PURGE_RXABORT = 0x2;
constexpr uint32_t SERIAL_PURGE_TXCLEAR = 0x4;
constexpr uint32_t SERIAL_PURGE_RXCLEAR = 0x8;

constexpr uint32_t SERIAL_DTR_CONTROL = 0x01;
constexpr uint32_t SERIAL_DTR_HANDSHAKE = 0x02;
constexpr uint32_t SERIAL_RTS_CONTROL = 0x40;
constexpr uint32_t SERIAL_RTS_HANDSHAKE = 0x80;

#pragma pack(push, 1)
struct SERIAL_HANDFLOW {
    uint32_t ControlHandShake;
    uint32_t FlowReplace;
    int32_t XonLimit;
    int32_t XoffLimit;
};
struct SERIAL_CHARS {
    uint8_t EofChar, ErrorChar, BreakChar, EventChar, XonChar, XoffChar;
};
struct SERIAL_BAUD_RATE {
    uint32_t BaudRate;
};
struct SERIAL_LINE_CONTROL {
    uint8_t StopBits, Parity, WordLength;
};
struct SERIAL_TIMEOUTS {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};
struct SERIAL_QUEUE_SIZE {
    uint32_t InSize, OutSize;
};
struct SERIAL_STATUS {
    uint32_t Errors, HoldReasons, AmountInInQueue, AmountInOutQueue;
    uint8_t EofReceived, WaitForImmediate;
    uint8_t Reserved[2];
};
struct SERIAL_COMMPROP {
    uint16_t PacketLength, PacketVersion;
    uint32_t ServiceMask, Reserved1, MaxTxQueue, MaxRxQueue, MaxBaud, ProvSubType, ProvCapabilities,
        SettableParams, SettableBaud;
    uint16_t SettableData, SettableStopParity;
    uint32_t CurrentTxQueue, CurrentRxQueue, ProvSpec1, ProvSpec2;
    uint16_t ProvChar;
    uint8_t Reserved2[2];
};
#pragma pack(pop)

static_assert(sizeof(SERIAL_HANDFLOW) == 16);
static_assert(sizeof(SERIAL_CHARS) == 6);
static_assert(sizeof(SERIAL_BAUD_RATE) == 4);
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8);
static_assert(sizeof(SERIAL_STATUS) == 20);
static_assert(sizeof(SERIAL_COMMPROP) == 64);

// The per-port serial state a serial program sets and reads; the port's device keeps it.
// Callback threads run in parallel: the scalars are atomics, the records are read and written
// whole under recordLock.
struct SerialState {
    std::atomic<uint32_t> fifoControl{0};
    std::atomic<uint32_t> lineControl{3};   // UART line-control-register form: 8N1
    std::atomic<uint32_t> baudRate{9600};
    std::atomic<uint32_t> waitMask{0};
    std::atomic<uint32_t> modemStatus{0};
    std::mutex recordLock;
    SERIAL_TIMEOUTS timeouts = {};
    SERIAL_CHARS chars = {0x1A, 0, 0, 0, 0x11, 0x13};
    SERIAL_HANDFLOW handflow = {1, 0x40, 8, 2};
    SERIAL_QUEUE_SIZE queueSize = {1024, 1024};

    // What the device's initialisation sets again (the time-outs, the wait mask and the FIFO
    // control survive it).
    void ResetDefaults();
};

// The GET_PROPERTIES answer for the given queue sizes.
SERIAL_COMMPROP BuildCommProp(const SERIAL_QUEUE_SIZE& queueSize);

}  // namespace serial
