// Benchmark of the hosts' limits: whole runs of the program against a loopback catalogue that
// limits its queries with a bucket, and against one that is down, each beside a baseline measured
// in the same benchmark run.
//
//  - bucket: N listed names whose files are already in mods (queries only), against a catalogue
//    that takes `burst` queries at once and then one more every `refill` ms, stating its figures
//    on every answer and refusing with a 429 whose body names the milliseconds until the next,
//    as the live one does. Baseline: a client (8 threads) that sends the burst and then one query
//    per refill interval. Also two runs back to back (the second finds the bucket used up).
//  - outage: N listed names against a catalogue that answers every query 503, closes every
//    connection unanswered, refuses connections, or accepts them and never answers (the stall
//    window shortened to 2 s). Baseline: the same run with one listed name, one request's tries.
//
// `--program PATH` also runs another build of the seamed program (an earlier one, "today") on the
// same worlds; `--skip-slow` leaves it out of the outage runs, which took minutes before.
//
// Usage: morvane_bench_limits [--scenario bucket|outage|all] [--program PATH] [--skip-slow]

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "loopback.hpp"
#include "platform/http/http.hpp"
#include "raw_server.hpp"
#include "temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace http = morvane::platform::http;

// The list, the query, the served project and the jar in mods all take their name from here, so
// number 7 is "n7" in each. They have to agree for a listed name to match its project and its
// installed file.
std::string listed(int n) {
    return "n" + std::to_string(n);
}

// Percent-decoded, the parameters read game_versions=["V"] and loaders=["L"], each a JSON array
// with one entry.
std::string query_target(int n) {
    return "/v2/project/" + listed(n) +
           "/version?game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D";
}

// A folder with a list of `names` names; with `installed`, each one's file already in mods.
void lay_out(const std::filesystem::path& dir, int names, bool installed) {
    // Built as a fragment without its closing bracket: two names give "client":["n0","n1" and the
    // bracket is added in the call below. Only names after the first are preceded by a comma.
    std::string list = R"("client":[)";
    for (int n = 0; n < names; ++n) {
        list += (n > 0 ? ",\"" : "\"") + listed(n) + "\"";
    }
    morvane_test::write_one_list(dir, "client", list + "]");
    if (installed) {
        std::filesystem::create_directories(dir / "mods");
        for (int n = 0; n < names; ++n) {
            morvane_test::write_file(dir / "mods" / (listed(n) + ".jar"),
                                     morvane_test::file_content(listed(n) + ".jar"));
        }
    }
}

// Outcome of one run of the program, or of several added up by bucket_world. The status of -1
// stands until a run has ended; the two counters come from lines the program prints on standard
// output.
struct Run {
    double wall_s = 0;
    int status = -1;
    int wait_lines = 0;
    int skipped = 0;  // "No valid version found" lines
    std::string err;
};

// Starts the program in `dir` with its connections redirected along `routes` and waits for it to
// end. `extra` holds further NAME=value settings for a single world, such as the stall window.
Run run_program(const std::string& program, const std::filesystem::path& dir,
                const std::vector<std::string>& routes, const std::vector<std::string>& extra) {
    // Routes are joined with commas and no leading one, since they all travel in a single
    // environment variable.
    std::string connect_to;
    for (const auto& route : routes) {
        connect_to += (connect_to.empty() ? "" : ",") + route;
    }
    std::vector<std::string> env = {"MORVANE_TEST_CONNECT_TO=" + connect_to,
                                    "MORVANE_TEST_CA=" + morvane_test::test_ca_file(),
                                    "MORVANE_TEST_RETRY_SCALE=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    // The clock starts after the environment is built and stops before the output is parsed, so
    // the time covers the child process from launch to exit and not this function's own work.
    const auto started = Clock::now();
    const auto result = morvane_test::run_program(dir, program, {}, env);
    Run run;
    run.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
    run.status = result.status;
    run.err = result.err;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test; the same words further along a line are not counted.
        run.wait_lines += line.rfind("Rate limit reached, waiting ", 0) == 0 ? 1 : 0;
        run.skipped += line.rfind("No valid version found for ", 0) == 0 ? 1 : 0;
    }
    return run;
}

// Returns a string by value, so callers may pass c_str() straight to printf: the temporary lives
// until that whole call has ended. With the default, 1.5 gives "1.50".
std::string fixed(double value, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Bucket.

void serve_projects(morvane_test::FakeModrinth& catalogue, int names) {
    // Each project has a single version, whose file name is the one lay_out puts in mods, so a run
    // over an installed folder has nothing newer to fetch.
    for (int n = 0; n < names; ++n) {
        catalogue.project(
            listed(n), {morvane_test::version_json("N" + std::to_string(n), listed(n) + ".jar")});
    }
}

int refused(morvane_test::FakeModrinth& catalogue) {
    // Kept in a local so that begin and end below belong to the same container.
    const auto arrivals = catalogue.arrivals();
    return static_cast<int>(std::count_if(arrivals.begin(), arrivals.end(),
                                          [](const auto& a) { return a.status == 429; }));
}

// The baseline: 8 threads send the queries in order, query k not before
// start + max(0, k - burst + 1) refill intervals; a refusal is waited out as its body asks.
double paced_client(morvane_test::FakeModrinth& catalogue, int names, int burst, int refill_ms) {
    http::ClientSettings settings;
    settings.connect_to = catalogue.routes();
    settings.ca_file = morvane_test::test_ca_file();
    // Shared by the threads: the atomic increment hands out each query number once and in rising
    // order, whichever thread asks.
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            http::Engine engine;  // each thread a client of its own, with its own connection
            http::Client client(engine, "pacer/1", settings);
            // A thread ends when it draws a number of `names` or more, so the counter runs past
            // `names` by one for each thread.
            for (int k; (k = next++) < names;) {
                // With burst 60 and refill 200 ms, queries 0 to 59 are due 1 ms after the start,
                // query 60 after 201 ms and query 89 after 6001 ms. A due time already past
                // returns at once, so a late thread catches up. The product is computed as long
                // long to keep it from overflowing an int.
                std::this_thread::sleep_until(
                    start +
                    milliseconds(static_cast<long long>(std::max(0, k - burst + 1)) * refill_ms +
                                 1));
                http::Request request;
                request.url = "https://api.modrinth.com" + query_target(k);
                // Only a 429 is tried again, at most five sends in all. A failed send or any other
                // status ends the query, since this client measures pacing and does not look at
                // the content.
                for (int tries = 0; tries < 5; ++tries) {
                    const auto answer = client.send(request);
                    if (!answer || answer->status != 429) {
                        break;
                    }
                    // One whole refill interval, the time in which the bucket gains one query.
                    std::this_thread::sleep_for(milliseconds(refill_ms));
                }
            }
        });
    }
    // The threads hold references to locals of this function, so they must end before it returns.
    // Joining first also puts the last answer inside the measured time.
    for (auto& thread : threads) {
        thread.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One line of the bucket table. Times and refusals are sums over the world's runs, and `today`
// stays empty when no second build was given.
struct BucketRow {
    std::string world;
    Run program;
    int program_refused = 0;
    double baseline_s = 0;
    std::optional<Run> today;
    int today_refused = 0;
};

BucketRow bucket_world(int burst, int refill_ms, int names, int runs, const std::string& today) {
    BucketRow row;
    row.world = std::to_string(names) + " names (" + std::to_string(burst) + ", " +
                std::to_string(refill_ms) + " ms)" + (runs > 1 ? ", two runs back to back" : "");
    // Each call sets up its own catalogue and folder, so one build neither finds the bucket
    // drained by another nor has its refusals counted with the other's.
    const auto measure = [&](const std::string& program, int& refusals) {
        morvane_test::FakeModrinth catalogue;
        serve_projects(catalogue, names);
        catalogue.bucket(burst, refill_ms);
        catalogue.start();
        morvane_test::TempDir dir;
        lay_out(dir.path(), names, true);
        Run total;
        total.status = 0;
        for (int i = 0; i < runs; ++i) {
            // The runs share the catalogue and follow each other without a pause, so the second
            // meets the bucket as the first left it.
            const Run run = run_program(program, dir.path(), catalogue.routes(), {});
            total.wall_s += run.wall_s;
            total.wait_lines += run.wait_lines;
            total.skipped += run.skipped;
            // Keeps the highest status, so a failure in one run is not hidden by a later success:
            // 1 then 0 stays 1.
            total.status = std::max(total.status, run.status);
        }
        refusals = refused(catalogue);
        return total;
    };
    std::fprintf(stderr, "%s: program...\n", row.world.c_str());
    row.program = measure(MORVANE_SEAMED_BINARY, row.program_refused);
    {
        std::fprintf(stderr, "%s: paced client...\n", row.world.c_str());
        // The paced client also gets a fresh catalogue, shared by its own runs, so it works under
        // the same conditions as the program.
        morvane_test::FakeModrinth catalogue;
        serve_projects(catalogue, names);
        catalogue.bucket(burst, refill_ms);
        catalogue.start();
        for (int i = 0; i < runs; ++i) {
            row.baseline_s += paced_client(catalogue, names, burst, refill_ms);
        }
    }
    if (!today.empty()) {
        std::fprintf(stderr, "%s: today's program...\n", row.world.c_str());
        row.today = measure(today, row.today_refused);
    }
    return row;
}

// ---------------------------------------------------------------------------------------------
// Outage.

enum class Down { answers_503, closes, refuses, never_answers };

// There is no default case, which lets the compiler warn when an enumerator is added without a
// name. The stall window in the last text has to match the value outage_run sets.
const char* down_name(Down down) {
    switch (down) {
        case Down::answers_503:
            return "every query answered 503";
        case Down::closes:
            return "connections closed unanswered";
        case Down::refuses:
            return "connections refused";
        case Down::never_answers:
            return "never answers (stall window 2 s)";
    }
    return "";
}

// A loopback port nothing listens on.
int closed_port() {
    // The port is left at zero, so bind lets the system pick a free one and getsockname reads it
    // back. The socket never listens and is closed before returning, so a connection to that port
    // is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// `requests` remains 0 when connections are refused, as there is no server to count them.
struct OutageRun {
    Run run;
    size_t requests = 0;  // catalogue requests the server saw
};

OutageRun outage_run(Down down, int names, const std::string& program) {
    morvane_test::TempDir dir;
    // Nothing is installed, and no catalogue here gives a usable answer, so each name should end
    // in a "No valid version found" line. The caller checks that count.
    lay_out(dir.path(), names, false);
    std::vector<std::string> extra;
    OutageRun outcome;
    if (down == Down::answers_503) {
        morvane_test::FakeModrinth catalogue;
        catalogue.fail_queries(503);
        catalogue.start();
        outcome.run = run_program(program, dir.path(), catalogue.routes(), extra);
        outcome.requests = catalogue.arrivals().size();
        return outcome;
    }
    if (down == Down::refuses) {
        outcome.run =
            run_program(program, dir.path(),
                        {"api.modrinth.com:443:127.0.0.1:" + std::to_string(closed_port())}, extra);
        return outcome;
    }
    // These three are declared before the server because its handler refers to them: locals are
    // destroyed in reverse order, so they outlive it.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    morvane_test::RawServer server([&](const morvane_test::RawRequest&) {
        if (down == Down::never_answers) {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and also a handler that arrives after the
            // release, which then does not wait at all.
            released.wait(lock, [&] { return release; });
        }
        return morvane_test::RawAnswer{{}, true};
    });
    server.start("api.modrinth.com");
    if (down == Down::never_answers) {
        extra.push_back("MORVANE_TEST_STALL_S=2");
    }
    outcome.run = run_program(program, dir.path(), {server.route("api.modrinth.com")}, extra);
    outcome.requests = server.requests().size();
    {
        // Comes after the program has exited, so no handler answers during the measured run.
        // Setting the flag under the mutex prevents a handler from testing it, missing the
        // notification and then sleeping for good.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    return outcome;
}

// Measures and prints the tables of the chosen scenario; "all" passes both tests below. A failed
// check is noted and the remaining worlds still run, with the result returned as 1 at the end.
int run(const std::string& scenario, const std::string& today, bool skip_slow) {
    bool failed = false;
    if (scenario != "outage") {
        struct World {
            int burst, refill_ms, names, runs;
        };
        // In the order burst, refill, names, runs. The pacing formula gives the least time a world
        // takes: {60, 200, 300, 1} has its last query due after 240 refills, 48 s, while {300, 20,
        // 450, 1} needs 150 refills of 20 ms, 3 s.
        const World worlds[] = {{300, 200, 330, 1}, {60, 200, 70, 1},  {60, 200, 90, 1},
                                {60, 200, 300, 1},  {300, 20, 450, 1}, {60, 200, 90, 2}};
        std::vector<BucketRow> rows;
        for (const auto& w : worlds) {
            rows.push_back(bucket_world(w.burst, w.refill_ms, w.names, w.runs, today));
        }
        // The optional columns are appended through the last %s. Heading, separator and rows must
        // add the same three, or the markdown table breaks.
        std::printf(
            "| Names (burst, refill) | program | paced client | program / paced | 429 "
            "answers | wait lines |%s\n",
            today.empty() ? "" : " today | today / paced | today's 429 answers |");
        std::printf("|---|--:|--:|--:|--:|--:|%s\n", today.empty() ? "" : "--:|--:|--:|");
        for (const auto& row : rows) {
            std::printf("| %s | %s s | %s s | %s | %d | %d |", row.world.c_str(),
                        fixed(row.program.wall_s).c_str(), fixed(row.baseline_s).c_str(),
                        fixed(row.program.wall_s / row.baseline_s, 3).c_str(), row.program_refused,
                        row.program.wait_lines);
            if (row.today) {
                std::printf(" %s s | %s | %d |", fixed(row.today->wall_s).c_str(),
                            fixed(row.today->wall_s / row.baseline_s).c_str(), row.today_refused);
            }
            std::printf("\n");
            // Every listed project exists in this catalogue, so one skipped name already means a
            // query was given up under the limit. Only the program's figures decide the verdict;
            // those of `today` are for comparison.
            if (row.program.status != 0 || row.program.skipped != 0) {
                std::printf("FAIL [%s] status %d, %d skipped\n", row.world.c_str(),
                            row.program.status, row.program.skipped);
                failed = true;
            }
        }
        std::printf("\n");
    }
    if (scenario != "bucket") {
        std::printf(
            "| Catalogue | names | program | one name (baseline) | ratio | requests "
            "seen |%s\n",
            today.empty() ? "" : " today |");
        std::printf("|---|--:|--:|--:|--:|--:|%s\n", today.empty() ? "" : "--:|");
        for (Down down : {Down::answers_503, Down::closes, Down::refuses, Down::never_answers}) {
            std::fprintf(stderr, "%s: one name...\n", down_name(down));
            // Measured once per kind of outage and used for both sizes. A ratio near 1 means many
            // names cost little more than one: 12 s against 10 s prints 1.20.
            const OutageRun one = outage_run(down, 1, MORVANE_SEAMED_BINARY);
            for (int names : {40, 200}) {
                std::fprintf(stderr, "%s: %d names...\n", down_name(down), names);
                const OutageRun many = outage_run(down, names, MORVANE_SEAMED_BINARY);
                std::printf("| %s | %d | %s s | %s s | %s | %zu |", down_name(down), names,
                            fixed(many.run.wall_s).c_str(), fixed(one.run.wall_s).c_str(),
                            fixed(many.run.wall_s / one.run.wall_s).c_str(), many.requests);
                if (!today.empty()) {
                    if (!skip_slow && names == 40) {
                        std::fprintf(stderr, "%s: %d names, today's program...\n", down_name(down),
                                     names);
                        std::printf(" %s s |",
                                    fixed(outage_run(down, names, today).run.wall_s).c_str());
                    } else {
                        // Keeps the column filled where the second build is not run: at 200 names,
                        // or at both sizes with --skip-slow.
                        std::printf(" - |");
                    }
                }
                std::printf("\n");
                // The program is expected to exit with 0 and report each name exactly once, so 39
                // or 41 lines for 40 names both fail.
                if (many.run.status != 0 || many.run.skipped != names) {
                    std::printf("FAIL [%s, %d names] status %d, %d skipped\n", down_name(down),
                                names, many.run.status, many.run.skipped);
                    failed = true;
                }
            }
        }
    }
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = "all";
    std::string today;
    bool skip_slow = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and falls through to the
        // usage message.
        if (arg == "--scenario" && i + 1 < argc) {
            scenario = argv[++i];
        } else if (arg == "--program" && i + 1 < argc) {
            today = argv[++i];
        } else if (arg == "--skip-slow") {
            skip_slow = true;
        } else {
            std::fprintf(stderr,
                         "usage: morvane_bench_limits [--scenario bucket|outage|all] "
                         "[--program PATH] [--skip-slow]\n");
            return 2;
        }
    }
    try {
        return run(scenario, today, skip_slow);
    } catch (const std::exception& error) {
        // Exit status 2 means the benchmark could not be carried out, as with a usage error, and 1
        // is kept for a failed check.
        std::fprintf(stderr, "morvane_bench_limits: %s\n", error.what());
        return 2;
    }
}
