#include "events_http.h"

#include <string>
#include <string_view>

namespace httpevents {

namespace {

// The text of an HTTP status that the service itself never answers with.
std::string_view ErrorText(int status) {
    switch (status) {
    case 400: return "bad request";
    case 404: return "no such resource";
    case 408: return "the request did not arrive in time";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 431: return "too many header lines";
    default: return status >= 500 ? "internal error" : "request refused";
    }
}

void Answer(httplib::Response& res, const Response& r) {
    res.status = r.Status;
    res.set_content(r.Body, "application/json; charset=utf-8");
}

}  // namespace

void ServeEvents(GuardedServer& server, EventsService& service) {
    // A body larger than the limit is refused before it is read; bodies are read by our handler
    // and not by the HTTP library, whose own limit for forms is far below ours.
    server.set_payload_max_length(service.Limit().MaxBodyBytes);
    server.Get(".*", [&service](const httplib::Request& req, httplib::Response& res) {
        Answer(res, service.Handle({req.method, req.path, req.body}));
    });
    const auto withBody = [&service](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        const size_t limit = service.Limit().MaxBodyBytes;
        std::string body;
        bool tooLarge = false;
        const bool whole = reader([&](const char* data, size_t length) {
            tooLarge = body.size() + length > limit;
            if (!tooLarge) body.append(data, length);
            return !tooLarge;
        });
        if (whole) return Answer(res, service.Handle({req.method, req.path, body}));
        // The rest of the body is still on the way: this connection serves nothing more.
        GuardedServer::CloseAfterThisAnswer();
        res.set_header("Connection", "close");
        const int status = tooLarge || res.status == 413 ? 413 : 400;
        Answer(res, ErrorResponse(status, ErrorText(status)));
    };
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Delete(".*", withBody);
    // Whatever the HTTP layer refuses by itself is answered in JSON too.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            switch (GuardedServer::CurrentFault()) {
            case GuardedServer::Fault::Deadline: res.status = 408; break;
            case GuardedServer::Fault::TooManyHeaders: res.status = 431; break;
            case GuardedServer::Fault::None: break;
            }
            Answer(res, ErrorResponse(res.status, ErrorText(res.status)));
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Answer(res, ErrorResponse(500, ErrorText(500)));
    });
}

}  // namespace httpevents
