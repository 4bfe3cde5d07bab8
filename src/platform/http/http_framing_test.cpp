// Answers whose framing is wrong, as both backends must take them: a connection that carried a
// broken answer is not used again, a GET or HEAD that meets garbage on a connection kept from an
// earlier request is sent once more on a new one, a header too large is named, and a connection
// closed in a body (with TLS's close_notify or without) ends it the same way on both. Paths go
// out as written. The server
// sends raw bytes (raw_server.hpp); each request goes through the probe program, as in
// http_test.cpp.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "compress.hpp"
#include "loopback.hpp"
#include "probe.hpp"
#include "raw_server.hpp"

namespace {

using morvane_test::RawAnswer;
using morvane_test::RawRequest;
using morvane_test::RawServer;
using morvane_test::run_probe;

const std::string kList = R"({"client":["alpha"],"both":["beta"]})";
const std::string kHost = "lists.test";
const std::string kBase = "https://" + kHost;

// An answer's status line and headers, announcing `length` bytes of body.
std::string head_of(std::size_t length, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + extra + "\r\n";
}

// A well-formed answer with `body` (its head alone for HEAD), the connection kept.
RawAnswer good(const RawRequest& request, const std::string& body = kList,
               const std::string& extra = "") {
    if (request.method == "HEAD") {
        return {{head_of(body.size(), extra)}, false};
    }
    return {{head_of(body.size(), extra) + body}, false};
}

// Not an HTTP answer at all (an HTTP/0.9 one, if anything), the connection then closed.
RawAnswer garbage() {
    return {{"<html>not an HTTP answer</html>\r\n"}, true};
}

// How many times the server saw a target, and the connections it came on.
std::vector<int> connections_of(const std::vector<RawRequest>& seen, const std::string& target) {
    std::vector<int> connections;
    for (const auto& request : seen) {
        if (request.target == target) {
            connections.push_back(request.connection);
        }
    }
    return connections;
}

// A server whose answers are broken by the target asked for:
//  /long, /long-gzip    10 bytes more than the Content-Length, in a TLS record after the body;
//  /short, /short-gzip  100 bytes fewer, then the connection closed;
//  /garbled-once/...    garbage the first time, then a good answer;
//  /silent-once/...     nothing the first time (the connection closed), then a good answer;
//  /garbled             garbage every time;
//  /huge-header         a good answer with a 200 KB header line;
//  /redirect/...        a redirect to the path after "/redirect";
//  /closed/MODE/...     (MODE "notify": with TLS's close_notify, "abrupt": without) the
//                       connection closed after the answer the rest names:
//     200, 404, 416     kList (nothing for 416) without a length, so it runs until the close;
//     cut               the first 10 bytes of kList so;
//     short             kList announced 100 bytes longer;
//     chunked           kList in a chunk, no last chunk;
// anything else: a good answer with kList.
class HttpFraming : public ::testing::Test {
  protected:
    HttpFraming()
        : gzipped(morvane_test::gzip(kList)),
          server([this](const RawRequest& request) { return answer(request); }) {}

    void SetUp() override { server.start(kHost); }

    std::vector<morvane_test::ProbeOutcome> run(const std::vector<std::string>& args) {
        return run_probe(args, {server.route(kHost)});
    }

    RawAnswer answer(const RawRequest& request) {
        const bool first = connections_of(server.requests(), request.target).size() == 1;
        const std::string& target = request.target;
        if (target == "/long" || target == "/long-gzip") {
            const bool packed = target == "/long-gzip";
            const std::string& body = packed ? gzipped : kList;
            return {{head_of(body.size(), packed ? "Content-Encoding: gzip\r\n" : "") + body,
                     "0123456789"},
                    false};
        }
        if (target == "/short" || target == "/short-gzip") {
            const bool packed = target == "/short-gzip";
            const std::string& body = packed ? gzipped : kList;
            return {{head_of(body.size() + 100, packed ? "Content-Encoding: gzip\r\n" : "") + body},
                    true};
        }
        if ((target.rfind("/garbled-once/", 0) == 0 && first) || target == "/garbled") {
            return garbage();
        }
        if (target.rfind("/silent-once/", 0) == 0 && first) {
            return {{}, true};
        }
        if (target.rfind("/redirect/", 0) == 0) {
            return {{"HTTP/1.1 302 Found\r\nLocation: " + target.substr(9) +
                     "\r\nContent-Length: 0\r\n\r\n"},
                    false};
        }
        if (target.rfind("/closed/", 0) == 0) {
            return closed(target.substr(8));
        }
        if (target == "/huge-header") {
            return good(request, "[]", "X-Huge: " + std::string(200 * 1024, 'a') + "\r\n");
        }
        return good(request);
    }

    static RawAnswer closed(const std::string& what) {
        const bool notify = what.rfind("notify/", 0) == 0;
        const std::string rest = what.substr(what.find('/') + 1);
        std::string bytes;
        if (rest == "200" || rest == "404" || rest == "416") {
            bytes = "HTTP/1.1 " + rest + " X\r\nConnection: close\r\n\r\n" +
                    (rest == "416" ? "" : kList);
        } else if (rest == "cut") {
            bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kList.substr(0, 10);
        } else if (rest == "short") {
            bytes = head_of(kList.size() + 100) + kList;
        } else if (rest == "chunked") {
            std::ostringstream size;
            size << std::hex << kList.size();
            bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" +
                    kList + "\r\n";
        }
        return {.pieces = {bytes}, .close = true, .close_notify = notify};
    }

    const std::string gzipped;
    RawServer server;  // last, so that it stops first
};

// A broken answer fails, or not, as it always did; the request after it goes on a connection of
// its own and succeeds.
TEST_F(HttpFraming, ABrokenAnswerKeepsItsConnectionToItself) {
    struct Case {
        std::string target;
        std::string error;  // of the broken answer's request; empty: it succeeds with kList
    };
    const std::string short_body = "transfer closed with 100 bytes remaining to read";
    const std::vector<Case> cases = {
        {"/long", ""},
        {"/long-gzip", ""},
        {"/short", short_body},
        {"/short-gzip", short_body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const size_t before = server.requests().size();
        // The broken answer comes on a connection kept from the request before it.
        auto outcomes =
            run({"GET", kBase + "/list.json", "GET", kBase + c.target, "GET", kBase + "/after"});
        ASSERT_EQ(outcomes.size(), 3u);
        EXPECT_EQ(outcomes[0].error, "");
        if (c.error.empty()) {
            EXPECT_EQ(outcomes[1].error, "");
            EXPECT_EQ(outcomes[1].body, kList);
        } else {
            EXPECT_EQ(outcomes[1].error, "GET " + kBase + c.target + ": " + c.error);
            EXPECT_EQ(outcomes[1].kind, "transient");
        }
        EXPECT_EQ(outcomes[2].error, "");
        EXPECT_EQ(outcomes[2].body, kList);
        const auto all = server.requests();
        const std::vector<RawRequest> seen(all.begin() + static_cast<long>(before), all.end());
        const auto broken = connections_of(seen, c.target);
        const auto after = connections_of(seen, "/after");
        ASSERT_EQ(broken.size(), 1u);  // whatever its outcome, sent once
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(connections_of(seen, "/list.json"), broken);
        EXPECT_NE(after.back(), broken[0]);
        EXPECT_EQ(after.size(), 1u);  // the bytes left after the body were seen
    }
}

// Garbage instead of an answer, or nothing, on a connection kept from an earlier request: the
// request is sent once more, on a new connection, and once only. On a new connection the same
// garbage is the request's failure.
TEST_F(HttpFraming, AGarbledAnswerOnAReusedConnectionIsSentOnceMore) {
    struct Case {
        std::string method;
        std::string target;
        bool reused;  // a request before it opens the connection
        bool succeeds;
        size_t sent;  // times the server sees it
    };
    const std::vector<Case> cases = {
        {.method = "GET", .target = "/garbled-once/1", .reused = true, .succeeds = true, .sent = 2},
        {.method = "HEAD",
         .target = "/garbled-once/2",
         .reused = true,
         .succeeds = true,
         .sent = 2},
        {.method = "GET", .target = "/silent-once/1", .reused = true, .succeeds = true, .sent = 2},
        {.method = "GET", .target = "/garbled", .reused = true, .succeeds = false, .sent = 2},
        {.method = "HEAD", .target = "/garbled", .reused = false, .succeeds = false, .sent = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const size_t before = server.requests().size();
        std::vector<std::string> args;
        if (c.reused) {
            args = {"GET", kBase + "/list.json"};
        }
        args.insert(args.end(), {c.method, kBase + c.target});
        auto outcomes = run(args);
        ASSERT_EQ(outcomes.size(), args.size() / 2);
        const auto& outcome = outcomes.back();
        if (c.succeeds) {
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.status, 200);
            EXPECT_EQ(outcome.body, c.method == "GET" ? kList : "");
        } else {
            EXPECT_EQ(outcome.error.rfind(c.method + " " + kBase + c.target + ": ", 0), 0u)
                << outcome.error;
            EXPECT_GT(outcome.error.size(), c.method.size() + kBase.size() + c.target.size() + 3);
        }
        const auto all = server.requests();
        const std::vector<RawRequest> seen(all.begin() + static_cast<long>(before), all.end());
        const auto sent = connections_of(seen, c.target);
        ASSERT_EQ(sent.size(), c.sent);
        if (c.reused) {
            EXPECT_EQ(sent[0], connections_of(seen, "/list.json").at(0));
        }
        if (sent.size() == 2) {
            EXPECT_NE(sent[1], sent[0]);
        }
    }
}

TEST_F(HttpFraming, SaysWhenAnAnswerHeaderIsTooLarge) {
    auto outcomes = run({"GET", kBase + "/huge-header", "HEAD", kBase + "/huge-header"});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].error, "GET " + kBase + "/huge-header: answer header too large");
    EXPECT_EQ(outcomes[1].error, "HEAD " + kBase + "/huge-header: answer header too large");
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.kind, "permanent");
    }
}

// The server closes the connection in an answer's body, with TLS's close_notify before or
// without: an answer whose body runs until the close is taken as far as it came, its status
// deciding (a mod list document must still decode); one announced longer, or chunked and
// unfinished, fails in the same words on both backends and may be tried again.
TEST_F(HttpFraming, AConnectionClosedInTheBodyEndsItTheSameOnBothBackends) {
    struct Case {
        std::string what;
        long status = 0;  // 0: the request fails with `error`
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"200", 200, kList, ""},
        {"404", 404, kList, ""},
        {"416", 416, "", ""},
        {"cut", 200, kList.substr(0, 10), ""},
        {"short", 0, "", "transfer closed with 100 bytes remaining to read"},
        {"chunked", 0, "", "transfer closed with outstanding read data remaining"},
    };
    for (const std::string mode : {"notify", "abrupt"}) {
        std::vector<std::string> args;
        for (const auto& c : cases) {
            args.insert(args.end(), {"GET", kBase + "/closed/" + mode + "/" + c.what});
        }
        // The JSON fetch of a mod list: whole, and cut where it cannot decode.
        args.insert(args.end(), {"LIST", kBase + "/closed/" + mode + "/200", "LIST",
                                 kBase + "/closed/" + mode + "/cut"});
        const auto outcomes = run(args);
        ASSERT_EQ(outcomes.size(), cases.size() + 2);
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(mode + " " + c.what);
            const auto& outcome = outcomes[i];
            if (c.status != 0) {
                EXPECT_EQ(outcome.error, "");
                EXPECT_EQ(outcome.status, c.status);
                EXPECT_EQ(outcome.body, c.body);
            } else {
                EXPECT_EQ(outcome.error,
                          "GET " + kBase + "/closed/" + mode + "/" + c.what + ": " + c.error);
                EXPECT_EQ(outcome.kind, "transient");
            }
        }
        const auto& whole = outcomes[cases.size()];
        EXPECT_EQ(whole.error, "");
        EXPECT_EQ(whole.record,
                  R"({"both":["beta"],"client":["alpha"],"loader":"","server":[],"version":""})");
        const auto& cut = outcomes[cases.size() + 1];
        EXPECT_EQ(cut.error.rfind("GET " + kBase + "/closed/" + mode + "/cut: ", 0), 0u)
            << cut.error;
        EXPECT_EQ(cut.error.find("receiving"), std::string::npos) << cut.error;
    }
}

// Every request goes out with its path as written: "." and ".." segments are neither resolved nor
// dropped, in a redirect's target too.
TEST_F(HttpFraming, SendsThePathAsWritten) {
    const std::vector<std::string> paths = {
        "/v2/project/../version?loaders=%5B%22L%22%5D",
        "/v2/project/./version",
        "/a/../list.json",
        "/a/./b/../../list.json",
    };
    std::vector<std::string> args;
    for (const auto& path : paths) {
        args.insert(args.end(), {"GET", kBase + path, "HEAD", kBase + path});
    }
    args.insert(args.end(), {"GET", kBase + "/redirect/x/../list.json"});
    const auto outcomes = run(args);
    ASSERT_EQ(outcomes.size(), args.size() / 2);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.status, 200);
    }
    EXPECT_EQ(outcomes.back().final_url, kBase + "/x/../list.json");
    std::vector<std::string> expected;
    for (const auto& path : paths) {
        expected.insert(expected.end(), {"GET " + path, "HEAD " + path});
    }
    expected.insert(expected.end(), {"GET /redirect/x/../list.json", "GET /x/../list.json"});
    std::vector<std::string> seen;
    for (const auto& request : server.requests()) {
        seen.push_back(request.method + " " + request.target);
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace
