/*
 * Runs one blocking curl_easy transfer into a file, times it from the start of the transfer until
 * the file is closed, and returns a rate only when the byte count matches the expected size.
 */
#include "curl_reference.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>

double curl_fetch_to_file(const std::string &url, const std::string &path, uint64_t size) {
    // Set up once per process; if it failed, every call returns 0 without opening the file.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::FILE *out = initialised ? std::fopen(path.c_str(), "wb") : nullptr;
    if (out == nullptr) {
        return 0;
    }
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl skip any proxy, including one set in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // No write callback is set, so libcurl's default one writes the body into out.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    auto start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(easy);
    std::fclose(out);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_off_t got = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK && static_cast<uint64_t>(got) == size
               ? static_cast<double>(size) / seconds
               : 0;
}
