// A loopback stand-in for the Modrinth catalogue and its file host, for whole-program tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "loopback.hpp"

namespace morvane_test {

struct Dep {
    std::string project_id;  // empty: JSON null
    std::string type = "required";
    std::string file_name = "";  // empty: JSON null
};

// The size and sha1 a catalogue version states for its file; unset ones are left out.
struct Stated {
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha1;
};

// One version object as the catalogue lists it; its file is served at `file_url(file_name)`, and
// at any address on the file host whose path ends in "/<file_name>".
std::string version_json(const std::string& name, const std::string& file_name,
                         const std::vector<Dep>& deps = {}, const Stated& stated = {});
// A version whose one file is at `url` (on the file host, served by its last path segment), with
// the size and sha1 the catalogue states for it.
std::string version_at_json(const std::string& name, const std::string& file_name,
                            const std::string& url, std::uint64_t size, const std::string& sha1);
// A version without files.
std::string version_without_files_json(const std::string& name);
std::string file_url(const std::string& file_name);
// The bytes the fake file host serves for a file name.
std::string file_content(const std::string& file_name);

// How the file host answers for one file, besides serving its bytes.
struct FileAnswers {
    int head_status = 0;  // HEAD answered with this status and no body; 0: as usual
    std::vector<int> get_statuses =
        {};                          // the first GETs answered with these in turn, then as usual
    bool keep_last_status = false;   // every later GET answered with the last of get_statuses
    bool accept_ranges = false;      // answers carry "Accept-Ranges: bytes"
    std::string last_modified = {};  // an HTTP date for the Last-Modified header; empty: none
};

// Queries the catalogue refuses with 429 and "Retry-After", besides what it refuses otherwise.
struct Refusals {
    std::string slug;  // queries of this project only; empty: any query
    int first = 0;     // the first `first` of those queries are refused, then none; -1: every one
    int every = 0;     // with `first` 0: every n-th of them
    int for_ms = 0;    // only within this many ms after the server's first query; 0: always
    // Retry-After in seconds; "date+N": an HTTP date N s after the answer's Date.
    std::string retry_after = "1";
    // A query that arrives within a refusal's wait (times this, counted from when the refusal
    // was sent) is refused too, and counted (`inside_holds`): the client should have waited.
    // 0: no such penalty.
    double hold_scale = 0;
};

class FakeModrinth {
  public:
    FakeModrinth();
    // Stops both servers before the answers their handlers read go.
    ~FakeModrinth();
    FakeModrinth(const FakeModrinth&) = delete;
    FakeModrinth& operator=(const FakeModrinth&) = delete;
    // The answer for a project's version list; unknown projects get 404 with an empty body.
    void project(const std::string& slug, std::vector<std::string> versions);
    void project_answer(const std::string& slug, int status, std::string body);
    // Makes a file's download answer with an error status.
    void fail_file(const std::string& file_name, int status);
    void file_answers(const std::string& file_name, FileAnswers answers);
    // The n-th request for a project (counting from 0) is answered 200 with `body(n)`: a
    // catalogue whose answers change from one request to the next.
    void project_answers(const std::string& slug, std::function<std::string(int)> body);
    // Makes the file host name every file "served-<name>" through Content-Disposition.
    void rename_files() { rename_files_ = true; }
    // Makes the file host name one file `saved_name` through Content-Disposition.
    void serve_as(const std::string& file_name, const std::string& saved_name);
    // The next `count` catalogue requests (for the project `slug` only, when given) are answered
    // 429 as the live service does, the body asking to wait `wait_ms` milliseconds.
    void rate_limit_next(int count, const std::string& slug = "", int wait_ms = 141);
    // The catalogue limits its queries with a bucket, as the live service does: `burst` at once,
    // then one more every `refill_ms`. Every answer states "x-ratelimit-limit", "-remaining" and
    // "-reset" (whole seconds, rounded down, until the bucket is full); a query that finds no
    // request's worth is answered 429 with the body naming the milliseconds until one, unless it
    // is due within `early_ms` (the jitter of a loopback connection on a busy machine).
    void bucket(int burst, int refill_ms, int early_ms = 0);
    // Every catalogue query is answered `status` with an HTML error page: a catalogue that is down.
    // With `once`, only the first query of each address is: a catalogue that fails each once.
    void fail_queries(int status, bool once = false);
    // When each catalogue query arrived, with the status it was answered.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        int status = 0;
    };
    std::vector<Arrival> arrivals();
    // Every n-th catalogue request that reaches the server, whatever it asks, is answered 429
    // with "Retry-After: 1" and no quota headers, as a CDN's limiter of the whole server does.
    void refuse_every(int n);
    // Adds queries to refuse.
    void refuse(Refusals refusals);
    // How many queries arrived while a refusal's wait held them (see Refusals::hold_scale).
    int inside_holds();
    // Every catalogue answer but a 429 states a quota: "x-ratelimit-remaining: <remaining>",
    // "x-ratelimit-reset: <reset_s>" and, unless 0, "x-ratelimit-limit: <limit>".
    void state_quota(int remaining, int reset_s, int limit = 0);
    // A project's version list is sent gzip-encoded with a Content-Length `short_by` bytes
    // smaller than the body sent: the rest stays on the connection.
    void overlong_answer(const std::string& slug, size_t short_by);
    // The most catalogue requests the server was answering at once.
    int most_queries_at_once() const { return most_at_once_.load(); }
    // How often a project's version list was answered, 429 answers aside.
    int answered(const std::string& slug);
    // Serves `content` for a file name instead of `file_content(file_name)`.
    void serve_content(const std::string& file_name, std::string content);
    // Runs `before` on the server's thread before a project's version list (`name` is its slug)
    // or a file (`name` is its file name) is answered, HEAD and GET alike: a hold, or a look at
    // the client's folder while it waits.
    void before_answer(const std::string& name, std::function<void()> before);
    // The body of a file's GET answer comes in two halves, with `between` run on the server's
    // thread after the first: a transfer held part-way.
    void split_body(const std::string& file_name, std::function<void()> between);
    // Every answer of both hosts waits a random 0..max_ms milliseconds first (from `seed`), so
    // that answers to requests in flight together arrive in any order.
    void random_delays(unsigned seed, int max_ms);
    void start();

    // Environment for the seamed program: routes for both hosts and the test CA.
    std::vector<std::string> env() const;
    std::vector<std::string> routes() const;

    LoopbackServer api;
    LoopbackServer cdn;

  private:
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::map<std::string, std::function<std::string(int)>> generated_;
    std::map<std::string, int> generated_count_;
    std::map<std::string, std::string> served_names_;
    std::map<std::string, int> failing_files_;
    std::map<std::string, FileAnswers> file_answers_;
    std::map<std::string, size_t> gets_;
    struct Refusing {
        Refusals rule;
        int matched = 0;  // queries it applied to
    };
    std::deque<Refusing> refusals_;  // a deque: `held_by_` points into it
    std::optional<std::chrono::steady_clock::time_point> first_query_;
    std::chrono::steady_clock::time_point held_until_{};
    const Refusals* held_by_ = nullptr;
    int inside_holds_ = 0;
    // Answers 429 when a refusal applies to this query of `slug`.
    bool refused(const std::string& slug, httplib::Response& res);
    int rate_limited_ = 0;
    int refuse_every_ = 0;
    int queries_ = 0;
    std::optional<std::tuple<int, int, int>> quota_;
    struct Bucket {
        int burst = 0;
        int refill_ms = 0;
        int early_ms = 0;
        double tokens = 0;
        std::chrono::steady_clock::time_point at{};
    };
    std::optional<Bucket> bucket_;
    int fail_status_ = 0;
    bool fail_once_ = false;
    std::set<std::string> failed_once_;
    int rate_limit_wait_ms_ = 141;
    std::vector<Arrival> arrivals_;
    // Answers 429 when the bucket has no request's worth for this query; else states its figures.
    bool bucket_refused(httplib::Response& res);
    std::map<std::string, size_t> overlong_;
    std::map<std::string, int> answered_;
    std::atomic<int> at_once_{0};
    std::atomic<int> most_at_once_{0};
    std::string rate_limited_slug_;
    std::map<std::string, std::string> contents_;
    std::map<std::string, std::function<void()>> before_;
    std::map<std::string, std::function<void()>> between_;
    void run_before(const std::string& name);
    std::atomic<bool> rename_files_{false};
    void delay();
    std::mutex delay_mutex_;
    std::mt19937 delays_;
    int max_delay_ms_ = 0;
};

// Lays out a run in `dir`: a morvane_conf.json for `client_type` naming one mod list, "list.json",
// and that list: `members` are its members besides loader "L" and version "V" (JSON object
// members, e.g. R"("client":["alpha"])").
void write_one_list(const std::filesystem::path& dir, const std::string& client_type,
                    const std::string& members);

// Runs the seamed program in `dir` against the fake catalogue, with extra environment
// assignments ("MORVANE_TEST_ONE_STEP=1" makes it do without work ahead).
RunResult run_morvane(const std::filesystem::path& dir, const FakeModrinth& catalogue,
                      bool combined = false, const std::vector<std::string>& env = {});

}  // namespace morvane_test
