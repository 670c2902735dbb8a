// One HTTPS request of the upload, through libcurl's multi interface so that a
// stop request can wake the wait and abort the transfer at once.

#include <memory>

#include <curl/curl.h>
#include <poll.h>

#include "telemetry/upload.hpp"

namespace telemetry::upload {
namespace {

struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Only the answer's status counts: the transfer ends as soon as the headers of
// the final answer are in, before any of its body is read. A body trickling
// slowly or a huge one can then neither fail an accepted batch at the time
// limit (it would be sent again) nor be downloaded.
struct Answer {
    CURL* easy;
    bool complete = false;  // the final answer's headers were read; the rest was cut off
};

size_t header(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t n = size * count;
    const bool end_of_headers = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!end_of_headers) return n;
    long status = 0;
    curl_easy_getinfo(answer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim answer (1xx): the final one follows
    answer->complete = true;
    return 0;  // stops the transfer here
}

// Never reached while `header` ends the transfer first; a body is not read.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

// The multi handle holds the easy one only between these two calls.
struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

std::expected<void, std::string> post(const Endpoint& endpoint, std::string_view install_id, std::string_view body,
                                      const base::thread::Stop* stop) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(std::string("cannot set up the HTTP client"));
    CURL* e = easy.get();

    const std::string id_header = "X-Install-Id: " + std::string(install_id);
    curl_slist* list = nullptr;
    // "Expect:" with no value: no 100-continue round trip before the body.
    for (const char* h : {"Content-Type: application/x-ndjson", id_header.c_str(), "Expect:"}) {
        curl_slist* longer = curl_slist_append(list, h);
        if (!longer) {
            curl_slist_free_all(list);
            return std::unexpected(std::string("out of memory"));
        }
        list = longer;
    }
    std::unique_ptr<curl_slist, ListFree> headers(list);

    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_URL, endpoint.url.c_str());
    // HTTPS only and never anywhere else: no redirect is followed.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (endpoint.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, endpoint.ca_file->c_str());
    // The upload runs on a thread of its own: no signals, and its own time limit.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.time_limit.count()));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    Answer answer{e};
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);
    // A proxy's answer to CONNECT is not the server's answer: keep it out of `header`.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, refuse_body);

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return std::unexpected(std::string("cannot start the request"));
    Attached attached{multi.get(), e};
    for (;;) {
        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
            return std::unexpected(std::string(curl_multi_strerror(mc)));
        if (running == 0) break;
        curl_waitfd wake{stop ? stop->fd() : -1, CURL_WAIT_POLLIN, 0};
        if (const CURLMcode mc = curl_multi_poll(multi.get(), stop ? &wake : nullptr, stop ? 1 : 0, 1000, nullptr);
            mc != CURLM_OK)
            return std::unexpected(std::string(curl_multi_strerror(mc)));
        if (stop && stop->requested()) return std::unexpected(std::string(switched_off));
    }

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    // Cutting the transfer off after the headers is how every exchange ends.
    if (result == CURLE_WRITE_ERROR && answer.complete) result = CURLE_OK;
    if (result != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(result)));

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return {};
    if (status >= 400) return std::unexpected("http status: " + std::to_string(status));
    return std::unexpected("server answered " + std::to_string(status));
}

}  // namespace telemetry::upload
