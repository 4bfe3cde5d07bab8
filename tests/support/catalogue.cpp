/*
 * Builds catalogue answers as JSON text and serves them, with the files they name, from two
 * in-process HTTP servers, one for the catalogue and one for the files. A test scripts the
 * answers, failures, refusals and hooks through setters, and the handlers look these up by project
 * slug or file name as requests arrive. The handlers run on the servers' threads, so scripted
 * state is guarded by mutex_, with the random delays under a mutex of their own. Delays and test
 * hooks run before mutex_ is taken, so one slow request does not hold up the others. The helpers
 * at the end write a configuration and run the program against these servers.
 */
#include "catalogue.hpp"

#include "compress.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include <sstream>

namespace morvane_test {

// The name must stay the last path segment, because the file handler looks its scripts up by that
// segment alone.
std::string file_url(const std::string& file_name) {
    return "https://cdn.modrinth.com/data/" + file_name;
}

// The content follows from the name alone, so a test can work out the expected bytes or hash
// without registering anything. It is served unless serve_content has set other bytes.
std::string file_content(const std::string& file_name) {
    return "fixture:" + file_name + "\n";
}

// The hash and size members are left out altogether when not stated, rather than written as null.
// The project id is derived from the file name: "a.jar" gives "Pa.jar", which is what a dependency
// must name to point at this version.
std::string version_json(const std::string& name, const std::string& file_name,
                         const std::vector<Dep>& deps, const Stated& stated) {
    nlohmann::ordered_json version;
    version["name"] = name;
    version["project_id"] = "P" + file_name;
    nlohmann::ordered_json file = {{"url", file_url(file_name)}, {"filename", file_name}};
    if (stated.sha1) {
        file["hashes"] = {{"sha1", *stated.sha1}};
    }
    if (stated.size) {
        file["size"] = *stated.size;
    }
    file["primary"] = true;
    version["files"] = nlohmann::ordered_json::array({file});
    version["game_versions"] = {"V"};
    version["loaders"] = {"l"};
    auto list = nlohmann::ordered_json::array();
    for (const auto& dep : deps) {
        nlohmann::ordered_json d;
        d["version_id"] = nullptr;
        // An empty string stands for an unset member and becomes JSON null, so a dependency can be
        // given by project id, by file name, by both or by neither.
        d["project_id"] = dep.project_id.empty() ? nlohmann::ordered_json()
                                                 : nlohmann::ordered_json(dep.project_id);
        d["file_name"] = dep.file_name.empty() ? nlohmann::ordered_json()
                                               : nlohmann::ordered_json(dep.file_name);
        d["dependency_type"] = dep.type;
        list.push_back(d);
    }
    version["dependencies"] = list;
    return version.dump();
}

// Unlike version_json, the project id comes from the version's name, and the address is the
// caller's, so it need not match the file name.
std::string version_at_json(const std::string& name, const std::string& file_name,
                            const std::string& url, std::uint64_t size, const std::string& sha1) {
    nlohmann::ordered_json version;
    version["name"] = name;
    version["project_id"] = "P" + name;
    version["files"] = nlohmann::ordered_json::array({{{"url", url},
                                                       {"filename", file_name},
                                                       {"hashes", {{"sha1", sha1}}},
                                                       {"size", size},
                                                       {"primary", true}}});
    version["game_versions"] = {"V"};
    version["loaders"] = {"l"};
    version["dependencies"] = nlohmann::ordered_json::array();
    return version.dump();
}

// The name is pasted in unescaped, so it must hold no quotes, backslashes or control characters.
std::string version_without_files_json(const std::string& name) {
    return R"({"name":")" + name + R"(","files":[],"dependencies":[]})";
}

FakeModrinth::FakeModrinth() {
    api.http().Get(R"(/v2/project/([^/]*)/version)", [this](const httplib::Request& req,
                                                            httplib::Response& res) {
        // Counted before the delay and before waiting for mutex_, so queries that overlap in
        // either of them count as being open at once.
        const int now_at_once = ++at_once_;
        // Raises the maximum without a lock. When another thread changes it first, the failed
        // exchange reloads most and the comparison is made again, so a larger value is never
        // overwritten by a smaller one.
        for (int most = most_at_once_.load();
             now_at_once > most && !most_at_once_.compare_exchange_weak(most, now_at_once);) {
        }
        // Its destructor lowers the count on each of the handler's many return paths.
        struct Leaving {
            std::atomic<int>& count;
            ~Leaving() { --count; }
        } leaving{at_once_};
        delay();
        // Has to come before the lock below: run_before takes mutex_ itself, and the hook may call
        // setters that take it too.
        run_before(req.matches[1]);
        std::lock_guard<std::mutex> lock(mutex_);
        // Logs the query when the handler returns, once its status is known. It is declared after
        // the lock and so destroyed before it, which keeps the push under mutex_. The time is
        // taken on construction, after the delay and the hook. A status of -1 means that the
        // handler set none, which the server sends as 200.
        struct Logged {
            std::vector<Arrival>& log;
            httplib::Response& res;
            const std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
            ~Logged() { log.push_back({at, res.status == -1 ? 200 : res.status}); }
        } logged{arrivals_, res};
        // The order matters: a query refused by a rule takes no token from the bucket, and one
        // stopped by either reaches none of the counters below.
        if (refused(req.matches[1], res) || bucket_refused(res)) {
            return;
        }
        // With fail_once_, insert reports true only for a target not seen before, so each distinct
        // target, query string included, fails the first time and goes through on a repeat.
        if (fail_status_ != 0 && (!fail_once_ || failed_once_.insert(req.target).second)) {
            res.status = fail_status_;
            res.set_content("<html><body>The service is unavailable.</body></html>", "text/html");
            return;
        }
        // Counts only while the setting is on and only queries that got this far. With 3, the
        // third, sixth and ninth of them are refused.
        if (refuse_every_ > 0 && ++queries_ % refuse_every_ == 0) {
            res.status = 429;
            res.set_header("Retry-After", "1");
            return;
        }
        if (quota_) {
            res.set_header("x-ratelimit-remaining", std::to_string(std::get<0>(*quota_)));
            res.set_header("x-ratelimit-reset", std::to_string(std::get<1>(*quota_)));
            if (std::get<2>(*quota_) > 0) {
                res.set_header("x-ratelimit-limit", std::to_string(std::get<2>(*quota_)));
            }
        }
        // Only a query that matches the slug uses up one of the scripted refusals; an empty slug
        // matches all projects. The wait in milliseconds appears in the description text alone,
        // while the reset header stays at 1.
        if (rate_limited_ > 0 &&
            (rate_limited_slug_.empty() || rate_limited_slug_ == req.matches[1])) {
            --rate_limited_;
            res.status = 429;
            res.set_header("x-ratelimit-limit", "300");
            res.set_header("x-ratelimit-remaining", "0");
            res.set_header("x-ratelimit-reset", "1");
            res.set_content(R"({"error":"ratelimit_error","description":"You are being )"
                            R"(rate-limited. Please wait )" +
                                std::to_string(rate_limit_wait_ms_) +
                                R"( milliseconds. 0/300 remaining."})",
                            "application/json");
            return;
        }
        // Counts queries that got past the refusals and failures above, including those that then
        // end in 404.
        ++answered_[req.matches[1]];
        if (auto overlong = overlong_.find(req.matches[1]); overlong != overlong_.end()) {
            auto found = answers_.find(req.matches[1]);
            const std::string body = gzip(found != answers_.end() ? found->second.second : "[]");
            // States fewer bytes than are sent: a 100-byte gzip body with short_by 10 announces
            // 90, and the provider still writes all 100. The min stops the unsigned subtraction
            // from wrapping when short_by exceeds the body.
            const size_t stated = body.size() - std::min(body.size(), overlong->second);
            res.set_header("Content-Encoding", "gzip");
            res.set_content_provider(stated, "application/json",
                                     [body](size_t, size_t, httplib::DataSink& sink) {
                                         return sink.write(body.data(), body.size());
                                     });
            return;
        }
        auto generated = generated_.find(req.matches[1]);
        if (generated != generated_.end()) {
            // The generator gets the number of earlier calls for this slug, starting at 0, and
            // takes precedence over a fixed answer. It runs under mutex_, so it must not call a
            // method of this object that locks it.
            res.set_content(generated->second(generated_count_[req.matches[1]]++),
                            "application/json");
            return;
        }
        auto found = answers_.find(req.matches[1]);
        if (found == answers_.end()) {
            res.status = 404;
            return;
        }
        res.status = found->second.first;
        res.set_content(found->second.second, "application/json");
    });
    // Files are known by the last segment of their path, as catalogue answers name them.
    cdn.http().Get(R"(/data/(.*/)?([^/]*))", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
        const std::string name = req.matches[2];
        delay();
        run_before(name);
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked first, so a failing file overrides its other scripts, for HEAD as well as GET,
        // since the server passes HEAD requests to GET handlers.
        auto failing = failing_files_.find(name);
        if (failing != failing_files_.end()) {
            res.status = failing->second;
            return;
        }
        if (auto found = file_answers_.find(name); found != file_answers_.end()) {
            const FileAnswers& answers = found->second;
            if (answers.accept_ranges) {
                res.set_header("Accept-Ranges", "bytes");
            }
            if (!answers.last_modified.empty()) {
                res.set_header("Last-Modified", answers.last_modified);
            }
            if (req.method == "HEAD" && answers.head_status != 0) {
                res.status = answers.head_status;
                return;
            }
            if (req.method != "HEAD" && !answers.get_statuses.empty()) {
                // The index of this GET among those for the file. With statuses {503, 500}, the
                // first two GETs get these in turn; the third gets the content, or 500 again when
                // keep_last_status is set, as the min holds the index at the last entry.
                const size_t n = gets_[name]++;
                if (n < answers.get_statuses.size() || answers.keep_last_status) {
                    res.status = answers.get_statuses[std::min(n, answers.get_statuses.size() - 1)];
                    return;
                }
            }
        }
        // A name set for this file wins over the general renaming, which only puts "served-"
        // before the requested name.
        auto served = served_names_.find(name);
        if (served != served_names_.end()) {
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + served->second + "\"");
        } else if (rename_files_) {
            res.set_header("Content-Disposition", "attachment; filename=\"served-" + name + "\"");
        }
        auto content = contents_.find(name);
        std::string body = content != contents_.end() ? content->second : file_content(name);
        auto between = between_.find(name);
        if (between == between_.end() || req.method == "HEAD") {
            res.set_content(body, "application/java-archive");
            return;
        }
        // The provider runs after this handler has returned and released mutex_, so it captures
        // copies, and between may call the setters. A 10-byte body goes out as 5 bytes at offset
        // 0; the next call comes with offset 5, runs between and sends the rest.
        res.set_content_provider(body.size(), "application/java-archive",
                                 [body, half = body.size() / 2, between = between->second](
                                     size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         return sink.write(body.data(), half);
                                     }
                                     between();
                                     return sink.write(body.data() + offset, body.size() - offset);
                                 });
    });
}

// The handlers use this object's members, so both servers are stopped before those members are
// destroyed.
FakeModrinth::~FakeModrinth() {
    api.stop();
    cdn.stop();
}

// Each version must already be JSON text, as the strings are only joined with commas. No versions
// gives "[]", a known project with an empty list, unlike an unregistered slug, which gets 404.
void FakeModrinth::project(const std::string& slug, std::vector<std::string> versions) {
    std::string body = "[";
    for (size_t i = 0; i < versions.size(); ++i) {
        body += (i ? "," : "") + versions[i];
    }
    project_answer(slug, 200, body + "]");
}

void FakeModrinth::project_answer(const std::string& slug, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[slug] = {status, std::move(body)};
}

void FakeModrinth::project_answers(const std::string& slug, std::function<std::string(int)> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    generated_[slug] = std::move(body);
}

void FakeModrinth::serve_as(const std::string& file_name, const std::string& saved_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    served_names_[file_name] = saved_name;
}

void FakeModrinth::fail_file(const std::string& file_name, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_files_[file_name] = status;
}

void FakeModrinth::file_answers(const std::string& file_name, FileAnswers answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_answers_[file_name] = std::move(answers);
}

void FakeModrinth::random_delays(unsigned seed, int max_ms) {
    std::lock_guard<std::mutex> lock(delay_mutex_);
    delays_.seed(seed);
    max_delay_ms_ = max_ms;
}

// The wait is drawn under the lock because the generator is shared, but slept outside it so that
// delays overlap. Both bounds are included, and a maximum of 0 means no delay.
void FakeModrinth::delay() {
    int wait = 0;
    {
        std::lock_guard<std::mutex> lock(delay_mutex_);
        if (max_delay_ms_ > 0) {
            wait = std::uniform_int_distribution<int>(0, max_delay_ms_)(delays_);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

void FakeModrinth::rate_limit_next(int count, const std::string& slug, int wait_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_limited_ = count;
    rate_limited_slug_ = slug;
    rate_limit_wait_ms_ = wait_ms;
}

// The bucket starts full, so the first burst queries pass at once; after that one token comes back
// per refill_ms.
void FakeModrinth::bucket(int burst, int refill_ms, int early_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    bucket_ = Bucket{burst, refill_ms, early_ms, static_cast<double>(burst),
                     std::chrono::steady_clock::now()};
}

// A status of 0 turns the failures off. Targets that have already failed once stay remembered
// across calls.
void FakeModrinth::fail_queries(int status, bool once) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_status_ = status;
    fail_once_ = once;
}

std::vector<FakeModrinth::Arrival> FakeModrinth::arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

// Token bucket, called with mutex_ held. Returns true when it has written a 429 into res;
// otherwise the handler goes on, with the quota headers already set.
bool FakeModrinth::bucket_refused(httplib::Response& res) {
    if (!bucket_) {
        return false;
    }
    Bucket& b = *bucket_;
    const auto now = std::chrono::steady_clock::now();
    const double refill = b.refill_ms;
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - b.at).count();
    // Tokens are fractional: with refill_ms 200, 500 ms bring 2.5 tokens, and the burst caps the
    // total.
    b.tokens = std::min<double>(b.burst, b.tokens + elapsed_ms / refill);
    b.at = now;
    // early_ms lets a query in shortly before its token is complete: with refill_ms 200 and
    // early_ms 50, 0.75 tokens are enough. Taking a whole token would then leave less than zero,
    // hence the floor below.
    const bool taken = b.tokens + b.early_ms / refill >= 1;
    if (taken) {
        b.tokens = std::max(0.0, b.tokens - 1);
    }
    // Time until the bucket is full, cut to whole seconds: a burst of 5 with 2.5 tokens left and
    // refill_ms 200 needs 500 ms and is stated as 0.
    const auto full_s = static_cast<long long>((b.burst - b.tokens) * refill / 1000);
    res.set_header("x-ratelimit-limit", std::to_string(b.burst));
    res.set_header("x-ratelimit-remaining", std::to_string(static_cast<long long>(b.tokens)));
    res.set_header("x-ratelimit-reset", std::to_string(full_s));
    if (taken) {
        return false;
    }
    // Rounded up so that the stated wait is never too short: 0.25 tokens at refill_ms 200 gives
    // 150 ms. early_ms is not taken off, so the bucket may accept a little sooner than it states.
    const auto wait_ms = static_cast<long long>(std::ceil((1 - b.tokens) * refill));
    res.status = 429;
    res.set_content(
        R"({"error":"ratelimit_error","description":"rate limit exceeded; retry after )" +
            std::to_string(wait_ms) + R"( milliseconds"})",
        "application/json");
    return true;
}

void FakeModrinth::serve_content(const std::string& file_name, std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    contents_[file_name] = std::move(content);
}

// The name is a project slug or a file name; both handlers look in the same map, and the hook runs
// on the server's thread for each matching request.
void FakeModrinth::before_answer(const std::string& name, std::function<void()> before) {
    std::lock_guard<std::mutex> lock(mutex_);
    before_[name] = std::move(before);
}

void FakeModrinth::split_body(const std::string& file_name, std::function<void()> between) {
    std::lock_guard<std::mutex> lock(mutex_);
    between_[file_name] = std::move(between);
}

namespace {

std::string http_date(std::chrono::system_clock::time_point moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

}  // namespace

void FakeModrinth::refuse(Refusals refusals) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.push_back({std::move(refusals), 0});
}

int FakeModrinth::inside_holds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_holds_;
}

// Called with mutex_ held. Picks the rule that refuses this query, if there is one, and writes its
// 429. The first query to arrive here starts the clock that the rules' for_ms is measured from.
bool FakeModrinth::refused(const std::string& slug, httplib::Response& res) {
    const auto now = std::chrono::steady_clock::now();
    if (!first_query_) {
        first_query_ = now;
    }
    // A query within a refusal's wait is refused as that refusal was.
    const Refusals* rule = nullptr;
    // A hold covers all projects, whatever the slug of the rule that set it. The loop below then
    // stops at once, so held queries do not advance the rules' counts.
    if (now < held_until_) {
        ++inside_holds_;
        rule = held_by_;
    }
    for (auto& refusing : refusals_) {
        const Refusals& r = refusing.rule;
        if (rule != nullptr) {
            break;
        }
        if ((!r.slug.empty() && r.slug != slug) ||
            (r.for_ms > 0 && now - *first_query_ > std::chrono::milliseconds(r.for_ms))) {
            continue;
        }
        // Each rule counts its own matches: first below 0 refuses all of them, first 2 refuses the
        // first two, and first 0 with every 3 refuses the third, sixth and so on. Once a rule
        // refuses, the rules after it do not count the query.
        const int n = ++refusing.matched;
        if (r.first < 0 || (r.first > 0 && n <= r.first) ||
            (r.first == 0 && r.every > 0 && n % r.every == 0)) {
            rule = &r;
        }
    }
    if (rule == nullptr) {
        return false;
    }
    long long seconds = 0;
    // "date+3" states the wait as an HTTP date 3 seconds ahead, with a Date header from the same
    // moment to measure it from. Any other value must begin with a number, or stoll throws.
    if (rule->retry_after.rfind("date+", 0) == 0) {
        seconds = std::stoll(rule->retry_after.substr(5));
        const auto sent = std::chrono::system_clock::now();
        res.set_header("Date", http_date(sent));
        res.set_header("Retry-After", http_date(sent + std::chrono::seconds(seconds)));
    } else {
        seconds = std::stoll(rule->retry_after);
        res.set_header("Retry-After", rule->retry_after);
    }
    res.status = 429;
    // The hold is the stated wait times hold_scale: "2" with a scale of 1 holds for 2000 ms, and a
    // scale of 0 sets no hold. It is measured from this query, so asking again during a hold
    // pushes its end further out.
    if (rule->hold_scale > 0) {
        const auto until = now + std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::seconds(seconds) * rule->hold_scale);
        if (until > held_until_) {
            held_until_ = until;
            held_by_ = rule;
        }
    }
    return true;
}

void FakeModrinth::refuse_every(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_every_ = n;
}

void FakeModrinth::state_quota(int remaining, int reset_s, int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    quota_.emplace(remaining, reset_s, limit);
}

void FakeModrinth::overlong_answer(const std::string& slug, size_t short_by) {
    std::lock_guard<std::mutex> lock(mutex_);
    overlong_[slug] = short_by;
}

// A slug that was never queried gives 0, as the lookup creates a zero entry; that write is why
// reading needs the lock too.
int FakeModrinth::answered(const std::string& slug) {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_[slug];
}

// Copies the hook under the lock and calls it after releasing it, so the hook may block or call
// the setters without a deadlock.
void FakeModrinth::run_before(const std::string& name) {
    std::function<void()> before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = before_.find(name);
        if (found == before_.end()) {
            return;
        }
        before = found->second;
    }
    before();
}

void FakeModrinth::start() {
    api.start("api.modrinth.com");
    cdn.start("cdn.modrinth.com");
}

std::vector<std::string> FakeModrinth::routes() const {
    return {api.route("api.modrinth.com"), cdn.route("cdn.modrinth.com")};
}

std::vector<std::string> FakeModrinth::env() const {
    auto list = routes();
    return {"MORVANE_TEST_CONNECT_TO=" + list[0] + "," + list[1],
            "MORVANE_TEST_CA=" + test_ca_file(), "MORVANE_TEST_RETRY_SCALE=0"};
}

// The members are pasted in as they are: they need at least one "name": value pair, without outer
// braces or a trailing comma, because ,"loader" follows directly.
void write_one_list(const std::filesystem::path& dir, const std::string& client_type,
                    const std::string& members) {
    write_file(dir / "morvane_conf.json",
               R"({"client_type":")" + client_type + R"(","mod_lists":["list.json"]})");
    write_file(dir / "list.json", "{" + members + R"(,"loader":"l","version":"V"})");
}

// The caller's environment entries are appended after the catalogue's own, and the program is run
// without arguments.
RunResult run_morvane(const std::filesystem::path& dir, const FakeModrinth& catalogue,
                      bool combined, const std::vector<std::string>& env) {
    auto all = catalogue.env();
    all.insert(all.end(), env.begin(), env.end());
    return run_program(dir, MORVANE_SEAMED_BINARY, {}, all, combined);
}

}  // namespace morvane_test
