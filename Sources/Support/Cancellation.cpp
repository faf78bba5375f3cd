/*
 * Recognises a cancellation by rethrowing the stored exception and seeing which handler catches
 * it.
 */
#include "Support/Cancellation.hpp"

namespace zd {

const char* Cancelled::what() const noexcept { return "操作已取消"; }

bool isCancellation(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace zd
