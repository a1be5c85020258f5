// protocol/: what talvorin and the talvorin-speech worker must agree on, and nothing else: the
// messages, the request and reply variants (messages.hpp), the request and reply records both
// programs read, one header per area (summary.hpp, transcription.hpp, ...), the drafting
// instruction (summary_instruction.hpp), the bounds (limits.hpp) and the wire enumerations
// (wire_enums.hpp). Header-only, standard library only: both programs and the fuzzers build from
// it, and each keeps its own JSON readers and writers of these records.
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
//
// Adding a worker reply:
//   1. protocol/: its `ResponseType`, wire name and `Response` alternative at the same position
//      (messages.hpp), its record in `response::` of its area's header, any bound (limits.hpp).
//   2. Worker: its writer, `body_of` in frames/reply_records.{hpp,cpp} (a record without keys
//      needs none), and the handler sends the record: `writer.send(id, response::X{...})`. A
//      reply built from the worker's own records (words, turns, measurements) is sent by its
//      type, `writer.send(ResponseType::X, id, body)`, its body written beside those records.
//      Never a reply name as text.
//   3. Desktop: its reader, at the same position in `kBodyReaders`, and any bound in `Bounds`
//      (worker_codec/response_decoder.cpp); the request that awaits it reads the record.
//   4. Tests: the decoder's in tests/ondevice/worker_codec/protocol_responses_test.cpp, and the
//      worker's writer against the desktop's reader in protocol_shared_records_test.cpp, which
//      fails until every reply is there.
#pragma once

#include "protocol/document_header.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"
