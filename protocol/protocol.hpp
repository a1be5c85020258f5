// protocol/: what talvorin and the talvorin-speech worker must agree on, and nothing else: the
// message names (messages.hpp), the protocol version and the frame and payload bounds
// (limits.hpp), the enumerations written on the wire (wire_enums.hpp) and the record shapes
// both sides read (document_header.hpp). Header-only, standard library only: it depends on
// neither program, so both build from it and so do the fuzzers. Each program keeps its own
// readers and writers (src/ondevice/worker_codec/ and sidecars/speech/src/frames/).
//
// Adding a worker request, in order:
//   1. Here: its `RequestType` member and wire name (messages.hpp, same position in both
//      lists), a new reply's `ResponseType` and name, any payload bound (limits.hpp) and any
//      new wire enumeration (wire_enums.hpp).
//   2. Worker (sidecars/speech/src/): its body record in frames/request_records.{hpp,cpp}, its
//      payload rule in frames/frame_reader.cpp (`check_payload_rule`), and its handler:
//      engine/dispatcher.cpp for the engine role, capture/capture_worker.cpp or
//      documents/document_worker.cpp for the other two.
//   3. Desktop (src/ondevice/): its `request::` alternative in worker_codec/requests.hpp (the
//      position of its `RequestType`), its header fields in requests.cpp and checks in
//      request_checks.cpp, a new reply in responses.hpp and response_decoder.cpp; then the
//      request itself in engine/<name>_request.{hpp,cpp} (capture/ or document/ for the other
//      channels).
//   4. Tests: tests/ondevice/worker_codec/ (codec and the real worker), sidecars/speech/tests/<folder>/.
#pragma once

#include "protocol/document_header.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"
