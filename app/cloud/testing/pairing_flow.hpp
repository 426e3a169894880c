// One QR pairing as the page and the phone run it, around a desktop reached through `send` (the
// back end in this process, or the harness over its lines): the page-role driver makes the
// session's keys and signs each request that the desktop's "cloud_pair_request" sends; the
// phone is the service's simulator. For test sources only (gtest checks each step).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_api.hpp"
#include "json_lines_process.hpp"
#include "quill_nest_app/dispatcher.hpp"

namespace cloud::testing {

// A phone command that must succeed with a 200 from the service.
inline nlohmann::json phone_step(JsonLinesProcess& phone, const nlohmann::json& cmd) {
  nlohmann::json answer = phone.call(cmd);
  EXPECT_TRUE(answer["ok"]) << cmd.dump() << " → " << answer.dump();
  EXPECT_EQ(answer.value("status", 200), 200) << cmd.dump() << " → " << answer.dump();
  return answer;
}

// Who the phone is: {"kind": "account"|"anonymous", ...}; answers its ownerId and recoveryKey.
inline nlohmann::json phone_identity(JsonLinesProcess& phone, nlohmann::json identity) {
  identity["cmd"] = "identity";
  nlohmann::json answer = phone.call(identity);
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  return answer;
}

struct PagePairing {
  using Send = std::function<quill_nest_app::Answer(std::string_view, const nlohmann::json&)>;

  Send send;
  JsonLinesProcess page = JsonLinesProcess::simulator("page");
  nlohmann::json session;  // id, token, signingSecret, qr

  // The page's signed request sent by cloud_pair_request; the answer, fed back to the page.
  quill_nest_app::Answer request(const std::string& path, const nlohmann::json& options = nlohmann::json::object()) {
    nlohmann::json cmd = options;
    cmd["cmd"] = "sign";
    cmd["path"] = path;
    const nlohmann::json signed_args = page.call(cmd);
    EXPECT_TRUE(signed_args["ok"]) << signed_args.dump();
    auto answer = send("cloud_pair_request", signed_args["args"]);
    if (!answer.is_error()) page.call({{"cmd", "reply"}, {"body", nlohmann::json::parse(answer.text())}});
    return answer;
  }
  nlohmann::json state(const std::string& path = "/pair/state") {
    auto answer = request(path);
    EXPECT_FALSE(answer.is_error()) << path << ": " << answer.text();
    return answer.is_error() ? nlohmann::json() : nlohmann::json::parse(answer.text());
  }

  // Opens the view (the pause), context, create, the phone's scan and join; the state the
  // desktop then reads, with the decision.
  nlohmann::json begin(JsonLinesProcess& phone) {
    EXPECT_EQ(send("cloud_pair_activity", {{"active", true}}).text(), "null");
    auto context = send("cloud_pair_context", nlohmann::json::object());
    EXPECT_FALSE(context.is_error()) << context.text();
    session = page.call({{"cmd", "begin"}, {"context", nlohmann::json::parse(context.text())}});
    EXPECT_TRUE(session["ok"]) << session.dump();
    auto created = request("/pair/create");
    EXPECT_FALSE(created.is_error()) << created.text();
    // The QR code carries the session's end time, known once it exists.
    const nlohmann::json qr = page.call({{"cmd", "reply"}, {"body", nlohmann::json::parse(created.text())}});
    phone_step(phone, {{"cmd", "scan"}, {"qr", qr["qr"]}});
    phone_step(phone, {{"cmd", "join"}});
    return state();
  }

  // Hello and both confirmations.
  void confirm(JsonLinesProcess& phone) {
    phone_step(phone, {{"cmd", "state"}});  // the decision as it now stands
    phone_step(phone, {{"cmd", "hello"}});
    state();
    EXPECT_TRUE(page.call({{"cmd", "hello"}})["valid"]);
    state("/pair/confirm");
    phone_step(phone, {{"cmd", "confirm"}});
  }

  // The phone hands its key to the desktop, which finishes; answers install's arguments.
  nlohmann::json receive_from_phone(JsonLinesProcess& phone) {
    confirm(phone);
    phone_step(phone, {{"cmd", "state"}});
    phone_step(phone, {{"cmd", "key"}});
    state();
    const nlohmann::json received = page.call({{"cmd", "receive"}});
    EXPECT_TRUE(received["ok"]) << received.dump();
    const nlohmann::json finished = state("/pair/finish");
    EXPECT_EQ(finished["state"], "consumed");
    return {{"id", session["id"]},
            {"key", received["key"]},
            {"token", session["token"]},
            {"signingSecret", session["signingSecret"]}};
  }

  // The desktop hands its key to the phone, which finishes; answers the key the phone opened.
  std::string give_to_phone(JsonLinesProcess& phone) {
    confirm(phone);
    auto key = send("cloud_pair_key", nlohmann::json::object());
    EXPECT_FALSE(key.is_error()) << key.text();
    if (key.is_error()) return {};
    auto sent = request("/pair/key", {{"envelopeKey", nlohmann::json::parse(key.text())}});
    EXPECT_FALSE(sent.is_error()) << sent.text();
    phone_step(phone, {{"cmd", "state"}});
    const nlohmann::json received = phone.call({{"cmd", "receive"}});
    EXPECT_TRUE(received["ok"]) << received.dump();
    EXPECT_EQ(received["key"], nlohmann::json::parse(key.text()));
    phone_step(phone, {{"cmd", "finish"}});
    EXPECT_EQ(state()["state"], "consumed");
    return received.value("key", "");
  }
};

// After a pairing: the timing log beside the session file is its owner's alone, and every line
// parses with a whole elapsedMs and one of the known stages.
inline void expect_sound_timing_log(const std::filesystem::path& data_dir) {
  const auto timing = data_dir / "pairing-timing.jsonl";
  struct stat info {};
  ASSERT_EQ(::stat(timing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::set<std::string> stages = {"credential", "/pair/create", "/pair/select", "/pair/confirm",    "/pair/state",
                                        "/pair/key",  "/pair/finish", "/pair/cancel", "install.wait_lock"};
  std::ifstream in(timing, std::ios::binary);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    EXPECT_TRUE(stages.contains(parsed.value("stage", ""))) << line;
    EXPECT_TRUE(parsed["elapsedMs"].is_number_integer()) << line;
  }
  EXPECT_GT(count, 5u);
}

// The service refuses a signed request it cannot trust with this code, which the desktop does not map.
inline constexpr const char* kUnmappedRefusal = "扫码请求未完成，请重试或刷新二维码";
inline constexpr const char* kStaleRequest = "此电脑的时间不准确，请校准系统时间后重试";

// Signed "/pair/state" requests changed after signing, 10 minutes old or sent twice are refused;
// an honest one carries no request key.
inline void expect_forged_state_requests_refused(PagePairing& d, ControlApi& control) {
  EXPECT_EQ(d.request("/pair/state", {{"tamperRaw", true}}).text(), kUnmappedRefusal);
  EXPECT_EQ(d.request("/pair/state", {{"timeOffsetMs", -600'000}}).text(), kStaleRequest);
  ASSERT_FALSE(d.request("/pair/state").is_error());
  EXPECT_EQ(d.request("/pair/state", {{"reuseNonce", true}}).text(), kUnmappedRefusal);
  // The page signs every request with its request key at hand; only "/pair/create" carries it.
  control.clear_log();
  EXPECT_FALSE(d.request("/pair/state").is_error());
  bool seen = false;
  for (const nlohmann::json& entry : control.log()) {
    if (!entry.value("path", "").ends_with("/clipboard_pairing_v2")) continue;
    seen = true;
    const nlohmann::json& request = entry.at("request");
    EXPECT_TRUE(request.contains("p_key") && request.at("p_key").is_null()) << entry.dump();
  }
  EXPECT_TRUE(seen);
}

// The same for "/pair/key": none of the refused ones leaves an envelope for the phone.
inline void expect_forged_key_hand_overs_refused(PagePairing& d, JsonLinesProcess& phone,
                                                 const nlohmann::json& envelope_key) {
  EXPECT_EQ(d.request("/pair/key", {{"envelopeKey", envelope_key}, {"tamperRaw", true}}).text(), kUnmappedRefusal);
  EXPECT_EQ(d.request("/pair/key", {{"envelopeKey", envelope_key}, {"timeOffsetMs", -600'000}}).text(), kStaleRequest);
  const nlohmann::json state = phone_step(phone, {{"cmd", "state"}});
  EXPECT_FALSE(state["body"].contains("envelope")) << state.dump();
  ASSERT_FALSE(d.request("/pair/key", {{"envelopeKey", envelope_key}}).is_error());
  EXPECT_EQ(d.request("/pair/key", {{"envelopeKey", envelope_key}, {"reuseNonce", true}}).text(), kUnmappedRefusal);
}

// "/pair/state" replies rewritten by the service's fault rules that install must refuse.
struct LyingState {
  const char* name;
  nlohmann::json patch;
  std::string error;
};
inline std::vector<LyingState> lying_states(std::int64_t now_ms) {
  using nlohmann::json;
  return {
      {"another id", json::array({{{"op", "replace"}, {"path", "/id"}, {"value", std::string(43, 'Q')}}}),
       "扫码授权尚未完成"},
      {"another environment", json::array({{{"op", "replace"}, {"path", "/environment"}, {"value", "x:y:v1"}}}),
       "扫码授权尚未完成"},
      {"receipt two days ahead",
       json::array({{{"op", "replace"}, {"path", "/receipt/expiresAt"}, {"value", now_ms + 2 * 86'400'000LL}}}),
       "授权凭证无效"},
  };
}

}  // namespace cloud::testing
