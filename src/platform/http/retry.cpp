#include "platform/http/retry.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_text.hpp"
#include "platform/http/uri.hpp"
#include "platform/task.hpp"

namespace morvane::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The key of the server an address reaches; empty for text that is no address.
std::string server_key(const std::string& address) {
    const auto server = uri::server_of(address);
    return server ? server->key() : std::string();
}

}  // namespace

// The plan of the limits on the engine's thread: every request's turn is a task there, which asks
// the plan and waits for the time it names, a change, or its cancel flag. Only the engine's thread
// touches the plan, so it needs no lock.
class Quotas::State {
  public:
    struct Slot {
        enum class What { go, down, cancelled };
        What what = What::cancelled;
        Limiter::Id id = 0;
        bool probe = false;
        HostFailure failure;
    };

    // The engine the requests counted here go through (one per run, the latest for a test's
    // quotas that outlive their engine).
    http::Engine& bind(http::Engine& engine) {
        engine_.store(&engine);
        return engine;
    }

    // Waits until a request to each of `hosts` may start: then it counts in flight at each. A
    // wait for a host's bucket is announced through the policy, once, as it starts.
    Task<Slot> acquire(http::Engine& engine, const RetryPolicy& policy,
                       const std::vector<std::string>& hosts, const std::string& address,
                       const std::atomic<bool>* cancel) {
        const Limiter::Id id = plan_.enter(hosts, address, priority_of(policy));
        waiting_[id] = &policy;
        Slot slot;
        slot.id = id;
        bool announced = false;
        bool cancelled = false;
        for (;;) {
            if (cancelled || (cancel != nullptr && cancel->load())) {
                plan_.leave(id);
                waiting_.erase(id);
                engine.notify(changed_);
                co_return slot;
            }
            // Priorities may have changed meanwhile (reconsider).
            for (const auto& [other, its_policy] : waiting_) {
                plan_.set_priority(other, priority_of(*its_policy));
            }
            const Limiter::Decision decision = plan_.decide(id, Clock::now());
            if (decision.what != Limiter::Decision::What::wait) {
                waiting_.erase(id);
                engine.notify(changed_);
                slot.what = decision.what == Limiter::Decision::What::go ? Slot::What::go
                                                                         : Slot::What::down;
                slot.probe = decision.probe;
                slot.failure = decision.failure;
                co_return slot;
            }
            // Once a try, and only a wait the policy announces: the stated end moves with
            // every answer that comes meanwhile.
            if (decision.to_announce && policy.on_rate_limit_wait && !announced &&
                *decision.to_announce >= policy.shortest_announced_wait) {
                announced = true;
                policy.on_rate_limit_wait(
                    std::clamp(*decision.to_announce, milliseconds(0), policy.max_rate_limit_wait));
                continue;
            }
            // Cancelled also when the engine has no loop to wait in.
            const http::Engine::Woken woken =
                co_await engine.wait(decision.until, cancel, &changed_);
            cancelled = woken == http::Engine::Woken::cancelled;
        }
    }

    // Ends a try started by `acquire`, sent at `sent`, with what its answer (if any) said.
    void release(http::Engine& engine, const RetryPolicy& policy, const Slot& slot,
                 const http::Response* answer, milliseconds refused_wait, Clock::time_point sent) {
        std::optional<Limiter::Answer> told;
        if (answer != nullptr) {
            told = Limiter::Answer{.status = answer->status,
                                   .host = server_key(answer->final_url),
                                   .figures = rate_figures(*answer),
                                   .refused_wait = refused_wait,
                                   .scale = policy.wait_scale,
                                   .longest = policy.max_rate_limit_wait};
        }
        plan_.ended(slot.id, told, sent, Clock::now());
        engine.notify(changed_);
    }

    void gave_up(http::Engine& engine, const std::string& host, const std::string& address,
                 const HostFailure& failure, Clock::time_point first_sent) {
        plan_.gave_up(host, address, failure, first_sent, Clock::now());
        engine.notify(changed_);
    }

    std::optional<milliseconds> still_held(const std::vector<std::string>& hosts) {
        return plan_.still_held(hosts, Clock::now());
    }

    // From any thread.
    void reconsider() {
        if (http::Engine* engine = engine_.load()) {
            engine->notify(changed_);
        }
    }

    // Sleeps `stated` times `wait_scale`; false when cancelled meanwhile.
    static Task<bool> sleep(http::Engine& engine, milliseconds stated, double wait_scale,
                            const std::atomic<bool>* cancel) {
        const auto until = Clock::now() + std::chrono::duration_cast<milliseconds>(
                                              stated * std::clamp(wait_scale, 0.0, 1.0));
        co_return co_await engine.wait(until, cancel) != http::Engine::Woken::cancelled;
    }

  private:
    static std::uint64_t priority_of(const RetryPolicy& policy) {
        return policy.priority != nullptr ? policy.priority->load() : 0;
    }

    std::atomic<http::Engine*> engine_{nullptr};
    http::Signal changed_;  // the plan changed: waiting requests look again
    Limiter plan_;
    std::map<Limiter::Id, const RetryPolicy*> waiting_;
};

void Quotas::reconsider() {
    state_->reconsider();
}

namespace {

Error cancelled(const http::Request& request) {
    return make_error(std::string(http::method_name(request.method)) + " " +
                      uri::redact(request.url) + ": cancelled");
}

}  // namespace

Quotas::Quotas() : state_(std::make_unique<State>()) {}
Quotas::~Quotas() = default;

std::optional<milliseconds> rate_limit_wait(const http::Response& answer,
                                            std::chrono::system_clock::time_point now,
                                            std::optional<std::string_view> body) {
    constexpr long long kLongest = 3600;  // seconds
    if (auto value = answer.header("Retry-After")) {
        if (auto seconds = http::parse_seconds(*value)) {
            return milliseconds(std::min(*seconds, kLongest) * 1000);
        }
        if (auto moment = http::parse_http_date(*value)) {
            const auto date = answer.header("Date");
            const auto sent = date ? http::parse_http_date(*date) : std::nullopt;
            // In milliseconds, where dates centuries apart still subtract without overflow.
            using std::chrono::time_point_cast;
            const milliseconds wait = time_point_cast<milliseconds>(*moment) -
                                      time_point_cast<milliseconds>(sent.value_or(now));
            return std::clamp(wait, milliseconds(0), milliseconds(kLongest * 1000));
        }
    }
    // The body names the time until one more request is taken; x-ratelimit-reset is the time
    // until the bucket is full, far longer.
    if (auto named = http::wait_from_rate_limit_body(body.value_or(answer.body))) {
        return std::min(*named, milliseconds(kLongest * 1000));
    }
    if (auto value = answer.header("x-ratelimit-reset")) {
        if (auto seconds = http::parse_seconds(*value)) {
            return milliseconds(std::min(*seconds, kLongest) * 1000);
        }
    }
    return std::nullopt;
}

RateFigures rate_figures(const http::Response& answer) {
    const auto read = [&answer](const char* name) -> std::optional<long long> {
        const auto value = answer.header(name);
        return value ? http::parse_seconds(*value) : std::nullopt;
    };
    return {read("x-ratelimit-limit"), read("x-ratelimit-remaining"), read("x-ratelimit-reset")};
}

namespace {

Error refusal(const http::Request& request) {
    return make_error(std::string(http::method_name(request.method)) + " " +
                          uri::redact(request.url) + ": server returned 429 Too Many Requests",
                      ErrorKind::refused);
}

// The wait a 429 answer asks for (its body may be in the sink), bounded by the policy.
milliseconds refused_wait(const RetryPolicy& policy, const http::Response& answer,
                          const http::BodySink* sink) {
    const std::string_view body =
        sink != nullptr && answer.body.empty() ? sink->kept() : std::string_view(answer.body);
    const auto asked = rate_limit_wait(answer, std::chrono::system_clock::now(), body);
    return std::clamp(asked.value_or(policy.default_rate_limit_wait), milliseconds(0),
                      policy.max_rate_limit_wait);
}

// The text of a failure without its leading "<METHOD> <address>: ".
std::string reason_of(const http::Request& request, const std::string& text) {
    const std::string prefix =
        std::string(http::method_name(request.method)) + " " + uri::redact(request.url) + ": ";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

HostFailure failure_of(const http::Request& request, const Result<http::Response>& result) {
    if (result) {
        return {result->status, ""};
    }
    return {std::nullopt, reason_of(request, result.error().text)};
}

// The outcome of a request not sent because its host is down: the failure that made it down.
Result<http::Response> as_failed(const http::Request& request, const HostFailure& failure) {
    if (failure.status) {
        http::Response answer;
        answer.status = *failure.status;
        answer.final_url = request.url;
        return answer;
    }
    return make_error(std::string(http::method_name(request.method)) + " " +
                          uri::redact(request.url) + ": " + failure.reason,
                      ErrorKind::transient);
}

}  // namespace

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         const RetryPolicy& policy, http::BodySink* sink) {
    return client.engine().run(send_with_retries_task(client, request, policy, sink));
}

Task<Result<http::Response>> send_with_retries_task(http::Client& client,
                                                    const http::Request& request,
                                                    const RetryPolicy& policy,
                                                    http::BodySink* sink) {
    // The tries an earlier sender used go on here; a later request starts afresh.
    Tries tries;
    if (policy.tries != nullptr) {
        tries = std::exchange(*policy.tries, Tries{});
    }
    // The hosts whose limits the request depends on: the one asked, and those its redirects
    // reached (what their answers say of their buckets holds the next try too).
    std::vector<std::string> hosts{server_key(request.url)};
    const auto note_host = [&hosts](std::string reached) {
        if (std::find(hosts.begin(), hosts.end(), reached) == hosts.end()) {
            hosts.push_back(std::move(reached));
        }
    };
    for (auto& reached : tries.hosts) {
        note_host(std::move(reached));
    }
    // Without quotas to count in, the request keeps its own.
    std::optional<Quotas> own;
    Quotas::State& quotas =
        policy.quotas != nullptr ? *policy.quotas->state_ : *own.emplace().state_;
    http::Engine& engine = quotas.bind(client.engine());
    if (tries.rate_limited > 0 && policy.on_refused) {
        // Refused before it came here: what is still to come of that wait is this request's own.
        auto left = quotas.still_held(hosts);
        if (tries.refused_while_awaited) {
            auto asked = std::chrono::ceil<milliseconds>(tries.refusal_ends - Clock::now());
            if (asked > milliseconds(0)) {
                // The time the refusal took to reach the caller is no shorter wait of its own.
                if (tries.refusal_wait >= policy.shortest_announced_wait) {
                    asked = std::max(asked, policy.shortest_announced_wait);
                }
                left = std::max(left.value_or(asked), asked);
            }
        }
        if (left) {
            policy.on_refused(*left);
        }
    }
    const std::string address = uri::redact(request.url);
    for (;;) {
        const auto slot = co_await quotas.acquire(engine, policy, hosts, address, request.cancel);
        if (slot.what == Quotas::State::Slot::What::cancelled) {
            co_return cancelled(request);
        }
        if (slot.what == Quotas::State::Slot::What::down) {
            co_return as_failed(request, slot.failure);
        }
        const auto sent = Clock::now();
        if (!tries.first_sent) {
            tries.first_sent = sent;
        }
        Result<http::Response> result = co_await client.send_task(request, sink);
        const bool refused = result && result->status == 429;
        const milliseconds wait = refused ? refused_wait(policy, *result, sink) : milliseconds(0);
        // The server counted the request when it came, not when this try began: a new
        // connection's handshake comes between, and the requests of other threads may overtake
        // it meanwhile on connections kept.
        const auto went_out = result ? std::max(sent, result->sent) : sent;
        quotas.release(engine, policy, slot, result ? &*result : nullptr, wait, went_out);
        if (result) {
            note_host(server_key(result->final_url));
        }
        if (refused) {
            if (++tries.rate_limited >= policy.rate_limit_tries) {
                co_return result;
            }
            if (policy.stop_at_refusal) {
                if (policy.tries != nullptr) {
                    tries.hosts = hosts;
                    tries.refusal_wait = wait;
                    tries.refusal_ends = Clock::now() + wait;
                    tries.refused_while_awaited =
                        policy.priority == nullptr || policy.priority->load() == 0;
                    *policy.tries = std::move(tries);
                }
                co_return refusal(request);
            }
            if (policy.on_refused) {
                policy.on_refused(wait);
            }
            continue;
        }
        const bool retry = result ? http::is_transient_status(result->status)
                                  : result.error().kind == ErrorKind::transient;
        if (!retry) {
            co_return result;
        }
        // A probe of a host that is down has one try.
        if (slot.probe || ++tries.transient >= policy.transient_tries) {
            quotas.gave_up(engine, hosts.front(), address, failure_of(request, result),
                           *tries.first_sent);
            co_return result;
        }
        if (!co_await Quotas::State::sleep(engine, milliseconds(1000 << (tries.transient - 1)),
                                           policy.wait_scale, request.cancel)) {
            co_return cancelled(request);
        }
    }
}

}  // namespace morvane::platform
