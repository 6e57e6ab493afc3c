#include "SerialDefs.h"

namespace serial {

void SerialState::ResetDefaults()
{
    lineControl = 3;
    baudRate = 9600;
    modemStatus = 0;
    std::lock_guard<std::mutex> guard(recordLock);
    chars = {0x1A, 0, 0, 0, 0x11, 0x13};
    handflow = {1, 0x40, 8, 2};
    queueSize = {1024, 1024};
}

SERIAL_COMMPROP BuildCommProp(const SERIAL_QUEUE_SIZE& queueSize)
{
    SERIAL_COMMPROP p = {};
    p.PacketLength = sizeof(SERIAL_COMMPROP);
    p.PacketVersion = 2;
    p.ServiceMask = 1;              // serial communication
    p.MaxBaud = 0x00020000;         // 115200
    p.ProvSubType = 1;              // RS-232
    p.ProvCapabilities = 0x01CB;    // DTR/DSR, RTS/CTS, parity check, total and interval time-outs, special chars
    p.SettableParams = 0x7F;
    p.SettableBaud = 0x00066B40;    // 1200 to 115200
    p.SettableData = 0x000F;        // 5 to 8 data bits
    p.SettableStopParity = 0x1F07;  // 1, 1.5, 2 stop bits; none, odd, even, mark, space
    // 32-bit on purpose: a stored size of 0 reports 0xFFFFFFFF.
    p.CurrentTxQueue = queueSize.OutSize - 1u;
    p.CurrentRxQueue = queueSize.InSize - 1u;
    return p;
}

}  // namespace serial
