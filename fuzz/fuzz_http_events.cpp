// The HttpEvents plugin's request handling over any method, path and body bytes, and the messages
// it keeps: no crash, every answer a status and a JSON object, limits kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "events_service_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    httpevents::EventsService& service = FuzzEventsService();
    const std::string input(reinterpret_cast<const char*>(data), size);
    // method \n path \n body
    const size_t a = input.find('\n');
    const size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
    httpevents::Request r;
    r.Method = input.substr(0, a);
    if (a != std::string::npos) r.Path = input.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) r.Body = input.substr(b + 1);
    const httpevents::Response out = service.Handle(r);
    if (out.Status < 200 || out.Status > 599 || out.Body.empty() || out.Body.front() != '{' || out.Body.back() != '}')
        std::abort();
    service.Keep(static_cast<int32_t>(size % 16), r.Body);
    std::string params;
    httpevents::FormToParams(input, params);
    httpevents::JsonString(input);
    return 0;
}
