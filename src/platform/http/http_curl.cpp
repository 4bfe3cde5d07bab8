// The HTTP client over libcurl, on every platform, and the engine that carries its transfers: one
// multi handle for the whole run, driven by the engine's own thread (curl_multi_poll, woken by
// curl_multi_wakeup for tasks to go on, cancels and signals, its wait no longer than until the
// first time a task waits for), with one connection cache that keeps connections alive for every
// client; HTTP/2 streams to a host share one connection (CURLPIPE_MULTIPLEX; CURLOPT_PIPEWAIT
// makes a transfer to a server that spoke HTTP/2 wait for a connection being opened to it rather
// than open its own). libcurl keys a kept connection by everything that makes it differ (host,
// port, connect-to target, proxy, TLS settings such as the CA file), so clients with different
// settings never share one. Each client sends one request at a time on its own easy handle, as a
// task on the engine's thread, which awaits the transfer's end; the sink is called there, in
// libcurl's callbacks. libcurl follows the redirects (http and https only, 10 in a row) and
// unpacks the answers. Also HTTP dates, read by libcurl. The only file of the program that sees
// libcurl.
//
// A connection that carried a broken answer (a body longer or shorter than announced, one that
// cannot be unpacked, garbage instead of an answer, a header too large, bytes left after a
// complete answer) is never used again: libcurl closes the connection of a failed transfer, and
// the engine then also leaves its connection cache for a new one, closing every connection kept
// in it once the transfers still using it have ended. A GET or HEAD that meets garbage, or
// nothing, on a kept connection is sent once more on a new connection (RFC 9112, section 9.3.1),
// as long as the sink has been given nothing of its answer: the server may have closed the
// connection meanwhile, or left bytes of an earlier answer on it.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/http_proxy.hpp"
#include "platform/http/http_text.hpp"
#include "platform/http/socket.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// At most this many redirects in a row are followed.
constexpr long kMaxRedirects = 10;

// A transfer receiving less than this many bytes per second over the stall time counts as stalled.
constexpr long kStallBytesPerSecond = 1024;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist make_slist(const std::vector<std::string>& items) {
    curl_slist* list = nullptr;
    for (const auto& item : items) {
        curl_slist* grown = curl_slist_append(list, item.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    return Slist(list);
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
            return ErrorKind::transient;
        default:
            return ErrorKind::permanent;
    }
}

// A failure where the answer should have started: garbage or nothing instead of a status line,
// or the connection lost. On a kept connection it may well be the connection's fault.
bool is_protocol_failure(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:  // "Received HTTP/0.9 when not allowed"
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

// A failure in the answer's framing or body, after which its connection may hold anything.
bool breaks_connection(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_OUT_OF_MEMORY:  // an answer header too large, the rest of it unread
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return is_protocol_failure(code);
    }
}

// Whether libcurl gave up on a head too large for it: it rejects a header line of more than
// 100 KiB as if memory ran out.
bool is_head_too_large(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE) {
        return true;
    }
#endif
    return code == CURLE_OUT_OF_MEMORY;
}

// Whether bytes wait on the connection of a transfer whose answer has ended (asked before the
// handle leaves the multi handle, while the connection is known): what the server sent beyond
// the body it announced, which would be read as the next answer's start. HTTP/1 only: an HTTP/2
// connection carries frames of its own between answers.
bool bytes_left_over(CURL* easy) {
    long version = 0;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) ||
        curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
        return false;
    }
    return bytes_waiting(static_cast<std::uintptr_t>(socket));
}

// The final answer's status and headers as libcurl keeps them once they are all in: interim 1xx
// answers and a proxy's CONNECT answer are kept apart by libcurl (other origins than
// CURLH_HEADER), so only the final answer's are read.
void read_head(CURL* easy, Response& head) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    head.headers.clear();
    curl_header* header = nullptr;
    while ((header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header)) != nullptr) {
        head.headers.push_back({header->name, header->value});
    }
}

// Where a transfer stands: the address its last request went to, without a fragment.
std::string reached_address(CURL* easy, const std::string& asked) {
    char* address = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK ||
        address == nullptr) {
        return asked;
    }
    std::string reached(address);
    reached.erase(std::min(reached.find('#'), reached.size()));
    return reached;
}

// The final answer's status, headers and address, read from the handle once they are all in.
Response head_of(CURL* easy, const std::string& asked) {
    Response head;
    read_head(easy, head);
    head.final_url = reached_address(easy, asked);
    return head;
}

// How a transfer ended.
struct Performed {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    bool left_over = false;  // bytes wait on the connection after a complete answer
};

// One request's transfer, on the engine's thread from start to end: the sending task sets its
// handle up and awaits it, libcurl's callbacks give the sink what arrives, and the task goes on
// once the engine has taken the handle off the multi handle.
struct Transfer {
    CURL* easy = nullptr;
    const std::string* asked = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    BodySink* sink = nullptr;  // none: the body goes into `head`
    Method method = Method::get;
    char* error_buffer = nullptr;  // libcurl's words for a failure

    Response head;                 // the final answer's, once `started`
    bool started = false;          // the head is in (and given to the sink)
    std::optional<Error> refused;  // the sink's error
    // The signal the sink waits for before it takes more: the transfer is paused until then.
    const Signal* paused_for = nullptr;

    // The connection cache it runs in, and whether the last header line libcurl gave ended a
    // head.
    std::shared_ptr<void> connections;
    bool head_ended = false;
    // When the request of the last answer went out.
    std::chrono::steady_clock::time_point sent{};
    Performed performed;
    std::coroutine_handle<> waiting;  // the task that awaits its end

    // The head is in: the sink begins.
    void start(Response given) {
        started = true;
        head = std::move(given);
        if (sink != nullptr) {
            if (auto begun = sink->begin(head); !begun) {
                refused = std::move(begun.error());
            }
        }
    }
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

// Every header line of every answer (redirects, interim answers and a proxy's CONNECT answer
// too) comes here, on the engine's thread; the empty line ends a head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    const std::string_view line(data, size * count);
    static_cast<Transfer*>(user)->head_ended = line == "\r\n" || line == "\n";
    return line.size();
}

// Called as each request (a redirect's too) is about to go out on its connection, made or kept.
// On the engine's thread.
int on_request_ready(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->sent = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// The body's pieces, on the engine's thread. A sink that cannot take a piece yet pauses the
// transfer: libcurl keeps the piece and gives it again once the transfer goes on.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    if (transfer.cancel != nullptr && transfer.cancel->load()) {
        return CURL_WRITEFUNC_ERROR;
    }
    if (!transfer.started) {
        Response head = head_of(transfer.easy, *transfer.asked);
        head.sent = transfer.sent;
        transfer.start(std::move(head));
    }
    if (transfer.refused) {
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.sink == nullptr) {
        transfer.head.body.append(data, total);
        return total;
    }
    if (const Signal* awaited = transfer.sink->wait_before(total)) {
        transfer.paused_for = awaited;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (auto written = transfer.sink->write(std::string_view(data, total)); !written) {
        transfer.refused = std::move(written.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return total;
}

// What OpenSSL's libcurl makes of a connection closed in an answer's body, made of Schannel's
// (Windows) report of it. The server closing the connection in the body of an HTTP/1 answer, with
// or without TLS's close_notify before, is to OpenSSL's libcurl the end of what came: a body that
// runs until the connection closes is whole as far as it came (its user checks it as every body),
// and one announced longer, or chunked and unfinished, fails as "transfer closed with ...".
// Schannel reports a close without close_notify (under Wine, any close) as a failed read,
// CURLE_RECV_ERROR without words of its own; a failed read of the socket, or OpenSSL's, always
// has them. A redirect whose body ends so stays failed: libcurl did not follow it. An answer to
// HEAD has no body to end.
CURLcode as_closed(CURL* easy, CURLcode code, Method method, bool head_ended, char* error_buffer) {
    long version = 0;
    long status = 0;
    if (code != CURLE_RECV_ERROR || method == Method::head || error_buffer[0] != '\0' ||
        !head_ended || curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200) {
        return code;
    }
    curl_header* header = nullptr;
    if (status >= 300 && status <= 399 &&
        curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        return code;
    }
    curl_off_t announced = -1;
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    std::string cause;
    if (announced >= 0 && received < announced) {
        cause = "transfer closed with " + std::to_string(announced - received) +
                " bytes remaining to read";
    } else if (curl_easy_header(easy, "Transfer-Encoding", 0, CURLH_HEADER, -1, &header) ==
                   CURLHE_OK &&
               text::ascii_lowered(header->value).find("chunked") != std::string::npos) {
        cause = "transfer closed with outstanding read data remaining";
    } else {
        return CURLE_OK;
    }
    cause.copy(error_buffer, std::min<std::size_t>(cause.size(), CURL_ERROR_SIZE - 1));
    error_buffer[std::min<std::size_t>(cause.size(), CURL_ERROR_SIZE - 1)] = '\0';
    return CURLE_PARTIAL_FILE;
}

struct ShareDeleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// At most this many servers are remembered as speaking HTTP/2; others are taken as not.
constexpr std::size_t kMultiplexingServers = 1024;

// At most this many idle connections are kept; beyond it the oldest is closed.
constexpr long kKeptConnections = 64;

// The longest the engine's loop sleeps with nothing to do: it is woken for every change (a task
// to go on, a signal, a cancel) and by libcurl's own timers, so nothing waits for this.
constexpr int kIdleWaitMs = 10'000;

// A connection cache with the TLS sessions learnt on its connections. Closing it closes its
// connections: what happens to every idle one when a connection may hold anything.
std::shared_ptr<void> new_connection_cache() {
    ShareHandle share(curl_share_init());
    if (share == nullptr ||
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        return nullptr;  // the multi handle's own, which is never closed before the end
    }
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return std::shared_ptr<void>(
        share.release(), [](void* handle) { curl_share_cleanup(static_cast<CURLSH*>(handle)); });
}

}  // namespace

// Everything but `mutex` and what it guards belongs to the engine's thread.
struct Engine::Impl {
    MultiHandle multi;  // first, so that it goes last
    std::mutex mutex;
    std::vector<std::coroutine_handle<>> posted;  // tasks to go on
    std::vector<const Signal*> signalled;         // notified since the last turn
    bool stopping = false;

    // The waits of tasks, in the order they came.
    std::vector<Engine::Wait*> waits;

    std::map<CURL*, Transfer*> running;
    // The tasks whose transfers have ended, to go on before the loop waits again.
    std::vector<std::coroutine_handle<>> transfers_ended;
    // The servers ("host:port") whose last answer came over HTTP/2, at most kMultiplexingServers.
    std::set<std::string> multiplexing;
    // The connections new transfers use; an earlier cache goes with its last transfer.
    std::shared_ptr<void> connections;
    std::thread thread;  // last, so that it goes first

    void wake() { curl_multi_wakeup(multi.get()); }

    void loop();
    void settle_waits(const std::vector<const Signal*>& signals);
    void go_on_paused(const std::vector<const Signal*>& signals);
    void go_on_ended();
    int wait_ms() const;
    void learn_protocol(CURL* easy, CURLcode code);
    void start(Transfer& transfer);
    void end(CURL* easy, CURLcode code);
    void finish(Transfer& transfer, const Performed& performed);
};

void Engine::Impl::finish(Transfer& transfer, const Performed& performed) {
    transfer.performed = performed;
    transfers_ended.push_back(transfer.waiting);
}

void Engine::Impl::start(Transfer& transfer) {
    // A transfer waits for a connection being opened to its server, rather than open its own,
    // only where that connection will carry it too: to a server that spoke HTTP/2. Elsewhere
    // libcurl would hold it until that connection's handshake had ended, and let such transfers
    // go one at a time, each then opening a connection of its own; a request of the installation
    // would wait behind work ahead. A server's first request goes alone, so its protocol is
    // known before the others leave.
    const auto server = uri::server_of(*transfer.asked);
    curl_easy_setopt(transfer.easy, CURLOPT_PIPEWAIT,
                     server && multiplexing.count(server->key()) != 0 ? 1L : 0L);
    transfer.connections = connections;
    if (connections != nullptr) {
        curl_easy_setopt(transfer.easy, CURLOPT_SHARE, static_cast<CURLSH*>(connections.get()));
    }
    if (curl_multi_add_handle(multi.get(), transfer.easy) != CURLM_OK) {
        curl_easy_setopt(transfer.easy, CURLOPT_SHARE, nullptr);
        transfer.connections.reset();
        finish(transfer, {.code = CURLE_FAILED_INIT});
        return;
    }
    running.emplace(transfer.easy, &transfer);
}

// Notes whether the server that gave a transfer's last answer spoke HTTP/2.
void Engine::Impl::learn_protocol(CURL* easy, CURLcode code) {
    long version = 0;
    char* address = nullptr;
    if (code != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version == 0 || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK ||
        address == nullptr) {
        return;
    }
    const auto server = uri::server_of(address);
    if (!server) {
        return;
    }
    if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) {
        multiplexing.erase(server->key());
    } else if (multiplexing.size() < kMultiplexingServers) {
        multiplexing.insert(server->key());
    }
}

// Takes a transfer off the multi handle, at its end or stopped; its task goes on.
void Engine::Impl::end(CURL* easy, CURLcode code) {
    const auto found = running.find(easy);
    if (found == running.end()) {
        return;
    }
    Transfer* const transfer = found->second;
    running.erase(found);
    learn_protocol(easy, code);
    Performed performed;
    performed.code =
        as_closed(easy, code, transfer->method, transfer->head_ended, transfer->error_buffer);
    // Asked while the handle is on the multi handle, the connection still known.
    performed.left_over = code == CURLE_OK && bytes_left_over(easy);
    performed.cancelled =
        code == CURLE_ABORTED_BY_CALLBACK ||
        (code == CURLE_WRITE_ERROR && transfer->cancel != nullptr && transfer->cancel->load());
    curl_multi_remove_handle(multi.get(), easy);  // stopped early: closes its connection
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    // A connection that carried a broken answer may hold anything: libcurl closes the one of a
    // failed transfer itself, but not one with bytes left after a complete answer, which it has
    // already kept. Every idle connection of the cache goes, as its last transfer ends; new
    // transfers take a new cache.
    if ((performed.left_over || breaks_connection(performed.code)) &&
        transfer->connections == connections) {
        connections = new_connection_cache();
    }
    transfer->connections.reset();
    finish(*transfer, performed);
}

// Lets the paused transfers whose sink waited for one of `signals` go on: libcurl gives the sink
// again what it kept, which may pause them anew.
void Engine::Impl::go_on_paused(const std::vector<const Signal*>& signals) {
    std::vector<CURL*> paused;
    for (const auto& [easy, transfer] : running) {
        if (transfer->paused_for != nullptr &&
            std::find(signals.begin(), signals.end(), transfer->paused_for) != signals.end()) {
            paused.push_back(easy);
        }
    }
    for (CURL* easy : paused) {
        running.at(easy)->paused_for = nullptr;
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }
}

// Lets the tasks whose transfers ended go on, and those that theirs end meanwhile.
void Engine::Impl::go_on_ended() {
    while (!transfers_ended.empty()) {
        std::vector<std::coroutine_handle<>> going_on;
        going_on.swap(transfers_ended);
        for (const auto task : going_on) {
            task.resume();
        }
    }
}

// Ends the waits of tasks that a signal, a cancel flag or the time has ended, and lets those tasks
// go on, in the order they came to wait.
void Engine::Impl::settle_waits(const std::vector<const Signal*>& signals) {
    const auto now = Clock::now();
    std::vector<Engine::Wait*> ended;
    std::erase_if(waits, [&](Engine::Wait* wait) {
        if (wait->cancel_ != nullptr && wait->cancel_->load()) {
            wait->woken_ = Woken::cancelled;
        } else if (wait->signal_ != nullptr &&
                   std::find(signals.begin(), signals.end(), wait->signal_) != signals.end()) {
            wait->woken_ = Woken::signal;
        } else if (wait->until_ && *wait->until_ <= now) {
            wait->woken_ = Woken::time;
        } else {
            return false;
        }
        ended.push_back(wait);
        return true;
    });
    for (Engine::Wait* wait : ended) {
        wait->handle_.resume();  // the wait may be gone after this
    }
}

// How long the loop may wait for the network: until the first time a task waits for.
int Engine::Impl::wait_ms() const {
    auto longest = std::chrono::milliseconds(kIdleWaitMs);
    const auto now = Clock::now();
    for (const Engine::Wait* wait : waits) {
        if (wait->until_) {
            longest = std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(
                                            std::max(*wait->until_ - now, Clock::duration(0))));
        }
    }
    return static_cast<int>(longest.count());
}

void Engine::Impl::loop() {
    for (;;) {
        std::vector<std::coroutine_handle<>> going_on;
        std::vector<const Signal*> signals;
        {
            const std::lock_guard lock(mutex);
            if (stopping) {
                break;
            }
            going_on.swap(posted);
            signals.swap(signalled);
        }
        for (const auto task : going_on) {
            task.resume();
        }
        settle_waits(signals);
        go_on_paused(signals);
        std::vector<CURL*> cancelled;
        for (const auto& [easy, transfer] : running) {
            if (transfer->cancel != nullptr && transfer->cancel->load()) {
                cancelled.push_back(easy);
            }
        }
        for (CURL* easy : cancelled) {
            end(easy, CURLE_ABORTED_BY_CALLBACK);
        }
        int active = 0;
        curl_multi_perform(multi.get(), &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                CURL* const easy = message->easy_handle;
                const CURLcode code = message->data.result;
                end(easy, code);
            }
        }
        go_on_ended();
        curl_multi_poll(multi.get(), nullptr, 0, wait_ms(), nullptr);
    }
    // Nothing should run any more: every client is gone before the engine.
    while (!running.empty()) {
        end(running.begin()->first, CURLE_ABORTED_BY_CALLBACK);
    }
    go_on_ended();
}

Engine::Engine() : impl_(std::make_unique<Impl>()) {
    impl_->multi.reset(curl_multi_init());
    if (impl_->multi == nullptr) {
        return;  // every request fails
    }
    curl_multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
    impl_->connections = new_connection_cache();
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

Engine::~Engine() {
    if (impl_->thread.joinable()) {
        {
            const std::lock_guard lock(impl_->mutex);
            impl_->stopping = true;
        }
        impl_->wake();
        impl_->thread.join();
    }
    impl_->connections.reset();
}

void Engine::recheck_cancels() {
    if (impl_->multi != nullptr) {
        impl_->wake();
    }
}

bool Engine::on_loop() const {
    return impl_->thread.joinable() && impl_->thread.get_id() == std::this_thread::get_id();
}

void Engine::post(std::coroutine_handle<> handle) {
    if (!impl_->thread.joinable()) {
        handle.resume();  // no loop: every request fails, and every wait ends at once
        return;
    }
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->posted.push_back(handle);
    }
    impl_->wake();
}

void Engine::enlist(Wait& wait) {
    if (!impl_->thread.joinable()) {
        wait.woken_ = Woken::cancelled;
        wait.handle_.resume();
        return;
    }
    impl_->waits.push_back(&wait);
}

void Engine::notify(const Signal& signal) {
    if (impl_->multi == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(impl_->mutex);
        if (std::find(impl_->signalled.begin(), impl_->signalled.end(), &signal) ==
            impl_->signalled.end()) {
            impl_->signalled.push_back(&signal);
        }
    }
    impl_->wake();
}

struct Client::Impl {
    Impl(Engine& made_with, Engine::Impl& carrier) : owner(made_with), engine(carrier) {}

    // Awaited by a task on the engine's thread: starts the transfer, and goes on at its end.
    struct Performing {
        Engine::Impl& engine;
        Transfer& transfer;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> task) {
            transfer.waiting = task;
            engine.start(transfer);
        }
        Performed await_resume() const { return transfer.performed; }
    };

    Engine& owner;
    Engine::Impl& engine;
    std::string user_agent;
    ClientSettings settings;
    Slist connect_to;
    EasyHandle easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

GlobalInit::GlobalInit() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

GlobalInit::~GlobalInit() {
    curl_global_cleanup();
}

Client::Client(Engine& engine, std::string user_agent, ClientSettings settings)
    : impl_(std::make_unique<Impl>(engine, *engine.impl_)) {
    impl_->user_agent = std::move(user_agent);
    impl_->connect_to = make_slist(settings.connect_to);
    impl_->settings = std::move(settings);
    impl_->easy.reset(curl_easy_init());
}

namespace {

// What one request is sent with; all of it lives until the transfer ends.
struct Setup {
    Method method;
    const std::string& url;
    bool accept_compressed;
    const std::atomic<bool>* cancel;
    const std::string& user_agent;
    char* error_buffer;
    const Slist& headers;
    const Slist& connect_to;
    const std::string& proxy;  // empty: libcurl's own choice
    const ClientSettings& settings;
    bool fresh_connection;  // not on a kept one
    Transfer& transfer;
};

// Sets the handle's options for one request.
void set_options(CURL* easy, const Setup& setup) {
    curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str());
    // The path goes out as written, "." and ".." segments included (libcurl would resolve them),
    // in redirects followed too: a name in a path segment must not change the address.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, setup.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, setup.headers.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, setup.error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, setup.settings.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, setup.settings.stall_timeout_s);
    // libcurl takes the proxy and no_proxy from the environment itself, but for the one it
    // leaves out.
    if (!setup.proxy.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, setup.proxy.c_str());
    }
    // Schannel (Windows) checks revocation where the lists can be reached and lets a request
    // through where they cannot, as browsers do; other TLS libraries ignore it.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (setup.accept_compressed) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    }
    if (setup.method == Method::head) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (setup.connect_to) {
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, setup.connect_to.get());
    }
    if (!setup.settings.ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, setup.settings.ca_file.c_str());
    }
    if (setup.fresh_connection) {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &setup.transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request_ready);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &setup.transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &setup.transfer);

    if (setup.cancel != nullptr) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, setup.cancel);
    }
}

}  // namespace

Client::~Client() = default;

Engine& Client::engine() const {
    return impl_->owner;
}

namespace {

bool is_http_scheme(const std::string& address) {
    const auto parsed = uri::parse(address);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") &&
           !parsed->host.empty();
}

// The scheme an address is written with, lower-cased; empty when it names none.
std::string scheme_of(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    std::string scheme;
    for (const char c : address.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// Where a failed transfer failed and why, in the client's words where it has its own: a redirect
// to another scheme fails at its target, too many redirects or a redirect that is no address
// where the last answer came from.
struct Failure {
    std::string address;
    std::string cause;
};

Failure failure_of(CURL* easy, CURLcode code, const std::string& reached,
                   const char* error_buffer) {
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        return {reached, "stopped after " + std::to_string(kMaxRedirects) + " redirects"};
    }
    if (!is_http_scheme(reached)) {
        return {reached, "unsupported protocol scheme"};
    }
    // A redirect libcurl would not follow: the Location of the answer that asked for it, as
    // written. libcurl counts the redirect as followed when it starts it, so that answer is the
    // one before the last, or the last when it did not start.
    long followed = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed);
    curl_header* location = nullptr;
    for (const long answer : {followed - 1, followed}) {
        if ((code != CURLE_URL_MALFORMAT && code != CURLE_UNSUPPORTED_PROTOCOL) || answer < 0 ||
            curl_easy_header(easy, "Location", 0, CURLH_HEADER, static_cast<int>(answer),
                             &location) != CURLHE_OK) {
            continue;
        }
        const std::string target(text::trimmed(location->value));
        const std::string scheme = scheme_of(target);
        if (!scheme.empty() && scheme != "http" && scheme != "https") {
            return {target, "unsupported protocol scheme"};
        }
        break;
    }
    if (code == CURLE_URL_MALFORMAT) {  // only a redirect's: the address asked is checked first
        return {reached, "malformed redirect address"};
    }
    return {reached, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)};
}

}  // namespace

Result<Response> Client::send(const Request& request, BodySink* sink) {
    return impl_->owner.run(send_task(request, sink));
}

Task<Result<Response>> Client::send_task(const Request& request, BodySink* sink) {
    const std::string method = method_name(request.method);
    auto fail = [&method](const std::string& address, const std::string& cause,
                          ErrorKind kind = ErrorKind::permanent) -> Result<Response> {
        return make_error(method + " " + uri::redact(address) + ": " + cause, kind);
    };
    if (!is_http_scheme(request.url)) {
        co_return fail(request.url, "unsupported protocol scheme");
    }
    if (request.cancel != nullptr && request.cancel->load()) {
        co_return fail(request.url, "cancelled");
    }
    if (impl_->easy == nullptr || impl_->engine.multi == nullptr ||
        !impl_->engine.thread.joinable()) {
        co_return fail(request.url, "the HTTP client could not be created");
    }
    CURL* easy = impl_->easy.get();
    std::vector<std::string> header_lines;
    for (const auto& header : request.headers) {
        header_lines.push_back(header.name + ": " + header.value);
    }
    const Slist headers = make_slist(header_lines);
    const auto asked = uri::parse(request.url);
    const std::string proxy = proxy_libcurl_leaves_out(*asked);

    for (bool again = false;; again = true) {
        curl_easy_reset(easy);
        Transfer transfer;
        transfer.easy = easy;
        transfer.asked = &request.url;
        transfer.cancel = request.cancel;
        transfer.sink = sink;
        transfer.method = request.method;
        transfer.error_buffer = impl_->error_buffer;
        impl_->error_buffer[0] = '\0';
        set_options(easy, {.method = request.method,
                           .url = request.url,
                           .accept_compressed = request.accept_compressed,
                           .cancel = request.cancel,
                           .user_agent = impl_->user_agent,
                           .error_buffer = impl_->error_buffer,
                           .headers = headers,
                           .connect_to = impl_->connect_to,
                           .proxy = proxy,
                           .settings = impl_->settings,
                           .fresh_connection = again,
                           .transfer = transfer});

        const Performed performed = co_await Impl::Performing{impl_->engine, transfer};
        const std::string reached = reached_address(easy, request.url);
        if (performed.cancelled) {
            co_return fail(reached, "cancelled");
        }
        const CURLcode code = performed.code;
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        if (!again && connects == 0 && is_protocol_failure(code) && !transfer.started &&
            is_http_scheme(reached)) {
            continue;  // once more, on a new connection
        }
        // An answer without a body has not reached the sink yet.
        if (code == CURLE_OK && !transfer.started) {
            Response head = head_of(easy, request.url);
            head.sent = transfer.sent;
            transfer.start(std::move(head));
        }
        if (transfer.refused) {
            co_return fail(reached, transfer.refused->text, transfer.refused->kind);
        }
        if (code == CURLE_OK) {
            co_return std::move(transfer.head);
        }
        if (is_head_too_large(code) && !transfer.started) {
            co_return fail(reached, "answer header too large");
        }
        const Failure failure = failure_of(easy, code, reached, impl_->error_buffer);
        co_return fail(failure.address, failure.cause, kind_of(code));
    }
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string terminated(text);
    const time_t parsed = curl_getdate(terminated.c_str(), nullptr);
    if (parsed == -1) {
        return std::nullopt;
    }
    // The clock's own duration may be too narrow for far years (nanoseconds span 1678..2261).
    using Clock = std::chrono::system_clock;
    using std::chrono::duration_cast;
    const std::chrono::seconds since_epoch(static_cast<long long>(parsed));
    if (since_epoch > duration_cast<std::chrono::seconds>(Clock::duration::max()) ||
        since_epoch < duration_cast<std::chrono::seconds>(Clock::duration::min())) {
        return std::nullopt;
    }
    return Clock::time_point{duration_cast<Clock::duration>(since_epoch)};
}

}  // namespace morvane::platform::http
