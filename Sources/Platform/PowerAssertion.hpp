#pragma once

// Keeping the display and the system awake for a while, and waking the display now. The two
// timed assertions are logind inhibitor locks ("idle" and "sleep", mode "block"), each held by
// its descriptor: released on request or by its own timer, on the executor its creator gives,
// when its time-out passes. The
// user-activity declaration resets the X screen saver and switches the display on through DPMS
// where an X display is reachable, and does nothing (successfully) where none is. Once the
// simulation folder's power service was written, the assertions are only recorded there, and it
// can make a chosen kind fail.
//
// Every call answers 0, or a negative errno for a request that failed.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <string_view>

namespace zd::platform::PowerAssertion {

enum class Kind { preventIdleDisplaySleep, preventIdleSystemSleep };

// A timed assertion; its identifier in `id`. The time-out is at least 0.1 s; it is timed on
// `timers` (the program's network executor), and without one the lapse is applied at the next call.
std::int32_t create(Kind kind, std::string_view name, std::string_view details, double timeoutSeconds,
                    std::uint32_t& id, const asio::any_io_executor& timers);
// Wakes the display as a person's input would; its identifier in `id`.
std::int32_t declareUserActivity(std::string_view name, std::uint32_t& id);
// Releases an assertion; an identifier that is not held (released, lapsed) is -ENOENT.
std::int32_t release(std::uint32_t id);

}  // namespace zd::platform::PowerAssertion
