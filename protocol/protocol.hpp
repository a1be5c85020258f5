// protocol/: what talvorin and the talvorin-speech worker must agree on, and nothing else: the
// message names (messages.hpp), the protocol version and the frame and payload bounds
// (limits.hpp), the enumerations written on the wire (wire_enums.hpp) and the record shapes
// both sides read (document_header.hpp). Header-only, standard library only: it depends on
// neither program, so both build from it and so do the fuzzers. Each program keeps its own
// readers and writers (src/worker_codec/ and sidecars/speech/src/).
//
// Adding a worker request, in order:
//   1. Here: its `RequestType` member and wire name (messages.hpp, same position in both
//      lists), a new reply's `ResponseType` and name, any payload bound (limits.hpp) and any
//      new wire enumeration (wire_enums.hpp).
//   2. Worker: its body record in sidecars/speech/src/request_records.{hpp,cpp}, its payload
//      rule in frame_reader.cpp (`check_payload_rule`), and its handler: dispatcher.cpp for the
//      engine role, capture_worker.cpp or document_worker.cpp for the other two.
//   3. Desktop: its `request::` alternative in src/worker_codec/requests.hpp (the position of
//      its `RequestType`), its header fields in requests.cpp and checks in request_checks.cpp,
//      a new reply in responses.hpp and response_decoder.cpp; then the request itself in
//      src/engine/<name>_request.{hpp,cpp} (capture/ or document/ for the other channels).
//   4. Tests: tests/worker_codec/ (codec and the real worker), sidecars/speech/tests/.
#pragma once

#include "protocol/document_header.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"
