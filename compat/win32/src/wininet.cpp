// WinINet sessions and URL requests over libcurl. Every transfer is driven by
// a curl multi handle on the calling thread, so a call blocks the way WinINet
// blocks; a close from another thread wakes the multi handle and the call
// ends with 12017, so a thread stuck on a dead server can always be joined.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/handles.h"
#include "kqwin32/machine.h"
#include "kqwin32/resolver.h"
#include "kqwin32/text.h"
#include "kqwin32/wininet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connect, send and receive time-outs start at 60 seconds for every session and every request.
constexpr DWORD kDefaultTimeoutMs = 60000;
// The limit on body bytes buffered ahead of the reader is 1 << 20 = 1,048,576. Past that, curl is
// paused, and it is resumed once the buffer falls to half, 524,288.
constexpr size_t kMaxHeld = 1 << 20;
constexpr int kMaxRedirects = 10;
// A blocked call looks at its cancel flag at least this often, besides being
// woken by the closer.
constexpr int kPollSliceMs = 100;
// InternetOpenUrl rejects any flag outside this set. Of these flags, only INTERNET_FLAG_RELOAD
// changes the request.
constexpr DWORD kKnownOpenUrlFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_RESYNCHRONIZE |
                                     INTERNET_FLAG_HYPERLINK | INTERNET_FLAG_NEED_FILE;

// curl_global_init runs at most once per process, however many sessions are opened and from
// whichever thread opens first.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

HINTERNET fail_handle(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// The values are atomic because InternetSetOption may change one while another thread reads it
// during a blocked call.
struct Timeouts {
    std::atomic<DWORD> connect{kDefaultTimeoutMs};
    std::atomic<DWORD> send{kDefaultTimeoutMs};
    std::atomic<DWORD> receive{kDefaultTimeoutMs};

    // Each value is copied separately, so the three are not read as one snapshot.
    void copy_from(const Timeouts &other) {
        connect = other.connect.load();
        send = other.send.load();
        receive = other.receive.load();
    }
};

// Common base of sessions and requests, so the handle table holds both and InternetSetOption and
// InternetCloseHandle accept either.
class InternetObject : public compat::KernelObject {
  public:
    // Called by InternetCloseHandle, from any thread.
    virtual void close() = 0;
    Timeouts timeouts;
};

HANDLE as_handle(HINTERNET h) {
    return reinterpret_cast<HANDLE>(h);
}

// One URL transfer: open drives curl until a final head arrives, then read hands out the body.
// close may come from any other thread; it reaches the reading thread only through cancelled_ and
// curl_multi_wakeup.
class Request final : public InternetObject {
  public:
    // easy_ or multi_ stays null if curl cannot allocate it, which is why open checks valid()
    // before any use.
    Request(std::string agent, DWORD flags)
        : agent_(std::move(agent)),
          flags_(flags),
          easy_(curl_easy_init()),
          multi_(curl_multi_init()) {}
    // The easy handle is detached from the multi handle before either is cleaned up.
    ~Request() override {
        if (in_multi_) {
            curl_multi_remove_handle(multi_, easy_);
        }
        curl_easy_cleanup(easy_);
        curl_multi_cleanup(multi_);
        curl_slist_free_all(resolve_);
        curl_slist_free_all(extra_headers_);
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    bool valid() const { return easy_ != nullptr && multi_ != nullptr; }

    // Sets the flag that pump checks and drops the table entry at most once through the exchange.
    // It also wakes a curl_multi_poll blocked in pump, so the reading thread sees the flag without
    // waiting out its slice.
    void close() override {
        cancelled_ = true;
        HANDLE h = handle.exchange(nullptr);
        if (h != nullptr) {
            compat::remove_handle(h);
        }
        curl_multi_wakeup(multi_);
    }
    bool cancelled() const { return cancelled_; }

    // Requests url and follows redirects until a final head has arrived.
    DWORD open(std::string url);
    // Up to size bytes of the body into out (0 at its end); 0 or an error.
    DWORD read(char *out, size_t size, size_t *got);

    const std::vector<std::string> &head() const { return head_lines_; }
    // The first header of that name (without case), trimmed; nothing when absent.
    std::optional<std::string> header(std::string_view name) const;

    // The table entry for this request, stored once open succeeds. It is null before that and
    // after close has taken it.
    std::atomic<HANDLE> handle{nullptr};

  private:
    DWORD start(const std::string &url);
    // Drives the transfer until ready() or an end; 0, or the failure.
    template <class Ready>
    DWORD pump(Ready ready);
    void finish(DWORD failure);
    // Bytes received but not yet read. The first held_offset_ bytes of held_ were already handed
    // out.
    size_t held() const { return held_.size() - held_offset_; }
    int status() const;

    static size_t on_header(char *data, size_t size, size_t count, void *self);
    static size_t on_body(char *data, size_t size, size_t count, void *self);

    const std::string agent_;
    const DWORD flags_;
    CURL *const easy_;
    CURLM *const multi_;
    // The CURLOPT_RESOLVE list that start builds for the current hop; it is freed and rebuilt on
    // each hop.
    curl_slist *resolve_ = nullptr;
    // The no-cache headers for INTERNET_FLAG_RELOAD, appended once in open and reused by every
    // hop.
    curl_slist *extra_headers_ = nullptr;
    char error_text_[CURL_ERROR_SIZE] = {};
    std::atomic<bool> cancelled_{false};

    // Owned by the calling thread.
    bool in_multi_ = false;
    std::vector<std::string> head_lines_;
    // Set only by the blank line that ends a head whose status is 200 or more.
    bool head_complete_ = false;
    std::string held_;
    size_t held_offset_ = 0;
    // True after on_body refused data with CURL_WRITEFUNC_PAUSE. pump resumes curl once held()
    // drops to half the bound.
    bool paused_ = false;
    bool done_ = false;
    DWORD failure_ = 0;
    // The time of the last header or body data, or of start or resume. pump ends the transfer when
    // the silence since then reaches the receive time-out.
    Clock::time_point last_activity_;
};

// Tracks its requests weakly, so a request the caller closes goes away without the session, while
// a session close still reaches every request that is alive.
class Session final : public InternetObject {
  public:
    explicit Session(std::string agent) : agent(std::move(agent)) {}
    // Live requests are collected under the lock and closed only after it is released. Any request
    // added afterwards is refused by add.
    void close() override {
        std::vector<std::shared_ptr<Request>> live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            for (auto &weak : requests_) {
                if (auto request = weak.lock()) {
                    live.push_back(std::move(request));
                }
            }
            requests_.clear();
        }
        for (auto &request : live) {
            request->close();
        }
    }
    // False once the session is closed.
    bool add(const std::shared_ptr<Request> &request) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        // Expired entries are pruned on each add, so the list does not grow with finished
        // requests.
        std::erase_if(requests_, [](const auto &weak) { return weak.expired(); });
        requests_.push_back(request);
        return true;
    }

    const std::string agent;

  private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<Request>> requests_;
};

// Compares byte by byte, folding ASCII case only; strings of different lengths never match.
bool equal_ascii_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Maps the result of a finished transfer to a WinINet error: 0 on success, and connection aborted
// for any result not listed.
DWORD error_from_curl(CURLcode rc, const char *text) {
    switch (rc) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // curl reports ECONNRESET only in its message text.
            return std::strstr(text, "reset") != nullptr ? ERROR_INTERNET_CONNECTION_RESET
                                                         : ERROR_INTERNET_CONNECTION_ABORTED;
        default:
            return ERROR_INTERNET_CONNECTION_ABORTED;
    }
}

struct ParsedUrl {
    std::string scheme;
    std::string host;
    long port = 0;
};

// 0 with the parts of an http or https URL, else 12005 or 12006.
DWORD parse_url(const std::string &url, ParsedUrl *out) {
    // A failed allocation of the URL handle reports ERROR_NOT_ENOUGH_MEMORY rather than a URL
    // error.
    CURLU *u = curl_url();
    if (u == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD result = ERROR_INTERNET_INVALID_URL;
    char *scheme = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    // CURLU_NON_SUPPORT_SCHEME lets a well-formed URL with another scheme parse, so it is reported
    // as an unrecognized scheme rather than an invalid URL.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        std::string s(scheme);
        if (s != "http" && s != "https") {
            result = ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                   curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out->scheme = s;
            out->host = host;
            out->port = std::strtol(port, nullptr, 10);
            result = 0;
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return result;
}

// The absolute URL a Location value leads to from base; empty when malformed.
std::string resolve_location(const std::string &base, const std::string &location) {
    CURLU *u = curl_url();
    std::string out;
    char *text = nullptr;
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        out = text;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

size_t Request::on_header(char *data, size_t size, size_t count, void *self) {
    auto *r = static_cast<Request *>(self);
    std::string_view line(data, size * count);
    r->last_activity_ = Clock::now();
    // A status line starts a new head and discards the previous one, so after "HTTP/1.1 100
    // Continue" only the final head remains.
    if (line.substr(0, 5) == "HTTP/") {
        r->head_lines_.clear();
        r->head_complete_ = false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (!line.empty()) {
        r->head_lines_.emplace_back(line);
    } else if (r->status() >= 200) {
        // The blank line ends a final head; a 1xx head is followed by another.
        r->head_complete_ = true;
    }
    return size * count;
}

// Returning CURL_WRITEFUNC_PAUSE leaves the chunk with curl, which delivers it again after the
// resume.
size_t Request::on_body(char *data, size_t size, size_t count, void *self) {
    auto *r = static_cast<Request *>(self);
    size_t n = size * count;
    // An empty buffer accepts a chunk of any size. Otherwise, with 1,000,000 bytes held, a
    // 100,000-byte chunk makes 1,100,000 > 1,048,576 and pauses the transfer.
    if (r->held() > 0 && r->held() + n > kMaxHeld) {
        r->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Already-read bytes are compacted away only when new data is appended.
    if (r->held_offset_ > 0) {
        r->held_.erase(0, r->held_offset_);
        r->held_offset_ = 0;
    }
    r->held_.append(data, n);
    r->last_activity_ = Clock::now();
    return n;
}

// Returns the number after the first space of the status line, so "HTTP/1.1 404 Not Found" gives
// 404. It returns 0 when there is no head or no space.
int Request::status() const {
    if (head_lines_.empty()) {
        return 0;
    }
    const std::string &line = head_lines_.front();
    size_t space = line.find(' ');
    return space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
}

std::optional<std::string> Request::header(std::string_view name) const {
    // Index 0 is the status line, so the search starts at 1. Only leading blanks are removed, and
    // a line such as "X:" yields an empty string.
    for (size_t i = 1; i < head_lines_.size(); ++i) {
        std::string_view line = head_lines_[i];
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            equal_ascii_without_case(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            size_t b = value.find_first_not_of(" \t");
            return b == std::string_view::npos ? std::string() : std::string(value.substr(b));
        }
    }
    return std::nullopt;
}

// Prepares one hop: it resets curl and the per-transfer state, then attaches the easy handle. The
// multi handle does the actual work in pump.
DWORD Request::start(const std::string &url) {
    ParsedUrl parts;
    if (DWORD rc = parse_url(url, &parts); rc != 0) {
        return rc;
    }
    // The host goes through the stand-ins' resolver; curl gets the answer.
    curl_slist_free_all(resolve_);
    resolve_ = nullptr;
    // An IPv4 literal needs no lookup and goes to curl unchanged.
    in_addr literal{};
    if (::inet_pton(AF_INET, parts.host.c_str(), &literal) != 1) {
        std::vector<uint32_t> addresses;
        if (compat::resolve_ipv4(parts.host, &addresses) != 0) {
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        }
        std::string entry = parts.host + ":" + std::to_string(parts.port) + ":";
        for (size_t i = 0; i < addresses.size(); ++i) {
            char text[INET_ADDRSTRLEN];
            in_addr a{};
            a.s_addr = addresses[i];
            entry += (i == 0 ? "" : ",") + std::string(::inet_ntop(AF_INET, &a, text, sizeof text));
        }
        resolve_ = curl_slist_append(nullptr, entry.c_str());
    }
    // The previous hop's handle must leave the multi handle before curl_easy_reset and before it
    // is added again.
    if (in_multi_) {
        curl_multi_remove_handle(multi_, easy_);
        in_multi_ = false;
    }
    // curl_easy_reset clears every option, so all the options below, callbacks included, are set
    // again on each hop.
    curl_easy_reset(easy_);
    head_lines_.clear();
    head_complete_ = false;
    held_.clear();
    held_offset_ = 0;
    paused_ = false;
    done_ = false;
    error_text_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // NOSIGNAL stops curl from using signals for its time-outs, which matters when several threads
    // are running.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Environment proxies (http_proxy and the like) are never used.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed by open rather than by curl, so each new host goes through
    // resolve_ipv4 and gets its own resolve list.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // The connect time-out is read at each hop, so a change made between hops applies to the next
    // one.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.load()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, extra_headers_);
    if (!agent_.empty()) {
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent_.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Request::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Request::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        return ERROR_INTERNET_CONNECTION_ABORTED;
    }
    in_multi_ = true;
    last_activity_ = Clock::now();
    return 0;
}

// Records the outcome when the transfer ends; failure is 0 for a clean end of the body. Once done_
// is set, pump no longer calls curl_multi_perform.
void Request::finish(DWORD failure) {
    done_ = true;
    failure_ = failure;
    if (in_multi_) {
        curl_multi_remove_handle(multi_, easy_);
        in_multi_ = false;
    }
}

// Each pass honours a cancel, resumes a paused transfer and lets curl work. It then returns when
// ready() holds or the transfer has ended, and otherwise waits up to kPollSliceMs for activity.
template <class Ready>
DWORD Request::pump(Ready ready) {
    for (;;) {
        if (cancelled_) {
            finish(ERROR_INTERNET_OPERATION_CANCELLED);
            return failure_;
        }
        // Half the bound read: let curl deliver again.
        if (paused_ && held() <= kMaxHeld / 2) {
            paused_ = false;
            last_activity_ = Clock::now();
            curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        // With half the bound held the caller has enough: curl waits.
        if (!done_ && (held() <= kMaxHeld / 2 || !ready())) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            // Every queued message is drained, and a CURLMSG_DONE ends the transfer with its
            // mapped result.
            while (CURLMsg *message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    finish(error_from_curl(message->data.result, error_text_));
                }
            }
        }
        // ready() is checked before done_, so a head or data that arrived before the end is still
        // served.
        if (ready()) {
            return 0;
        }
        if (done_) {
            return failure_;
        }
        // Silence longer than the receive time-out ends the transfer.
        auto silent = Clock::now() - last_activity_;
        auto limit = std::chrono::milliseconds(timeouts.receive.load());
        if (silent >= limit) {
            // The loop runs once more, so ready() can still succeed on held data before failure_
            // is returned.
            finish(ERROR_INTERNET_TIMEOUT);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - silent).count();
        // The wait is the time left before the receive time-out, kept between 1 and 100 ms. With a
        // 60,000 ms limit, 59,950 ms of silence waits 50 ms, and 1,000 ms of silence waits 100 ms.
        int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, kPollSliceMs));
        // curl_multi_poll returns early on socket activity or on a curl_multi_wakeup from close.
        curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
}

// Returns 0 once a final head is in, whatever its status. Only a 301, 302, 303 or 307 that carries
// a Location is followed.
DWORD Request::open(std::string url) {
    if (!valid()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if ((flags_ & INTERNET_FLAG_RELOAD) != 0) {
        extra_headers_ = curl_slist_append(extra_headers_, "Cache-Control: no-cache");
        extra_headers_ = curl_slist_append(extra_headers_, "Pragma: no-cache");
    }
    for (int redirects = 0;; ++redirects) {
        if (DWORD rc = start(url); rc != 0) {
            return rc;
        }
        if (DWORD rc = pump([this] { return head_complete_; }); rc != 0) {
            return rc;
        }
        int code = status();
        auto location = header("Location");
        if ((code != 301 && code != 302 && code != 303 && code != 307) || !location) {
            return 0;
        }
        // redirects counts the hops already followed, with the first request as hop 0. Ten
        // redirects are therefore followed, and a redirect on the eleventh response fails.
        if (redirects == kMaxRedirects) {
            return ERROR_HTTP_REDIRECT_FAILED;
        }
        // An empty result, or one that parse_url rejects, ends the chain with
        // ERROR_HTTP_REDIRECT_FAILED.
        url = resolve_location(url, *location);
        ParsedUrl parts;
        if (url.empty() || parse_url(url, &parts) != 0) {
            return ERROR_HTTP_REDIRECT_FAILED;
        }
    }
}

// Returns 0 with *got set to 0 at the end of the body, so a caller reads until it gets a zero-byte
// read.
DWORD Request::read(char *out, size_t size, size_t *got) {
    *got = 0;
    if (size == 0) {
        return 0;
    }
    DWORD rc = pump([this] { return held() > 0; });
    // With nothing held, rc is 0 at a clean end of the body, or else the failure.
    if (held() == 0) {
        return rc;
    }
    // What arrived before a failure is still delivered; the failure follows.
    size_t n = std::min(size, held());
    std::memcpy(out, held_.data() + held_offset_, n);
    held_offset_ += n;
    // Once everything is read, the buffer is emptied so the offset starts again at 0.
    if (held_offset_ == held_.size()) {
        held_.clear();
        held_offset_ = 0;
    }
    *got = n;
    return 0;
}

template <class T>
std::shared_ptr<T> lookup(HINTERNET h) {
    return compat::lookup_handle_as<T>(as_handle(h));
}

}  // namespace

// Accepts only direct or preconfigured access with no proxy, no bypass list and no flags. The
// agent is stored as UTF-8, and an empty agent sends no User-Agent header.
HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy,
                        LPCWSTR lpszProxyBypass, DWORD dwFlags) {
    if ((dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG &&
         dwAccessType != INTERNET_OPEN_TYPE_DIRECT) ||
        lpszProxy != nullptr || lpszProxyBypass != nullptr || dwFlags != 0) {
        return fail_handle(ERROR_INVALID_PARAMETER);
    }
    init_curl();
    auto session =
        std::make_shared<Session>(lpszAgent != nullptr ? compat::to_utf8(lpszAgent) : "");
    return reinterpret_cast<HINTERNET>(compat::insert_handle(std::move(session)));
}

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                        LPCSTR lpszProxyBypass, DWORD dwFlags) {
    if (lpszProxy != nullptr || lpszProxyBypass != nullptr) {
        return fail_handle(ERROR_INVALID_PARAMETER);
    }
    // agent stays alive for the InternetOpenW call, so the pointer passed stays valid; a null
    // agent stays null.
    std::u16string agent = lpszAgent != nullptr ? compat::ansi_to_utf16(lpszAgent) : u"";
    return InternetOpenW(lpszAgent != nullptr ? agent.c_str() : nullptr, dwAccessType, nullptr,
                         nullptr, dwFlags);
}

// Takes a DWORD of milliseconds for either a session or a request. A request copies its session's
// values when it is opened, so later session changes do not reach it.
BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                        DWORD dwBufferLength) {
    auto object = lookup<InternetObject>(hInternet);
    if (!object) {
        return FALSE;
    }
    if (lpBuffer == nullptr || dwBufferLength != sizeof(DWORD)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // memcpy avoids assuming that lpBuffer is aligned for a DWORD.
    DWORD ms;
    std::memcpy(&ms, lpBuffer, sizeof ms);
    switch (dwOption) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            object->timeouts.connect = ms;
            return TRUE;
        case INTERNET_OPTION_SEND_TIMEOUT:
            // Requests carry no body here, so sending never waits on the peer.
            object->timeouts.send = ms;
            return TRUE;
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            object->timeouts.receive = ms;
            return TRUE;
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
}

// The table entry is removed before close, so no new lookup finds the object while it shuts down.
// The shared_ptr held here keeps the object alive until close returns.
BOOL InternetCloseHandle(HINTERNET hInternet) {
    auto object = lookup<InternetObject>(hInternet);
    if (!object) {
        return FALSE;
    }
    compat::remove_handle(as_handle(hInternet));
    object->close();
    return TRUE;
}

HINTERNET InternetOpenUrlW(HINTERNET hInternet, LPCWSTR lpszUrl, LPCWSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext) {
    (void)dwContext;
    auto session = lookup<Session>(hInternet);
    if (!session) {
        return nullptr;
    }
    if (lpszUrl == nullptr || (lpszHeaders != nullptr && dwHeadersLength != 0) ||
        (dwFlags & ~kKnownOpenUrlFlags) != 0) {
        return fail_handle(ERROR_INVALID_PARAMETER);
    }
    auto request = std::make_shared<Request>(session->agent, dwFlags);
    request->timeouts.copy_from(session->timeouts);
    // Registering before open lets a session close during the blocking open cancel this request.
    if (!session->add(request)) {
        return fail_handle(ERROR_INTERNET_OPERATION_CANCELLED);
    }
    if (DWORD rc = request->open(compat::to_utf8(lpszUrl)); rc != 0) {
        return fail_handle(rc);
    }
    HANDLE handle = compat::insert_handle(request);
    request->handle = handle;
    // A close of the session while the head was awaited wins.
    if (request->cancelled()) {
        compat::remove_handle(handle);
        return fail_handle(ERROR_INTERNET_OPERATION_CANCELLED);
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HINTERNET>(handle);
}

HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext) {
    // Headers are refused here, before conversion; the flags are checked by InternetOpenUrlW.
    if (lpszUrl == nullptr || (lpszHeaders != nullptr && dwHeadersLength != 0)) {
        return fail_handle(ERROR_INVALID_PARAMETER);
    }
    return InternetOpenUrlW(hInternet, compat::ansi_to_utf16(lpszUrl).c_str(), nullptr, 0, dwFlags,
                            dwContext);
}

// Answers status code, Content-Length and raw CRLF headers, either as text or, with
// HTTP_QUERY_FLAG_NUMBER, as a DWORD. Header indexes are refused.
BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                    LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
    auto request = lookup<Request>(hRequest);
    if (!request) {
        return FALSE;
    }
    bool number = (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    DWORD level = dwInfoLevel & ~HTTP_QUERY_FLAG_NUMBER;
    if (lpdwBufferLength == nullptr || lpdwIndex != nullptr ||
        (level != HTTP_QUERY_STATUS_CODE && level != HTTP_QUERY_CONTENT_LENGTH &&
         level != HTTP_QUERY_RAW_HEADERS_CRLF) ||
        (number && level == HTTP_QUERY_RAW_HEADERS_CRLF)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const auto &head = request->head();
    std::string text;
    // Joins the head lines with CRLF and closes them with one extra CRLF.
    if (level == HTTP_QUERY_RAW_HEADERS_CRLF) {
        for (const auto &line : head) {
            text += line + "\r\n";
        }
        text += "\r\n";
    } else if (level == HTTP_QUERY_STATUS_CODE) {
        size_t space = head.empty() ? std::string::npos : head.front().find(' ');
        if (space == std::string::npos) {
            return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        }
        // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives
        // "404".
        text = head.front().substr(space + 1, 3);
    } else {
        auto length = request->header("Content-Length");
        if (!length) {
            return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        }
        text = *length;
    }
    if (number) {
        // Only plain decimal text converts; "12a" or an empty value is reported as a header not
        // found.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        }
        // A null or too-small buffer reports the 4 bytes that are needed.
        if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        DWORD value = static_cast<DWORD>(std::strtoull(text.c_str(), nullptr, 10));
        std::memcpy(lpBuffer, &value, sizeof value);
        *lpdwBufferLength = sizeof value;
        return TRUE;
    }
    std::u16string wide = compat::to_utf16(text);
    // Counts the bytes for the UTF-16 text plus its terminator: "200" needs 8, and on success the
    // length reported is 6, without the terminator.
    DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
    if (lpBuffer == nullptr || *lpdwBufferLength < needed) {
        *lpdwBufferLength = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, wide.c_str(), needed);
    *lpdwBufferLength = needed - sizeof(char16_t);
    return TRUE;
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead) {
    auto request = lookup<Request>(hFile);
    if (!request) {
        return FALSE;
    }
    // A null buffer is allowed only for a zero-byte read, which returns at once with 0 bytes.
    if (lpdwNumberOfBytesRead == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToRead > 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    size_t got = 0;
    DWORD rc = request->read(static_cast<char *>(lpBuffer), dwNumberOfBytesToRead, &got);
    *lpdwNumberOfBytesRead = static_cast<DWORD>(got);
    // On failure, read has left the count at 0.
    return rc == 0 ? TRUE : fail(rc);
}

BOOL InternetGetConnectedState(LPDWORD lpdwFlags, DWORD dwReserved) {
    (void)dwReserved;
    // The machine ini's network/connected integer decides the answer, with 1 when the key is
    // absent; the network itself is never probed.
    bool connected = compat::machine_ini()->integer("network", "connected", 1) != 0;
    if (lpdwFlags != nullptr) {
        *lpdwFlags = connected ? INTERNET_CONNECTION_LAN : 0;
    }
    return connected ? TRUE : FALSE;
}
