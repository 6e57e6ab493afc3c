/*
 * The real SetupAPI functions, the table setupApi points at unless a test replaces it.
 */
#include "SetupApiCalls.h"

const SetupApiCalls realSetupApi = {
    SetupDiCreateDeviceInfoList,
    SetupDiOpenDeviceInfoW,
    SetupDiGetDeviceRegistryPropertyW,
    SetupDiDestroyDeviceInfoList,
};

const SetupApiCalls* setupApi = &realSetupApi;
