#pragma once

// The process's statistics document (call timings, open streams, provider counters): the
// Monitor service streams snapshots of it and the providers keep their counters in it, so it
// lives below both.

#include <mutex>

#include <nlohmann/json.hpp>

namespace google::protobuf {
class Message;
}

namespace zorv::monitor {

// The document and the mutex that guards every read and change of it.
struct Document {
    std::mutex mutex;
    nlohmann::json json = nlohmann::json::object();
};

// Made on the first call, alive until the process exits.
Document& document();

// The one form in which requests enter the document: the message's JSON form with its
// secrets masked first.
nlohmann::json requestJson(google::protobuf::Message const& request);

} // namespace zorv::monitor
