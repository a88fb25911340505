/*
 * Runs curl transfers on borrowed multi handles, so that open connections outlive the easy handle
 * that made them. perform takes a multi from the pool, drives the one easy handle on it to the
 * end, detaches it and gives the multi back. Both startEasy and the pool's constructor start
 * libcurl first.
 */
#include "base/curl.h"

namespace groovance {

namespace {

void curlStart() {
    // A local static is initialised once, even when several threads arrive together; the others
    // wait until libcurl is ready.
    static const bool started = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)started;
}

}  // namespace

std::string curlCause(CURLcode code, const char* errorBuffer) {
    if (errorBuffer && *errorBuffer) {
        std::string cause = errorBuffer;
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
        if (!cause.empty()) return cause;
    }
    return curl_easy_strerror(code);
}

CURL* startEasy() {
    curlStart();
    return curl_easy_init();
}

Connections::Connections(std::size_t keep, long perCache) : keep(keep), perCache(perCache) { curlStart(); }

CURLM* Connections::take() {
    {
        std::lock_guard hold(lock);
        if (!idle.empty()) {
            CURLM* multi = idle.back();
            idle.pop_back();
            return multi;
        }
    }
    CURLM* multi = curl_multi_init();
    if (multi) (void)curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, perCache);
    return multi;
}

void Connections::give(CURLM* multi) {
    {
        std::lock_guard hold(lock);
        if (idle.size() < keep) {
            idle.push_back(multi);
            return;
        }
    }
    // The pool is full, so this closes the handle's connections, outside the lock to keep other
    // threads from waiting.
    curl_multi_cleanup(multi);
}

CURLcode perform(Connections& pool, CURL* easy) {
    CURLM* multi = pool.take();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        pool.give(multi);
        return CURLE_FAILED_INIT;
    }
    // The loop of curl_easy_perform: poll waits no longer than curl's own next time-out.
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc == CURLM_OK && !running) {
            int left = 0;
            // Just one easy handle is attached, so the first message is its own. The result is
            // copied out before the handle is removed, which would invalidate the message.
            CURLMsg* done = curl_multi_info_read(multi, &left);
            result = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_OK;
            break;
        }
        if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
            break;
        }
    }
    (void)curl_multi_remove_handle(multi, easy);
    // The easy handle is detached by now, so the next borrower finds connections and no foreign
    // transfer.
    pool.give(multi);
    return result;
}

}  // namespace groovance
