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
// Adding a worker request:
//   1. protocol/messages.hpp: its `RequestType`, wire name and `Request` alternative at the same
//      position.
//   2. protocol/<area>.hpp: its body record in `request::` with its table, any bound beside it
//      (or in limits.hpp), and the record of a JSON payload with its table.
//   3. Worker (sidecars/speech/src/): its payload rule, when it takes a payload
//      (frames/frame_reader.cpp); its handler in the area's engine/<area>_request.cpp (a new
//      area: a new file, named in sidecars/speech/CMakeLists.txt), declared in
//      engine/dispatcher.hpp and reached from the switch in engine/dispatcher.cpp, and its place
//      in the switches of engine/dispatcher.cpp that sort the types (`is_language_model_type`,
//      ...); capture/ or documents/ for the other channels. The handler reads
//      `request.decode<request::X>()`. What it asks of an engine is a method of that engine's
//      interface, which the real engine and the tests' fakes implement: `LanguageModel`
//      (language/language_model.hpp), the seams of language/knowledge_seams.hpp and
//      language/emotion_seams.hpp, or engine/engine_seams.hpp for the speech engines.
//   4. Desktop (src/ondevice/): its checks, when it has any (worker_codec/request_checks.cpp),
//      then the request itself (engine/requests/<name>_request.{hpp,cpp}, named in
//      engine/CMakeLists.txt).
//   5. A failure with a code of its own: its case in the area's code set in protocol/wire_enums.hpp
//      (the enumeration and its wire-name table), failed with `frames::Failure::of(code)` in the
//      worker (frames/failure.hpp; `route_failure` in engine/dispatcher.cpp sends the request's
//      one failure frame), and its sentence on the desktop (worker_codec/wire_enums.cpp, or the
//      request's own, as `summary_failure_message` in engine/requests/summary_request.cpp).
//   6. Tests: the desktop codec's in tests/ondevice/worker_codec/, and its writer against the
//      worker's reader in protocol_shared_records_test.cpp.
//
// Adding a worker reply:
//   1. protocol/messages.hpp: its `ResponseType`, wire name and `Response` alternative at the
//      same position.
//   2. protocol/<area>.hpp: its record in `response::` with its table, any bound beside it.
//   3. Worker: the handler sends the record, `writer.send(id, response::X{...})`, never a reply
//      name as text. A reply of the capture worker also takes its place in `CaptureEvents` (sent
//      unasked) or `CaptureAnswers` (sent to a request) in messages.hpp: its `event` and `reply`
//      refuse any other record, and the desktop's reader ends the stream on one.
//   4. Desktop: its bound in `Bounds`, when it has one (worker_codec/response_decoder.cpp); the
//      request that awaits it reads the record (engine/requests/<name>_request.cpp).
//   5. Tests: the decoder's in tests/ondevice/worker_codec/protocol_responses_test.cpp, and the
//      worker's writer against the desktop's reader in protocol_shared_records_test.cpp, which
//      fails until every reply is there.
//
// A new request with its reply so touches 7 to 12 production files: always messages.hpp, the
// area's header, engine/<area>_request.cpp, engine/dispatcher.hpp, engine/dispatcher.cpp and
// engine/requests/<name>_request.{hpp,cpp}; then frame_reader.cpp for a payload,
// request_checks.cpp for checks, response_decoder.cpp for a bound, and the two CMakeLists.txt
// for a new file on either side. tests/scripts/checklists_test.py holds these paths to the tree,
// the dispatch's switch to every request type and `is_language_model_type` to every type a
// language-model handler serves.
//
// Every reply has its field table: the desktop's one reader refuses to build without it, and the
// worker turns the records of its own it builds a reply from (words, speaker turns, live
// snapshots) into the protocol's record beside them (`record_of`) and writes that. A closed
// record (`kClosed`) refuses any key beside the header's own and its table's. Three parts stay
// by hand, each said beside it: the microphone lists' one rule between two fields (monitors only
// when there is no microphone, frames/reply_records.cpp), the chat payload's messages and tools,
// which travel in the chat template's own form (`FieldForm::JsonText`), and the knowledge
// vectors' numbers, which the worker writes in their shortest 32-bit form. scripts/check-tree
// names every file of either program that spells a wire key outside protocol/.
#pragma once

#include "protocol/document_header.hpp"
#include "protocol/fields.hpp"
#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"
