// protocol/: what talvorin and the talvorin-speech worker must agree on, and nothing else: the
// messages, the request and reply variants (messages.hpp), the request and reply records both
// programs read, one header per area (summary.hpp, transcription.hpp, ...), each record with its
// field table (fields.hpp), the drafting instruction (summary_instruction.hpp), the bounds
// (limits.hpp) and the wire enumerations (wire_enums.hpp). Header-only, standard library only:
// both programs and the fuzzers build from it. Each program has one generic reader and one
// generic writer, on its own JSON library, that serve every record with a table: the worker's
// frames/request_records.hpp and frames/reply_records.hpp, the desktop's
// worker_codec/requests.cpp and worker_codec/response_decoder.cpp. None of them changes for a
// new record.
//
// A record's table: `static constexpr auto fields()` returning a tuple of
// `field("wireKey", &Record::member)`, in the order the keys are written, with a `FieldForm`
// where the member's type does not say how it travels (left out when absent, 0 when absent,
// flattened, ...). A record without keys needs no table.
//
// Adding a worker request (7 production files at most; 5 without a payload or checks):
//   1. protocol/messages.hpp: its `RequestType`, wire name and `Request` alternative at the same
//      position.
//   2. protocol/<area>.hpp: its body record in `request::` with its table, any bound beside it
//      (or in limits.hpp).
//   3. Worker (sidecars/speech/src/): its payload rule, when it takes a payload
//      (frames/frame_reader.cpp), and its handler beside the dispatch (engine/dispatcher.cpp, or
//      capture/ or documents/ for the other channels), which reads `request.decode<request::X>()`.
//   4. Desktop (src/ondevice/): its checks, when it has any (worker_codec/request_checks.cpp),
//      then the request itself (engine/<name>_request.{hpp,cpp}).
//   5. Tests: the desktop codec's in tests/ondevice/worker_codec/, and its writer against the
//      worker's reader in protocol_shared_records_test.cpp.
//
// Adding a worker reply (5 production files at most; 4 without a bound):
//   1. protocol/messages.hpp: its `ResponseType`, wire name and `Response` alternative at the
//      same position.
//   2. protocol/<area>.hpp: its record in `response::` with its table, any bound beside it.
//   3. Worker: the handler sends the record, `writer.send(id, response::X{...})`, never a reply
//      name as text.
//   4. Desktop: its bound in `Bounds`, when it has one (worker_codec/response_decoder.cpp); the
//      request that awaits it reads the record (engine/<name>_request.cpp).
//   5. Tests: the decoder's in tests/ondevice/worker_codec/protocol_responses_test.cpp, and the
//      worker's writer against the desktop's reader in protocol_shared_records_test.cpp, which
//      fails until every reply is there.
//
// A new request with its reply so touches 8 production files at most (5 at least): messages.hpp,
// the area's header, frame_reader.cpp, dispatcher.cpp, request_checks.cpp, response_decoder.cpp
// and engine/<name>_request.{hpp,cpp}.
//
// A record that does not fit a table keeps a hand-written reader and writer, never a table as
// well: the replies built from lists of the worker's own records (words, speaker turns,
// measurements: written beside those records and sent by type, `writer.send(ResponseType::X, id,
// body)`), the hello reply's closed profile, the emotion preparation (closed, and stored in
// receipts), the microphone lists (monitors only when there is no microphone) and the emotion
// logits. Their desktop readers are in `kHandReader` (response_decoder.cpp), their worker
// writers in frames/reply_records.cpp or beside the worker's records.
#pragma once

#include "protocol/document_header.hpp"
#include "protocol/fields.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"
