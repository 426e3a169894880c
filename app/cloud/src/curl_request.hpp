// What every cloud request is sent with, by the blocking and the asynchronous client alike:
// HTTPS only, no redirect followed, the peer and its host name always verified (against the CA
// file when one is set), bounded connect and total times, and at most limit + 1 body bytes kept.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "cloud/http.hpp"

namespace cloud::curl_request {

// The request's header lines, with the JSON content type for a body and no "Expect" round trip.
curl_slist* header_list(const HttpRequest& request);
// Header lists hold credentials: their text is zero-filled before libcurl frees it.
void free_headers(curl_slist* list);
// URL, protocol, TLS, time-outs, headers and body; `request` and `headers` must outlive the transfer.
void apply(CURL* handle, const HttpRequest& request, const ClientSettings& settings, curl_slist* headers);
// Appends a received chunk to `reply`, keeping at most limit + 1 bytes; answers the bytes taken,
// so a short count stops the transfer once the body is over the limit.
std::size_t keep_body(HttpReply& reply, std::size_t limit, const char* data, std::size_t bytes);
// The client's sentence for a transfer that ended with `code`, before or after its status line.
std::string failure_text(CURLcode code, bool after_status);

}  // namespace cloud::curl_request
