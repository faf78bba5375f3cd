/*
 * Sends whole lines to standard output, or to the innermost live LineCapture when there is one.
 * One mutex guards the choice of target, the write itself and the captured lines, so a line goes
 * entirely to one place. Event lines are built first, outside that lock, and then take the same
 * route as plain ones.
 */
#include "Support/Output.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace zd::output {

namespace {

std::mutex& sinkLock() {
    // Created on first use, so it is ready even for code that runs during static initialisation.
    static std::mutex lock;
    return lock;
}

LineCapture*& currentCapture() {
    static LineCapture* capture = nullptr;
    return capture;
}

void writeAll(const std::string& bytes) {
    // Anything a library left in stdio's buffer goes first, so lines keep their order.
    std::fflush(stdout);
    std::size_t done = 0;
    // write may accept only part of the bytes, so the loop continues from what is done. An
    // interrupted call is retried; another error drops the rest of the line.
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Walks nested objects and arrays, because the JSON library would write a NaN or an infinity as
// null without complaint.
bool allFinite(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_float: return std::isfinite(j.get<double>());
        case Json::value_t::object:
        case Json::value_t::array:
            for (const auto& item : j) {
                if (!allFinite(item)) return false;
            }
            return true;
        default: return true;
    }
}

}  // namespace

void writeLine(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    // The bytes are assembled before the lock is taken, which keeps the time other threads wait
    // short.
    std::lock_guard guard(sinkLock());
    if (auto* capture = currentCapture()) {
        capture->lines_.emplace_back(line);
        return;
    }
    writeAll(bytes);
}

LineCapture::LineCapture() {
    std::lock_guard guard(sinkLock());
    // Captures nest like a stack: each remembers the one it replaced and puts it back when
    // destroyed. They must therefore end in the reverse order of their creation.
    previous_ = currentCapture();
    currentCapture() = this;
}

LineCapture::~LineCapture() {
    std::lock_guard guard(sinkLock());
    currentCapture() = previous_;
}

std::vector<std::string> LineCapture::lines() const {
    // Another thread may be appending through writeLine, so the copy is made under the lock.
    std::lock_guard guard(sinkLock());
    return lines_;
}

void LineCapture::clear() {
    std::lock_guard guard(sinkLock());
    lines_.clear();
}

std::optional<std::string> eventLine(std::string_view name, const Json& fields, Date time) {
    if (!fields.is_object() || !allFinite(fields)) return std::nullopt;
    // Works on a copy, so the caller's object does not gain the two added keys.
    Json object = fields;
    object["event"] = std::string(name);
    object["time"] = time.iso8601();
    const std::string compact = json::dumpCompact(object);
    // A solidus can only stand inside a string of the compact form, so escaping every one is exact.
    std::string line;
    line.reserve(compact.size() + 8);
    // A value a/b comes out as a\/b, which JSON readers take as the same string.
    for (char c : compact) {
        if (c == '/') line.push_back('\\');
        line.push_back(c);
    }
    return line;
}

void writeEvent(std::string_view name, const Json& fields) {
    if (auto line = eventLine(name, fields, Date::now())) writeLine(*line);
}

}  // namespace zd::output
