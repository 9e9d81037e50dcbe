/*
 * Sends HTTP requests through libcurl for one connection and turns each into an HttpOutcome.
 * HttpAgent::send checks header values, takes the agent's lock, then calls Impl::transfer once per
 * hop. It follows up to kMaxRedirects redirects itself, so each target can be checked against the
 * agent's origin. transfer builds a fresh easy handle per hop, attaches it to the agent's multi
 * and share handles, and runs it while the Interrupt can cut it; the header and body callbacks
 * fill a Hop. Trust roots come from a replaceable process-wide source, read once when an agent is
 * built.
 */
#include "dxtrade/http_agent.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stop_token>
#include <thread>

#include <curl/curl.h>

namespace halvoran::dxtrade {

namespace {

// Lower-cases ASCII through unsigned char, since passing a negative char to std::tolower is
// undefined.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips only space, tab, CR and LF from both ends; header lines arrive from libcurl with their
// CRLF.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// curl_global_init runs once per process, whichever of the agent, url_origin or the trust store
// comes first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a CURLU parse handle; h is null when allocation failed, so every caller tests it before
// use.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    // A part the URL lacks makes curl_url_get fail, giving nullopt; a found part is copied into a
    // std::string and libcurl's copy freed.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string text(out);
        curl_free(out);
        return text;
    }
};

// One request and one answer, no redirect followed.
struct Hop {
    CURLcode code = CURLE_OK;
    long status = 0;
    // Set by the blank line that ends a head; send counts a hop as answered only when this and a
    // nonzero status both hold.
    bool head_done = false;
    std::string url;
    // The target libcurl resolved from a redirect answer, read after the transfer ends.
    std::optional<std::string> location;
    HttpHeaders headers;
    std::string body;
    // Set by on_body when the cap is hit, so the resulting write error can be reported as an
    // oversized body.
    bool too_large = false;
    // libcurl's error-text buffer, zero-filled so an empty first byte means libcurl wrote nothing.
    std::array<char, CURL_ERROR_SIZE> error{};
};

// Called by libcurl once per head line, including the status line and the closing blank line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer head (after an interim 100 answer): start over.
        hop.headers.clear();
        hop.head_done = false;
        return n;
    }
    const std::string_view content = trim(line);
    // A line that is empty after trimming ends the head.
    if (content.empty()) {
        hop.head_done = true;
        return n;
    }
    const auto colon = content.find(':');
    // A line with no colon, such as a folded continuation, is skipped rather than stored.
    if (colon == std::string_view::npos) return n;
    hop.headers.push_back({std::string(trim(content.substr(0, colon))),
                           std::string(trim(content.substr(colon + 1)))});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    // For example, with 10 MiB minus 100 bytes already held, a 200-byte chunk trips the cap and
    // none of it is kept.
    if (hop.body.size() + n > kMaxBodyBytes) {
        hop.too_large = true;
        return 0;  // ends the transfer with a write error
    }
    hop.body.append(data, n);
    return n;
}

// Owns the request's curl_slist; add keeps the old list when an append fails, so that list is
// still freed.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// Prefers the specific text libcurl wrote to the error buffer over the generic text for the code,
// prefixed with the hop's URL.
std::string client_text(const Hop& hop) {
    const std::string detail = hop.error[0] != '\0' ? std::string(hop.error.data())
                                                   : std::string(curl_easy_strerror(hop.code));
    return hop.url + ": " + detail;
}

}  // namespace

// --- HttpOutcome -------------------------------------------------------------

HttpOutcome HttpOutcome::no_answer(std::string client_text) {
    HttpOutcome out;
    out.client_text_ = std::move(client_text);
    return out;
}

HttpOutcome HttpOutcome::answered(HttpResponse response) {
    HttpOutcome out;
    out.response_ = std::move(response);
    return out;
}

// Only an answer whose body was read whole passes its body on; a transport failure passes its
// client text instead.
CoreError HttpOutcome::error() const {
    HttpFailure failure;
    if (response_) {
        failure.status = response_->status;
        failure.url = response_->url;
        if (!response_->body_error) failure.body = response_->body;
    } else {
        failure.client_text = client_text_;
    }
    return CoreError::from_http_error(std::move(failure));
}

std::string HttpOutcome::description() const {
    if (!response_) return client_text_;
    std::string text = response_->url + ": status code " + std::to_string(response_->status);
    if (response_->redirected_from) text += " (redirected from " + *response_->redirected_from + ")";
    return text;
}

// A transport failure and an unreadable body both become Io errors carrying their text.
Result<std::string> HttpOutcome::body_text() const {
    if (!response_) return CoreError::from_io_message(client_text_);
    if (response_->body_error) return CoreError::from_io_message(*response_->body_error);
    return response_->body;
}

// --- checks ------------------------------------------------------------------

Result<void> check_header_values(const HttpHeaders& headers) {
    // Rejects bytes below 0x20 and DEL (0x7f); bytes above 0x7f pass, so UTF-8 values are
    // accepted.
    for (const auto& h : headers) {
        const bool bad = std::any_of(h.value.begin(), h.value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        });
        if (bad) {
            return CoreError::http("Failed to build request: header " + h.name +
                                   " holds a control character");
        }
    }
    return {};
}

// For example, an https URL with an upper-case host and no port gives the lower-cased scheme and
// host plus ":443", since CURLU_DEFAULT_PORT fills in the scheme's port.
std::optional<std::string> url_origin(std::string_view url) {
    global_init();
    UrlHandle u;
    if (u.h == nullptr) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = u.part(CURLUPART_SCHEME);
    const auto host = u.part(CURLUPART_HOST);
    const auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    const std::string s = lower(*scheme);
    // Other schemes libcurl can parse give none.
    if (s != "http" && s != "https") return std::nullopt;
    return s + "://" + lower(*host) + ":" + *port;
}

// A URL that does not parse and one whose scheme is not http or https get the same config error.
Result<void> check_base_url(std::string_view url) {
    global_init();
    UrlHandle u;
    const std::string text(url);
    if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
        !url_origin(url)) {
        return CoreError::config("base_url is not an http or https URL");
    }
    // Each part is checked by asking libcurl for it; getting a value back means the URL carries
    // that part.
    if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD)) {
        return CoreError::config("base_url must not carry a user name or password");
    }
    if (u.part(CURLUPART_QUERY)) return CoreError::config("base_url must not carry a query");
    if (u.part(CURLUPART_FRAGMENT)) return CoreError::config("base_url must not carry a fragment");
    return {};
}

// --- HttpAgent ---------------------------------------------------------------

const TrustStore& curl_trust_store() {
    // Built on the first call and kept for the process; it reads the bundle paths libcurl was
    // built with, whose fields exist only from CURLVERSION_SEVENTH on.
    static const TrustStore store = [] {
        global_init();
        TrustStore out;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info != nullptr && info->age >= CURLVERSION_SEVENTH) {
            if (info->cainfo != nullptr) out.ca_file = info->cainfo;
            if (info->capath != nullptr) out.ca_path = info->capath;
        }
        return out;
    }();
    return store;
}

namespace {
// A null source means curl_trust_store supplies the roots.
std::atomic<TrustStoreSource> g_trust_source{nullptr};
}  // namespace

TrustStoreSource set_trust_store_source(TrustStoreSource source) noexcept {
    // exchange hands back exactly the source it replaced, even when several threads replace it at
    // once.
    return g_trust_source.exchange(source, std::memory_order_acq_rel);
}

TrustStore connection_trust_store() {
    const TrustStoreSource source = g_trust_source.load(std::memory_order_acquire);
    // The source is called on each use; an agent copies the result when built, so a later change
    // reaches only agents built after it.
    return source != nullptr ? source() : curl_trust_store();
}

// Each request gets an easy handle of its own: libcurl 7.88 carries state of
// one answer's head into the next on a reused handle (a folded first header
// line then reads freed memory). The share keeps the connections alive
// between handles, and the multi handle lets another thread wake a transfer
// that has to stop. Transfers run one at a time under `mutex`, so the share
// needs no lock callbacks.
struct HttpAgent::Impl {
    HttpAgentOptions options;
    TrustStore roots;
    std::optional<std::string> origin;
    mutable std::mutex mutex;
    CURLSH* share = nullptr;
    CURLM* multi = nullptr;

    Hop transfer(HttpMethod method, const std::string& url, const HttpHeaders& headers,
                 const std::optional<std::string>& body, const Interrupt& interrupt,
                 SteadyClock::time_point until) const;
};

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    // origin is read before options is moved, since the move leaves options.origin unspecified. An
    // origin that does not parse stays empty, and send then refuses every redirect.
    impl_->origin = url_origin(options.origin);
    impl_->options = std::move(options);
    impl_->roots = connection_trust_store();
    impl_->share = curl_share_init();
    // If the share cannot be created, the agent still builds, but each transfer reports out of
    // memory.
    if (impl_->share != nullptr) {
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    impl_->multi = curl_multi_init();
}

HttpAgent::~HttpAgent() {
    // Both handles may be null after a failed init, hence the checks.
    if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
    if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

namespace {

struct EasyHandle {
    // h is null when libcurl cannot allocate; transfer checks for that before any use.
    CURL* h = curl_easy_init();
    ~EasyHandle() {
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

// Asks libcurl to end the transfer once the stop is asked for.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const Interrupt*>(user)->stopped() ? 1 : 0;
}

// For example, 2500 ms left gives 2500; a deadline already past gives 1, so the transfer times out
// at once; anything over a day is capped at 24 hours.
long millis_until(SteadyClock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    // 0 would mean no limit at all to libcurl.
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(left, 1, 24L * 3600 * 1000));
}

}  // namespace

Hop HttpAgent::Impl::transfer(HttpMethod method, const std::string& url, const HttpHeaders& headers,
                              const std::optional<std::string>& body, const Interrupt& interrupt,
                              SteadyClock::time_point until) const {
    Hop hop;
    hop.url = url;
    HeaderList list;
    // One failed append leaves built false, and the hop fails as out of memory before any handle
    // is used.
    bool built = true;
    for (const auto& h : headers) {
        // "Name:" would remove the header; "Name;" sends it with an empty value.
        built = built && list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // libcurl would otherwise wait for a 100 answer before sending a body.
    if (body) built = built && list.add("Expect:");
    EasyHandle easy;
    if (!built || easy.h == nullptr || share == nullptr || multi == nullptr) {
        hop.code = CURLE_OUT_OF_MEMORY;
        return hop;
    }

    CURL* c = easy.h;
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, hop.error.data());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy turns off the proxy variables libcurl reads by default.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Only http and https may be used, so a redirect or URL cannot switch libcurl to another
    // protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed here; send follows them itself so it can check each target's
    // origin.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // No signals for name-lookup timeouts, since libcurl's signal use does not mix with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis_until(until));
    // A rate below 1 byte per second for stall_timeout seconds ends the transfer; with the default
    // 60, a minute with no bytes.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    // "" decodes every coding libcurl knows; our own Accept-Encoding header is still the one sent.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Set even when they are libcurl's own: the WebSocket trusts the same.
    if (!roots.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, roots.ca_file.c_str());
    if (!roots.ca_path.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, roots.ca_path.c_str());
    // Set after the roots, so the option's file replaces the CAINFO taken from them.
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);
    // Progress must be on, or libcurl never calls on_progress.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &interrupt);

    // An absent body posts an empty payload for POST.
    const std::string& payload = body ? *body : std::string();
    switch (method) {
        case HttpMethod::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
        case HttpMethod::Post: curl_easy_setopt(c, CURLOPT_POST, 1L); break;
        case HttpMethod::Put: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT"); break;
        case HttpMethod::Delete: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    // Any method with a body gets POSTFIELDS; PUT and DELETE keep their custom verb set above.
    if (method == HttpMethod::Post || body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }

    if (curl_multi_add_handle(multi, c) != CURLM_OK) {
        hop.code = CURLE_OUT_OF_MEMORY;
        return hop;
    }
    bool finished = false;
    {
        // The stop wakes the wait below at once instead of at its next time-out.
        std::stop_callback wake(interrupt.stop, [m = multi] { curl_multi_wakeup(m); });
        int running = 1;
        CURLMcode mc = CURLM_OK;
        // Each round advances the transfer, then waits up to 1000 ms for socket activity or a wake
        // from the stop callback.
        while (mc == CURLM_OK && !interrupt.stopped()) {
            mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK || running == 0) break;
            mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        // Drains every completion message; only the one for this handle sets the result.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                hop.code = msg->data.result;
                finished = true;
            }
        }
        // No completion: a stop gives the callback-abort code, anything else, such as a multi
        // error, a failed-init code.
        if (!finished) hop.code = interrupt.stopped() ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT;
    }
    // Read even after a failure: a nonzero status shows that a status line did arrive.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        hop.url = effective;
    }
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        hop.location = std::string(location);
    }
    // Detached before EasyHandle's destructor cleans the handle up, as libcurl expects.
    curl_multi_remove_handle(multi, c);
    return hop;
}

HttpOutcome HttpAgent::send(const HttpRequest& request, const Interrupt& interrupt) const {
    // Checked before the lock, so a bad header does not wait behind other threads' transfers.
    if (auto checked = check_header_values(request.headers); !checked) {
        return HttpOutcome::no_answer(checked.error().get_if<CoreError::Http>()->text);
    }

    std::lock_guard lock(impl_->mutex);
    // One time point for the whole chain, so redirects share one budget instead of each getting a
    // fresh one.
    const SteadyClock::time_point until = interrupt.after(impl_->options.transfer_timeout);
    HttpMethod method = request.method;
    std::string url = request.url;
    std::optional<std::string> body = request.body;
    HttpHeaders redirect_headers;

    for (int redirects = 0;; ++redirects) {
        Hop hop = impl_->transfer(method, url, request.headers, body, interrupt, until);
        // A stop takes precedence over whatever the hop produced.
        if (interrupt.stopped()) return HttpOutcome::no_answer(hop.url + ": the connect was abandoned");
        // libcurl counts its limit in whole milliseconds from its own start
        // and may end a hair early: when the caller's deadline was that
        // limit, let it pass, so the caller sees its deadline as the cause.
        if (hop.code == CURLE_OPERATION_TIMEDOUT && until == interrupt.deadline) std::this_thread::sleep_until(until);
        // Without a complete head there is no answer to return, only a transport failure.
        const bool answered = hop.status > 0 && hop.head_done;
        if (!answered) {
            // libcurl says only "Out of memory" when one line of the head is too long.
            if (hop.code == CURLE_OUT_OF_MEMORY && hop.status > 0) {
                return HttpOutcome::no_answer(hop.url + ": answer header too large (a line longer than " +
                                              std::to_string(kMaxHeaderLineBytes / 1024) + " KiB)");
            }
            // libcurl blames its caller when the head's first header line is
            // folded (it has no header to continue); the fault is the server's.
            if (hop.code == CURLE_BAD_FUNCTION_ARGUMENT && hop.status > 0) {
                return HttpOutcome::no_answer(hop.url + ": malformed answer header (a folded line before the first header)");
            }
            return HttpOutcome::no_answer(client_text(hop));
        }

        // Only 301, 302, 303, 307 and 308 with a target and a clean transfer are followed; any
        // other status, 3xx included, returns as an answer.
        const bool redirect = hop.code == CURLE_OK && hop.location &&
                              (hop.status == 301 || hop.status == 302 || hop.status == 303 ||
                               hop.status == 307 || hop.status == 308);
        if (!redirect) {
            HttpResponse response;
            response.status = static_cast<int>(hop.status);
            response.url = hop.url;
            if (redirects > 0) response.redirected_from = request.url;
            response.headers = std::move(hop.headers);
            response.redirect_headers = std::move(redirect_headers);
            // The status and headers still return; body_error says why the body is missing.
            if (hop.too_large) {
                response.body_error = "answer body larger than 10 MiB";
            } else if (hop.code != CURLE_OK) {
                response.body_error = client_text(hop);
            } else {
                response.body = std::move(hop.body);
            }
            return HttpOutcome::answered(std::move(response));
        }

        // The first request counts as 0, so five redirects are followed and a sixth redirect
        // answer fails.
        if (redirects == kMaxRedirects) return HttpOutcome::no_answer(hop.url + ": too many redirects");
        // The cookie, the CSRF token and the login body go only where the base URL points.
        const auto target = url_origin(*hop.location);
        if (!target || !impl_->origin || *target != *impl_->origin) {
            return HttpOutcome::no_answer(hop.url + ": redirect away from " +
                                          impl_->origin.value_or("the server") + " refused");
        }
        // Headers of every redirect hop accumulate, in order, for the final response.
        for (auto& h : hop.headers) redirect_headers.push_back(std::move(h));
        // A 303 always, and a 301 or 302 after a POST, turn into a GET with no body; 307 and 308
        // keep the method and the body.
        if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && method == HttpMethod::Post)) {
            method = HttpMethod::Get;
            body.reset();
        }
        // The original request headers go out again on every hop, and the hop limit and deadline
        // carry over.
        url = *hop.location;
    }
}

}  // namespace halvoran::dxtrade
