// Answers whose framing is wrong, as both backends must take them: a connection that carried a
// broken answer is not used again, a GET or HEAD that meets garbage on a connection kept from an
// earlier request is sent once more on a new one, and a header too large is named. The server
// sends raw bytes (raw_server.hpp); each request goes through the probe program, as in
// http_test.cpp.

#include <gtest/gtest.h>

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
        if (target == "/huge-header") {
            return good(request, "[]", "X-Huge: " + std::string(200 * 1024, 'a') + "\r\n");
        }
        return good(request);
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
    // Schannel (Windows) takes a connection closed without TLS's close_notify for a failed read.
    const std::string short_body = morvane_test::windows_build_under_wine()
                                       ? "Failure when receiving data from the peer"
                                       : "transfer closed with 100 bytes remaining to read";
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

}  // namespace
