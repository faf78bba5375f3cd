#pragma once

#include <string>

#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

// One line of the engine's running account.
struct Event {
    Uuid id;
    Date time;
    std::string message;

    // A fresh identifier and the given time (the current wall-clock time by default).
    explicit Event(std::string message, Date time = Date::now());
    Event(Uuid id, Date time, std::string message);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static Event fromJson(const Json& j);
    Json toJson() const;
};

}  // namespace zd::core
