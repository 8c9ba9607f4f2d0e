/*
 * Converts ICE candidates between rtc::IceCandidateInit and the JSON body that carries them.
 * candidate_body() writes an object with four keys; read_candidate() accepts such an object or a
 * four-element array and refuses any other shape. Both forms are first reduced to four pointers
 * into the body, so one set of checks serves them. The candidate text is not parsed here, only
 * required to be a string.
 */
#include "session/candidate.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvexa::session {

// All four keys are present in the result; an unset optional becomes null, which read_candidate()
// reads back as unset.
json::Value candidate_body(const rtc::IceCandidateInit& c) {
  json::Value body = json::Value::object();
  body["candidate"] = c.candidate;
  body["sdpMLineIndex"] = c.sdp_mline_index ? json::Value(*c.sdp_mline_index) : json::Value();
  body["sdpMid"] = c.sdp_mid ? json::Value(*c.sdp_mid) : json::Value();
  body["usernameFragment"] =
      c.username_fragment ? json::Value(*c.username_fragment) : json::Value();
  return body;
}

namespace {

// Absent or null: none; a string: it; anything else: invalid.
bool optional_text(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

Result<rtc::IceCandidateInit> read_candidate(const json::Value& body) {
  const json::Value *candidate = nullptr, *mid = nullptr, *index = nullptr, *ufrag = nullptr;
  if (body.is_object()) {
    auto at = [&](const char* key) -> const json::Value* {
      auto it = body.find(key);
      // A missing key becomes a null pointer, which the checks below treat like JSON null for the
      // optional fields.
      return it == body.end() ? nullptr : &*it;
    };
    candidate = at("candidate");
    mid = at("sdpMid");
    index = at("sdpMLineIndex");
    ufrag = at("usernameFragment");
  } else if (body.is_array() && body.size() == 4) {
    // The four values in their order, each possibly null.
    candidate = &body[0];
    // In the array, sdpMid comes before sdpMLineIndex.
    mid = &body[1];
    index = &body[2];
    ufrag = &body[3];
  } else {
    return fail("bad candidate");
  }
  rtc::IceCandidateInit c;
  if (candidate == nullptr || !candidate->is_string()) return fail("bad candidate");
  c.candidate = candidate->get<std::string>();
  if (!optional_text(mid, c.sdp_mid) || !optional_text(ufrag, c.username_fragment))
    return fail("bad candidate");
  if (index != nullptr && !index->is_null()) {
    if (!index->is_number_integer()) return fail("bad candidate");
    std::int64_t n = index->get<std::int64_t>();
    // The range test must precede the cast: 65536 would otherwise wrap to index 0.
    if (n < 0 || n > 65535) return fail("bad candidate");
    c.sdp_mline_index = static_cast<std::uint16_t>(n);
  }
  return c;
}

}  // namespace korvexa::session
