// Codes of the configuration clients' commands (the first byte of a message), so that the
// protocol's dispatchers read by name. A reply mostly starts with its command's code.
#pragma once

#include <cstdint>

namespace varn {

enum ConfigCommandCode : uint8_t {
    ccKeepAlive = 0,
    ccSubscriptions = 1,  // alone: read them; one byte more: set them; longer: a test line
    ccMainSettings = 2,
    ccScenarioTable = 3,
    ccScenarioParams = 4,
    ccScenarioDelete = 5,
    ccScenarioUpdate = 6,
    ccScenarioAdd = 7,
    ccLibraryDefaults = 8,   // a scenario's default parameters from its library
    ccLibraryList = 9,
    ccLibraryScenarios = 10,
    ccExtRedirectList = 11,
    ccIntRedirectList = 12,
    ccExtRedirectAdd = 13,
    ccIntRedirectAdd = 14,
    ccExtRedirectDelete = 15,
    ccIntRedirectDelete = 16,
    ccExtRedirectUpdate = 17,
    ccIntRedirectUpdate = 18,
    ccTimerEventList = 19,
    ccTimerEventAdd = 20,
    ccTimerEventDelete = 21,
    ccTimerEventUpdate = 22,
    ccExternalEventList = 23,
    ccExternalEventAdd = 24,
    ccExternalEventDelete = 25,
    ccExternalEventUpdate = 26,
    ccPluginList = 50,        // the plugin libraries present
    ccPluginLoadedList = 51,
    ccPluginLoad = 52,
    ccPluginUnload = 53,
    ccUploadPacket = 100,
    ccLinkState = 111,
    ccRegistrationResult = 112,
};

}  // namespace varn
