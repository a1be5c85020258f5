// protocol/: what talvorin and the talvorin-speech worker must agree on, and nothing else: the
// messages and the request variant (messages.hpp), the request and reply bodies both programs
// read, one header per area (summary.hpp, transcription.hpp, ...), the drafting instruction
// (summary_instruction.hpp), the bounds (limits.hpp) and the wire enumerations (wire_enums.hpp).
// Header-only, standard library only: both programs and the fuzzers build from it, and each
// keeps its own JSON readers and writers of these records.
//
// Adding a worker request:
//   1. protocol/: its `RequestType`, wire name and `Request` alternative at the same position
//      (messages.hpp), its body record in its area's header, any bound (limits.hpp).
//   2. Worker (sidecars/speech/src/): its reader (frames/request_records.cpp), any payload rule
//      (frames/frame_reader.cpp) and its handler (engine/dispatcher.cpp, or capture/ or
//      documents/ for the other channels).
//   3. Desktop (src/ondevice/): its writer and checks (worker_codec/requests.cpp,
//      request_checks.cpp), then the request itself (engine/<name>_request.{hpp,cpp}).
//   4. Tests: the desktop codec's in tests/ondevice/worker_codec/, with its writer against the
//      worker's reader in protocol_shared_records_test.cpp; the reader's in
//      sidecars/speech/tests/frames/request_records_test.cpp.
#pragma once

#include "protocol/document_header.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"
