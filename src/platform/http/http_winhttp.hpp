// Inside the WinHTTP transport of the HTTP client (http.hpp): what its parts share. The exchange
// is in http_winhttp.cpp, sessions and proxies in http_winhttp_session.cpp, reading the body in
// http_winhttp_body.cpp, cancelling in http_winhttp_cancel.cpp. These files alone see WinHTTP.
// Built on Windows only.
#pragma once

#include <windows.h>

#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.hpp"
#include "platform/http/http_unpack.hpp"
#include "platform/http/uri.hpp"
#include "platform/result.hpp"

namespace morvane::platform::http::winhttp {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Cancelling (http_winhttp_cancel.cpp). A request handle whose exchange has a cancel flag is
// watched from a thread of its own, which closes the handle once the flag becomes true while a
// blocking call is in progress on it: that ends the call.
struct WatchEntry {
    const std::atomic<bool>* cancel;
    HINTERNET handle;
    bool in_call = false;  // a blocking call on the handle is in progress
    bool closed = false;   // by the watch
};

// Before a blocking call on the entry's handle: false when the exchange is cancelled.
bool enter_call(WatchEntry& entry);
// After it: false when the watch closed the handle meanwhile.
bool leave_call(WatchEntry& entry);

// Keeps a request handle under the cancel watch while it lives; a handle the watch closed is
// let go of, not closed again.
class Watched {
  public:
    Watched(const std::atomic<bool>* cancel, Handle& request);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // Makes a blocking call on the handle that the cancel flag may end; nothing when the exchange
    // is cancelled (before or during the call). Keeps the call's last error.
    template <typename Call>
    std::optional<BOOL> call(Call&& blocking) {
        if (entry_.cancel == nullptr) {
            return blocking();
        }
        if (!enter_call(entry_)) {
            return std::nullopt;
        }
        const BOOL done = blocking();
        const DWORD code = GetLastError();
        if (!leave_call(entry_)) {
            return std::nullopt;
        }
        SetLastError(code);
        return done;
    }

  private:
    Handle& request_;
    WatchEntry entry_;
};

// Where an exchange failed, for the words of its error.
enum class Stage { connect, receive };

// Words a failed WinHTTP call (its error in GetLastError()) at a stage of the exchange.
using Fail = std::function<Error(Stage)>;

// Sessions and proxies (http_winhttp_session.cpp).

// A host as WinHTTP takes it: IPv6 literals without brackets, escapes decoded.
std::string host_name(const std::string& host);

// A port number of an address (digits only, or empty for the scheme's default).
std::optional<INTERNET_PORT> port_number(const std::string& digits, INTERNET_PORT fallback);

// A proxy as the environment names it: "[http://][user:password@]host[:port]".
struct Proxy {
    std::string host;
    std::string port;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

struct Peer {
    std::string host;  // what is connected to: the address's host, or the proxy's
    std::string port;
    bool proxy = false;
};

// Where a request's connection goes: to the address's host, or to the proxy that the
// environment names for it.
struct Route {
    Peer peer;
    std::optional<Proxy> proxy;
};

Result<Route> route_to(const uri::Uri& address, const std::string& host, INTERNET_PORT port);

// After an answer: when it is a proxy's challenge (407) offering Basic and the proxy has a user,
// sets the credentials for sending again. False when the answer stands as it is.
bool answer_proxy_challenge(HINTERNET handle, const std::optional<Proxy>& proxy);

// A WinHTTP session and its connect handle, for one target host and port. A session has one
// proxy setting (Wine's WinHTTP takes no proxy per request), and through a proxy WinHTTP may send
// a request inside a kept tunnel that leads to another host (Wine's does); and the session keeps
// the connections its requests leave alive. So a client has a session per host it reaches
// directly and per proxy and target host, whose tunnel leads to that host alone: closing it
// closes the connections kept to that host, and no others.
struct Session {
    Handle handle;
    Handle connection;  // declared last, so that it goes before the session it belongs to
};

// A client's sessions, opened on first use.
class Sessions {
  public:
    explicit Sessions(std::wstring user_agent) : user_agent_(std::move(user_agent)) {}

    // The connect handle for `host` and `port`, in the session for this target (through the
    // proxy, if any), opened on first use.
    Result<HINTERNET> connection(const std::optional<Proxy>& proxy, const std::string& host,
                                 INTERNET_PORT port);

    // Closes the session for this target, with the connections it keeps: the next request to the
    // target opens a new one (on Windows; Wine's WinHTTP keeps the connections of all sessions in
    // one pool, and takes a kept one still).
    void drop(const std::optional<Proxy>& proxy, const std::string& host, INTERNET_PORT port);

  private:
    // By proxy and target: "<target host>:<port>" without a proxy, else
    // "<proxy host>:<port> <target host>:<port>".
    static std::string key(const std::optional<Proxy>& proxy, const std::string& host,
                           INTERNET_PORT port);

    std::wstring user_agent_;
    std::map<std::string, Session> sessions_;
};

// The body (http_winhttp_body.cpp).

bool has_body(Method method, long status);

// Unpacks the body when it was asked packed: by the codings of all Content-Encoding headers, in
// order. None when nothing is to be unpacked.
Result<std::unique_ptr<Unpacker>> unpacker_for(const Response& head);

// Reads a body to its end into the sink, through the unpacker when there is one (read to the
// end also when there is no body: only then does WinHTTP keep the connection). `length` is the
// one announced for a body as sent, packed or not, when it is to be checked. Less than 1 KiB/s
// over `stall_s` seconds counts as stalled.
std::optional<Error> read_body(HINTERNET handle, Watched& watched, BodySink& sink,
                               Unpacker* unpacker, std::optional<std::uint64_t> length,
                               long stall_s, const Fail& fail);

}  // namespace morvane::platform::http::winhttp
