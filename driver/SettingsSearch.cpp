// How a port finds its settings: the settings link to the gateway, the requests on it, the open's
// search, the settings-needed rule of later requests and the defaults when no reply came.
#include "SerialQueue.h"

#include <algorithm>
#include <new>

#include "Diagnostics.h"
#include "DriverClock.h"
#include "DriverConstants.h"
#include "DriverState.h"

GatewaySettings SerialQueue::Settings()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings;
}

int32_t SerialQueue::ControlId()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings.ControlID;
}

int32_t SerialQueue::Mode()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings.Mode;
}

void SerialQueue::SetSettings(const GatewaySettings& value)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    settings = value;
}

bool SerialQueue::RequestGatewaySettings(UdpClient* link, uint32_t comNumber, GatewaySettings* reply)
{
    CriticalSectionGuard guard(SettingsLock());
    if (link == nullptr)
        return false;
    uint8_t request[SETTINGS_REQUEST_SIZE];
    PackSettingsRequest(comNumber, request);
    bool replied = false;
    for (int cycle = 0; cycle < SETTINGS_REQUEST_CYCLES && !replied; ++cycle) {
        // A receive error (no gateway listening yet, an over-long answer) closed the link: each
        // request goes out on a link connected again, so a gateway started meanwhile is found.
        // A link that cannot be made still waits out the cycle's time.
        if (link->Socket() == INVALID_SOCKET)
            link->Connect(GatewayAddress().c_str(), UDP_PORT_SETTINGS);
        link->Send(request, sizeof request);
        const uint64_t start = driverClock->NowMs();
        while (driverClock->NowMs() - start < SETTINGS_CYCLE_MS && !replied) {
            uint8_t answer[GATEWAY_SETTINGS_SIZE];
            // A shorter answer is ignored; a longer one is a receive error that closes the link.
            if (link->Receive(answer, sizeof answer) == static_cast<int>(GATEWAY_SETTINGS_SIZE))
                replied = UnpackGatewaySettings(answer, sizeof answer, *reply);
            driverClock->SleepMs(SETTINGS_POLL_MS);
        }
    }
    return replied;
}

UdpClient* SerialQueue::CreateSettingsLink()
{
    UdpClient* link = new (std::nothrow) UdpClient();
    if (link != nullptr)
        link->Connect(GatewayAddress().c_str(), UDP_PORT_SETTINGS);
    return link;
}

bool SerialQueue::AskGatewayOnce(uint32_t open)
{
    GatewaySettings reply;
    {
        CriticalSectionGuard guard(SettingsLock());
        if (settingsLink == nullptr)
            settingsLink = CreateSettingsLink();
        if (!RequestGatewaySettings(settingsLink, portNumber, &reply))
            return false;
    }
    // The exchange may outlast its open: the next open's settings are its own.
    return WhileSessionLasts(open, [&] {
        SetSettings(reply);
        settingsNeeded = false;
    });
}

bool SerialQueue::RequestSettingsIfNeeded(uint32_t open)
{
    // A request whose open has ended asks the gateway nothing.
    if (settingsNeeded.load() && !SessionEnded(open))
        AskGatewayOnce(open);
    return !settingsNeeded.load();
}

void SerialQueue::ApplyDefaultSettings()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    settings.Debug = DEFAULT_SETTINGS_DEBUG;
    settings.Port = DEFAULT_SETTINGS_PORT;
    settings.Mode = DEFAULT_SETTINGS_MODE;
    settings.Timeout = DEFAULT_SETTINGS_TIMEOUT;
    std::fill(std::begin(settings.Term), std::end(settings.Term), 0);
    // ControlID keeps the value of the last reply on this queue.
}

void SerialQueue::FreeSettingsLink()
{
    CriticalSectionGuard guard(SettingsLock());
    if (settingsLink != nullptr) {
        settingsLink->Close();
        delete settingsLink;
        settingsLink = nullptr;
    }
}

void SerialQueue::SearchSettingsAtOpen(uint32_t open)
{
    const uint64_t start = driverClock->NowMs();
    int attempt = 1;
    while (driverClock->NowMs() - start < OPEN_SETTINGS_SEARCH_S * 1000 && settingsNeeded.load()) {
        DebugPrintf("Requesting settings from Gateway %d", attempt++);
        const uint64_t attemptStart = driverClock->NowMs();
        AskGatewayOnce(open);
        const uint64_t spent = driverClock->NowMs() - attemptStart;
        if (settingsNeeded.load() && spent < SETTINGS_ATTEMPT_MS)
            driverClock->SleepMs(static_cast<uint32_t>(SETTINGS_ATTEMPT_MS - spent));
    }
    if (settingsNeeded.load()) {
        DebugPrintf("Did not receive settings from KVTGateway. Aborting");
        LogEvent(L"SerialQueue OnCreateFile: Failed getting settings, aborting!", EVENT_TYPE_ERROR);
        ApplyDefaultSettings();
    }
}
