// The pass over the request spool, the failure reply and the fields every reply carries.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

namespace {

// Shared by the name check and the cut that leaves the stem, so the two always agree on the
// length.
constexpr std::string_view requestPassExtension = ".json";

// The spool's "requests" folder, only under a storage root of this user's closed to others.
std::optional<files::Directory> openRequestFolder(const std::filesystem::path& root) {
    try {
        const auto storage = files::Directory::open(root, files::Requirement{::geteuid(), 0700});
        // The folder comes with the control tool's first request; until then every heartbeat
        // finds it missing, which is no failure to throw and catch.
        if (!storage.entry(core::ControlSpool::requestsFolderName)) return std::nullopt;
        // Only the owner is demanded here, with no mode; the 0700 demand is made of the root
        // above.
        return files::Directory::open(core::ControlSpool::requestsFolder(root), files::Requirement{::geteuid(), {}});
    } catch (const std::exception&) {
        // A folder that fails its requirement reads like a missing one: the pass ends quietly and
        // a later one tries again.
        return std::nullopt;
    }
}

}  // namespace

// The pass gets an owning pointer, so the model outlives its suspensions. The model must itself be
// held by a shared_ptr, or shared_from_this throws.
Awaitable<void> AppModel::processRequests() {
    return ControlService::pass(shared_from_this());
}

void ControlService::install(AppModel& model) {
    // The model keeps the function, so it never outlives the model it points to.
    model.heartbeat().setRequestPass([m = &model] { return m->processRequests(); });
}

// The stem must parse as a UUID and print back unchanged. Any other spelling the parser may take
// is refused, so one identifier has one file name.
bool ControlService::isRequestName(std::string_view name) {
    if (!name.ends_with(requestPassExtension)) return false;
    const auto stem = name.substr(0, name.size() - requestPassExtension.size());
    const auto id = Uuid::parse(stem);
    return id && id->string() == stem;
}

// Foreign names are dropped before the sort. The order is that of the identifiers' text, not of
// arrival, so a later request can be served first.
std::vector<std::string> ControlService::requestNames(std::vector<std::string> listed) {
    std::erase_if(listed, [](const std::string& name) { return !isRequestName(name); });
    std::stable_sort(listed.begin(), listed.end());
    return listed;
}

// Cuts toward zero: 1.2345 s gives 1234, and -0.0004 s gives 0. Converting a double outside the
// integer's range is undefined, so values too large are held at the ends of the range before the
// cast, infinities included.
std::int64_t ControlService::milliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000);
    // NaN compares false with both limits and would otherwise reach the cast.
    if (std::isnan(ms)) return 0;
    // 2^63 is exact in a double; anything at or beyond it does not convert.
    constexpr double limit = 9223372036854775808.0;
    if (ms >= limit) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

// Lists the folder, forgets marks of vanished files, then serves up to requestsPerPass requests
// one after another, and last offers the sweep of old responses its turn.
Awaitable<void> ControlService::pass(std::shared_ptr<AppModel> model) {
    auto& spool = model->requestSpool();
    // Serving a request suspends, so another pass can be asked for while this one is still under
    // way; that one returns at once.
    if (!spool.beginPass()) co_return;
    // Clears the flag on every way out, exceptions included. Left set, it would turn away each
    // later pass.
    struct EndPass {
        RequestSpoolState& spool;
        ~EndPass() { spool.endPass(); }
    } end{spool};

    const auto root = model->storageRoot();
    auto requests = openRequestFolder(root);
    if (!requests) co_return;
    std::vector<std::string> listed;
    try {
        listed = requests->names();
    } catch (const std::exception&) {
        // Leaving before keepListed matters: a failed listing taken for an empty one would wipe
        // the unremoved marks, and a request already served could run again.
        co_return;
    }
    // The listing is in byte order. A file that could not be removed is served once, then left
    // alone until it is gone.
    const auto isListed = [&listed](const std::string& name) {
        return std::binary_search(listed.begin(), listed.end(), name);
    };
    // Has to come before the loop, which moves the listing away that isListed searches.
    spool.keepListed(isListed);
    const auto stampOf = [&requests](const std::string& name) -> std::optional<files::FileStamp> {
        try {
            return requests->stamp(name);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };

    const auto responses = core::ControlSpool::responsesFolder(root);
    std::size_t served = 0;
    for (const auto& name : requestNames(std::move(listed))) {
        // Only requests that decoded count toward the limit; skipped and unreadable files do not
        // use it up. The rest wait for a later pass.
        if (served == requestsPerPass) break;
        // Taken before the read, so that a failed read can tell whether the file changed
        // meanwhile. With no stamp the file cannot match an undecodable mark and is tried again.
        const auto stamp = stampOf(name);
        if (spool.skips(name, stamp)) continue;
        std::optional<core::ControlRequest> request;
        try {
            request = core::ControlSpool::readRequest(*requests, name);
        } catch (const std::exception&) {
            // Not a request of ours: it stays, and is read again once it changed. One that
            // changed while it was read is read again next time.
            if (stamp && stampOf(name) == stamp)
                spool.markUndecodable(name, *stamp);
            else
                spool.forgetUndecodable(name);
            continue;
        }
        spool.forgetUndecodable(name);
        ++served;
        try {
            // Removed before it is served, not after: a command that is cut short does not leave
            // its request behind to be run a second time.
            requests->remove(name);
        } catch (const std::exception&) {
            spool.markUnremoved(name);
        }
        auto work = serve(model, std::move(*request), name, responses);
        co_await std::move(work);
    }

    const auto& clock = model->clock();
    spool.housekeeping().sweepIfDue(responses, clock->wall(), clock->uptime());
}

Awaitable<void> ControlService::serve(std::shared_ptr<AppModel> model, core::ControlRequest request, std::string name,
                                      std::filesystem::path responses) {
    const auto clock = model->clock();
    const auto journal = model->journal();
    const double start = clock->uptime();
    // The creation time is the requester's and has not been validated yet, so milliseconds must
    // cope with whatever span it yields.
    journal("request.begin",
            request.command + " queued_ms=" + std::to_string(milliseconds(clock->wall().since(request.createdAt))));

    std::optional<core::ControlResponse> reply;
    bool answered = false;
    std::exception_ptr error;
    try {
        // A request that fails validation, or a configuration that cannot be read, ends in the
        // same failure reply as a command that throws.
        request.validate(clock->wall());
        model->setup().requireReadableConfiguration();
        // The request is not moved, since the closing journal line still reads its command.
        auto work = dispatch(model, request);
        auto served = co_await std::move(work);
        // An empty result means the command wrote its own response, as releaseIPad does for
        // another iPad. Writing here as well would replace it.
        answered = !served;
        reply = std::move(served);
    } catch (...) {
        // Everything is caught, cancellation too, so a failed command does not stop the requests
        // listed after it.
        error = std::current_exception();
    }
    if (answered) co_return;
    // With no error and no answer of its own, the command did return a reply, so the dereference
    // holds.
    core::ControlResponse response = error ? failureReply(*model, error) : std::move(*reply);
    completeReply(*model, response);
    try {
        // The response takes the request's file name, which is how the two are matched.
        core::ControllerStorage::write(response, responses / name);
    } catch (const std::exception&) {
        // The tool times out; nothing here can tell it otherwise.
    }
    journal("request.end", request.command + " success=" + (response.success ? "true" : "false") +
                               " elapsed_ms=" + std::to_string(milliseconds(clock->uptime() - start)));
}

// Rethrows the stored exception to sort it by type. Only a ControllerFailure is also passed on as
// a structured failure; for other exceptions the reply carries just the message.
core::ControlResponse ControlService::failureReply(const AppModel& model, const std::exception_ptr& error) {
    std::optional<core::ControllerFailure> failure;
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const core::ControllerFailure& f) {
        failure = f;
        message = f.message();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = core::normalizeFailure(error).message();
    }
    const auto& engine = *model.engine();
    return core::ControlResponse(false, model.setup().configuration().demo, std::move(message), engine.isBusy(),
                                 engine.snapshot(), std::move(failure));
}

// Runs on success and failure replies alike, after the command, and overwrites these fields
// whatever the command put there.
void ControlService::completeReply(AppModel& model, core::ControlResponse& reply) {
    reply.wakeRecovery = model.recovery().status();
    model.shell().refreshLoginItemStatus(true);
    reply.loginItemStatus = model.shell().loginItemStatus();
    reply.displayHotKeyStatus = model.shell().displayHotKeyStatus();
    // Absent means not known: it stays so in demo mode and when the reading is unavailable. Both
    // outcomes other than available also invalidate the current observation, so it is not relied
    // on further.
    reply.accessibilityAuthorized.reset();
    if (!model.setup().configuration().demo) {
        auto& universal = model.native().universal;
        switch (universal.readAccessibility()) {
            case core::AccessibilityReadiness::available:
                reply.accessibilityAuthorized = true;
                break;
            case core::AccessibilityReadiness::permissionRequired:
                reply.accessibilityAuthorized = false;
                universal.observation.invalidateCurrent();
                break;
            case core::AccessibilityReadiness::unavailable:
                universal.observation.invalidateCurrent();
                break;
        }
    }
    // Keeps the newest events. With a limit of 20, 50 events would start at index 30; the size
    // check keeps a shorter list from starting before its beginning.
    const auto& events = model.engine()->events();
    const auto first = events.size() > replyEventLimit ? events.end() - static_cast<std::ptrdiff_t>(replyEventLimit)
                                                       : events.begin();
    reply.events = std::vector<core::Event>(first, events.end());
}

// Busy state, snapshot and failure are read at the call, so commands call this after their work
// has been awaited.
core::ControlResponse ControlService::engineReply(const AppModel& model, bool success, std::string message) {
    const auto& engine = *model.engine();
    return core::ControlResponse(success, model.setup().configuration().demo, std::move(message), engine.isBusy(),
                                 engine.snapshot(), engine.failure());
}

}  // namespace zd::controller
