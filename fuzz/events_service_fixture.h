// The HttpEvents plugin's service as both HTTP fuzz targets drive it: limits small enough to be
// reached, a scenario start that refuses every other name, and every message taken.
#pragma once

#include <string>

#include "events_service.h"

inline httpevents::EventsService& FuzzEventsService() {
    static httpevents::EventsService service(
        [] {
            httpevents::Limits l;
            l.MaxBodyBytes = 4096;
            l.MaxQueuedMessages = 4;
            l.MaxSessions = 8;
            return l;
        }(),
        [](const std::string& name, const std::string&) { return name.size() % 2 ? 0 : -5; },
        [](int32_t, const std::string&) { return true; });
    return service;
}
