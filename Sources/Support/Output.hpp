#pragma once

// The programs' own output on standard output: whole lines, and the event lines of the services.

#include <string>
#include <string_view>
#include <vector>
#include <optional>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::output {

// Writes `line` and a line feed to standard output in one piece and flushes it. Safe from any
// thread: lines from several threads never interleave. A failed write is dropped (nobody reads a
// closed standard output).
void writeLine(std::string_view line);

// While one lives, lines go to it instead of standard output (tests read them back).
class LineCapture {
public:
    LineCapture();
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // The lines written so far, without their line feeds.
    std::vector<std::string> lines() const;
    void clear();

private:
    friend void writeLine(std::string_view line);
    LineCapture* previous_ = nullptr;
    std::vector<std::string> lines_;
};

// One event line: the fields as a compact JSON object with sorted keys, "event" set to the name and
// "time" to the date (ISO 8601, UTC, whole seconds), both replacing fields of those names, every
// solidus escaped. Nothing when the fields are no object or hold a number that is not finite.
std::optional<std::string> eventLine(std::string_view name, const Json& fields, Date time);

// Writes the event line for now; a line that cannot be made is dropped without notice.
void writeEvent(std::string_view name, const Json& fields = Json::object());

}  // namespace zd::output
