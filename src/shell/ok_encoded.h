// The reply that resolves a call with a described value, as the record writer encodes it
// (json::encode_json_text), marked ascii when the writer put down no byte outside ASCII, so that the hosts
// hand it on without reading it again (OkJson::ascii). Kept apart from invoke.h, which every shell file
// includes, so that only the files that encode records take in the encoder. Pure; any thread.
#pragma once

#include <utility>

#include "json/encode.h"
#include "shell/invoke.h"

namespace qm::shell {

template <class T>
OkJson ok_encoded(const T& value) {
  json::MarkedJsonText encoded = json::encode_json_text_marked(value);
  return OkJson{std::move(encoded.text), encoded.ascii};
}

}  // namespace qm::shell
