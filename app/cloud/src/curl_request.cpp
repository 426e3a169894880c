/*
 * Sets up libcurl transfers and interprets their outcome. The caller builds a header list, passes
 * it to apply with the handle, runs the transfer with keep_body receiving the data, then releases
 * the list with free_headers. The functions keep no state of their own; handle, list and reply
 * belong to the caller.
 */
#include "curl_request.hpp"

#include <algorithm>
#include <cstring>

#include "platform_services/secret.hpp"

namespace cloud::curl_request {

curl_slist* header_list(const HttpRequest& request) {
  curl_slist* headers = nullptr;
  for (const HttpHeader& header : request.headers) {
    WipedString line(header.name.begin(), header.name.end());
    line += ": ";
    line += header.value;
    // libcurl copies the text, so `line` may end with each iteration.
    headers = curl_slist_append(headers, line.c_str());
  }
  if (request.body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for a JSON body.
  return curl_slist_append(headers, "Expect:");
}

void free_headers(curl_slist* list) {
  for (curl_slist* node = list; node != nullptr; node = node->next) {
    if (node->data != nullptr) platform_services::wipe_bytes(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(list);
}

void apply(CURL* handle, const HttpRequest& request, const ClientSettings& settings, curl_slist* headers) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which do not suit transfers on several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  const auto total = request.total_timeout.value_or(settings.total_timeout);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and makes no copy. The explicit size below lets the body hold
    // zero bytes; without it libcurl would measure with strlen.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
}

// With limit 10 and 8 bytes held, keep is 11 and room is 3: a chunk of 5 adds 3 bytes, sets
// over_limit and answers 0, which libcurl treats as a write error.
std::size_t keep_body(HttpReply& reply, std::size_t limit, const char* data, std::size_t bytes) {
  const std::size_t keep = limit + 1;
  const std::size_t room = keep - std::min(keep, reply.body.size());
  reply.body.append(data, std::min(room, bytes));
  if (bytes > room) {
    reply.over_limit = true;
    return 0;  // stops the transfer: nothing beyond limit + 1 bytes is held
  }
  return bytes;
}

// Time-out and cancellation have their own sentences whether or not a status arrived;
// `after_status` decides for the other codes.
std::string failure_text(CURLcode code, bool after_status) {
  if (code == CURLE_OPERATION_TIMEDOUT) return std::string(kRequestTimedOut);
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::string(kRequestCancelled);
  return std::string(after_status ? kReplyCutOff : kServiceUnreachable);
}

}  // namespace cloud::curl_request
