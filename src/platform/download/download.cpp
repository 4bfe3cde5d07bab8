#include "platform/download/download.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "platform/download/download_progress.hpp"
#include "platform/download/download_steps.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/http/uri.hpp"

namespace morvane::platform::download {
namespace {

Result<void> prepare_folder(const fs::path& folder) {
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
        ec.clear();
        fs::create_directories(folder, ec);
        if (ec) {
            return make_error("error creating destination directory: " + ec.message());
        }
        return {};
    }
    if (ec) {
        return make_error("error checking destination directory: " + ec.message());
    }
    if (status.type() != fs::file_type::directory) {
        return make_error("error checking destination directory: " +
                          std::make_error_code(std::errc::not_a_directory).message());
    }
    return {};
}

// Steps 2 to 5, once HEAD has been asked.
Result<std::string> go_on_from_head(const Order& order, Plan plan) {
    if (plan.name) {
        auto next = weigh_named_existing(order, plan);
        if (!next) {
            return std::move(next.error());
        }
        if (*next == Next::done) {
            return *plan.name;
        }
    }
    return fetch(order, std::move(plan));
}

const std::vector<std::string> kNoNames;

// Removes abandoned temporary files the first time a download of the session goes to `folder`;
// later downloads would find only the ones that running downloads hold.
void remove_abandoned_once(Session& session, const fs::path& folder) {
    Session::State& state = session.state();
    {
        std::error_code ec;
        const fs::path absolute = fs::absolute(folder, ec);
        std::lock_guard lock(state.mutex);
        if (!state.cleared.insert(ec ? folder : absolute).second) {
            return;
        }
    }
    temp_files::remove_abandoned(folder);
}

}  // namespace

Result<std::string> download(const Transport& via, const fs::path& folder,
                             const std::string& address, const Expected& expected,
                             const std::vector<std::string>& replaceable) {
    const Order order{.via = &via,
                      .folder = folder,
                      .url = uri::normalize(address).value_or(address),
                      .expected = expected,
                      .replaceable = replaceable};
    return prepare_folder(folder)
        .and_then([&]() {
            remove_abandoned_once(via.session, folder);
            return via.client.engine().run(plan_from_head(order));
        })
        .and_then([&order](Plan plan) { return go_on_from_head(order, std::move(plan)); });
}

struct Prefetched::State {
    fs::path folder;
    std::string url;  // normalised
    Expected expected;
    bool out_of_room = false;
    std::optional<Plan> plan;  // once HEAD has been answered
    std::unique_ptr<PartFile> part;
    std::optional<Received> received;  // a body that passed its checks, in `part`
    std::optional<Error> failure;      // how the server's answers ended the download
};

Prefetched::Prefetched() = default;
Prefetched::~Prefetched() = default;
Prefetched::Prefetched(Prefetched&&) noexcept = default;
Prefetched& Prefetched::operator=(Prefetched&&) noexcept = default;

bool Prefetched::received() const {
    return state && (state->received || state->failure);
}

bool Prefetched::has_body() const {
    return state && state->received;
}

bool Prefetched::out_of_room() const {
    return state && state->out_of_room;
}

void Prefetched::discard() {
    state.reset();
}

namespace {

bool cancelled(const Transport& via) {
    return via.cancel != nullptr && via.cancel->load();
}

}  // namespace

Prefetched prefetch(const Transport& via, const fs::path& folder, const std::string& address,
                    const Expected& expected) {
    return via.client.engine().run(prefetch_task(via, folder, address, expected));
}

Task<Prefetched> prefetch_task(const Transport& via, fs::path folder, std::string address,
                               Expected expected) {
    Prefetched prefetched;
    prefetched.state = std::make_unique<Prefetched::State>();
    Prefetched::State& state = *prefetched.state;
    state.folder = folder;
    state.url = uri::normalize(address).value_or(address);
    state.expected = expected;
    const Order order{.via = &via,
                      .folder = state.folder,
                      .url = state.url,
                      .expected = state.expected,
                      .replaceable = kNoNames,
                      .weigh_later = true};
    if (!prepare_folder(folder)) {
        co_return prefetched;  // nothing was asked: the folder's turn tells
    }
    remove_abandoned_once(via.session, folder);
    auto plan = co_await plan_from_head(order);
    if (cancelled(via) || (!plan && plan.error().kind == ErrorKind::refused)) {
        co_return prefetched;  // nothing was answered: the download is done afresh in its turn
    }
    if (!plan) {
        state.failure = std::move(plan.error());
        co_return prefetched;
    }
    state.plan = std::move(*plan);
    if (state.plan->name && standing_size(order, *state.plan->name)) {
        co_return prefetched;  // the folder decides, in its turn, going on from the HEAD answer
    }
    state.part = std::make_unique<PartFile>(state.folder, state.expected);
    auto received = co_await receive(order, *state.plan, *state.part);
    if (received) {
        state.received = std::move(*received);
        co_return prefetched;
    }
    state.part.reset();
    const ErrorKind kind = received.error().kind;
    if (cancelled(via) || kind == ErrorKind::no_space || kind == ErrorKind::refused) {
        // Caused by working ahead (stopped, the room taken by other files received ahead, or
        // refused among the requests sent together): the GET is asked again in its turn.
        state.out_of_room = !cancelled(via) && kind == ErrorKind::no_space;
    } else {
        state.failure = std::move(received.error());
    }
    co_return prefetched;
}

namespace {

// A body whose name only its GET answer gave, against the folder as it is now: what the
// existing-file rules would have made of it had they weighed it when the answer came.
Result<std::string> place_named_by_get(const Order& order, PartFile& part,
                                       const Received& received) {
    return weigh_existing(order, received.name, received.announced)
        .and_then([&](const ExistingFile& existing) -> Result<std::string> {
            if (existing.state == Existing::complete) {
                return received.name;
            }
            if (existing.state == Existing::too_long) {
                return make_error("bad content length");
            }
            return install(order, part, received.name, received.last_modified)
                .and_then([&]() -> Result<std::string> { return received.name; });
        });
}

}  // namespace

Result<std::string> finish(const Transport& via, Prefetched prefetched,
                           const std::vector<std::string>& replaceable) {
    if (!prefetched.state) {
        return make_error("no download was begun");
    }
    Prefetched::State& state = *prefetched.state;
    if (state.failure) {
        return std::move(*state.failure);
    }
    if (state.received) {
        // Placed against the folder as it is now, as `download` would have done from there.
        const Order order{.via = nullptr,
                          .folder = state.folder,
                          .url = state.url,
                          .expected = state.expected,
                          .replaceable = replaceable};
        const Received& received = *state.received;
        if (received.named_by_get) {
            return place_named_by_get(order, *state.part, received);
        }
        if (!standing_size(order, received.name)) {
            return install(order, *state.part, received.name, received.last_modified)
                .and_then([&]() -> Result<std::string> { return received.name; });
        }
        // A file of the name appeared meanwhile: its rules go on from the HEAD answer.
    }
    if (!state.plan) {
        return download(via, state.folder, state.url, state.expected, replaceable);
    }
    state.part.reset();
    const Order order{.via = &via,
                      .folder = state.folder,
                      .url = state.url,
                      .expected = state.expected,
                      .replaceable = replaceable};
    return go_on_from_head(order, std::move(*state.plan));
}

}  // namespace morvane::platform::download
