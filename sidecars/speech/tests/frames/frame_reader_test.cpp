/*
 * Feeds byte buffers through MemoryInput to read_request and checks which frames it accepts, which
 * sentence each refusal carries and where it stops. A frame is a four-byte length, low byte first,
 * then a JSON header, then the payload the header declares. The two tables sit on either side of
 * the same limits, so a changed bound usually needs a row changed in both.
 */
#include "frames/frame_reader.hpp"

#include <gtest/gtest.h>

#include "frames.hpp"

namespace speech::frames {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::concat;
using testing::raw_frame;
using testing::request;

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Reads just the first frame of `input`. The result has three outcomes: a failure, a success
// holding a request, or a success holding nothing when the input ended between frames.
Result<std::optional<Request>> read(const Bytes& input) {
  MemoryInput in(input);
  return read_request(in);
}

// A header of exactly `size` bytes: a hello padded with an ignored key.
std::string padded_hello(std::size_t size) {
  // The fixed text takes 55 bytes, so a size of 65536 gets 65481 letters of padding. `size` must
  // be at least 55, or the unsigned subtraction wraps to a huge count.
  std::string head = R"({"id":"p","protocolVersion":30,"type":"hello","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The sentence is compared as well as the refusal, because many rows break more than one rule and
// the text shows which check answered first.
TEST(FrameReader, RefusesEachMalformedFrameWithItsSentence) {
  struct Case {
    const char* name;
    Bytes input;
    std::string want;  // the failure's description
  };
  // Rows that declare too many bytes send none of them, yet expect the size sentence, so bounds
  // must be checked before the payload is read. Where it ends matters too: eight declared audio
  // bytes with none present give "An audio chunk ended early.", but with three present "The
  // request ended early." The short voice span has matching bytes, 31999 * 4 = 127996, so only its
  // length is at fault; the clip fails on bytes, as 10 * 4 is 40, not 41.
  const Case cases[] = {
      {"length zero", Bytes{0, 0, 0, 0}, "A request header has an invalid length."},
      {"length above 64 KiB", raw_frame(padded_hello(65537)), "A request header has an invalid length."},
      {"input ends inside the length", Bytes{5, 0}, "The request ended early."},
      {"input ends right after the length", Bytes{5, 0, 0, 0}, "A request header has an invalid length."},
      {"input ends inside the header", concat({Bytes{10, 0, 0, 0}, Bytes{'{', '"'}}), "The request ended early."},
      {"not JSON", raw_frame("hello"), "A request is not a known message."},
      {"not an object", raw_frame("[1,2]"), "A request is not a known message."},
      {"missing id", raw_frame(R"({"protocolVersion":30,"type":"hello"})"), "A request is not a known message."},
      {"id not a string", raw_frame(R"({"id":7,"protocolVersion":30,"type":"hello"})"),
       "A request is not a known message."},
      {"capitalised type", raw_frame(R"({"id":"a","protocolVersion":30,"type":"Hello"})"),
       "A request is not a known message."},
      {"unknown type", raw_frame(R"({"id":"a","protocolVersion":30,"type":"transcribe"})"),
       "A request is not a known message."},
      {"fractional payloadBytes", raw_frame(R"({"id":"a","protocolVersion":30,"type":"hello","payloadBytes":1.5})"),
       "A request is not a known message."},
      {"invalid UTF-8", raw_frame("{\"id\":\"\xff\",\"protocolVersion\":30,\"type\":\"hello\"}"),
       "A request is not a known message."},
      {"protocol 29", request("a", "hello", {{"protocolVersion", 29}}), "Unsupported protocol version 29."},
      {"hello with a payload", request("a", "hello", {{"payloadBytes", 4}}),
       "This request does not accept a binary payload."},
      {"negative payload", request("a", "audioChunk", {{"payloadBytes", -1}}),
       "An audio chunk is larger than the protocol allows."},
      {"recovery key of 68", request("a", "printRecoveryKey", {}, zeros(68)),
       "The recovery print request exceeds the protocol bounds."},
      {"recovery key of 70", request("a", "printRecoveryKey", {}, zeros(70)),
       "The recovery print request exceeds the protocol bounds."},
      {"audio above 1 MiB", request("a", "audioChunk", {{"payloadBytes", 1048577}}),
       "An audio chunk is larger than the protocol allows."},
      {"encoder audio above 1 MiB", request("a", "encodeAudio", {{"payloadBytes", 1048577}}),
       "An audio chunk is larger than the protocol allows."},
      {"17 emotion windows", request("a", "classifyEmotion", {{"windows", 17}, {"payloadBytes", 17 * 1024}}),
       "The emotion batch exceeds the protocol bounds."},
      {"emotion windows and bytes disagree", request("a", "classifyEmotion", {{"windows", 3}, {"payloadBytes", 3000}}),
       "The emotion batch exceeds the protocol bounds."},
      {"emotion batch without windows", request("a", "classifyEmotion", {{"payloadBytes", 1024}}),
       "The classifyEmotion request is missing a field."},
      {"chat above 512 KiB", request("a", "chat.generate", {{"payloadBytes", 524289}}),
       "The operation could not be completed (SummaryFailure.invalidRequest)."},
      {"empty summary prompt", request("a", "generateSummary"),
       "The operation could not be completed (SummaryFailure.invalidRequest)."},
      {"33 knowledge texts", request("a", "knowledge.embed", {{"texts", 33}, {"payloadBytes", 10}}),
       "The operation could not be completed (KnowledgeFailure.invalidRequest)."},
      {"21 rerank pairs", request("a", "knowledge.rerank", {{"pairs", 21}, {"payloadBytes", 10}}),
       "The operation could not be completed (KnowledgeRerankFailure.invalidRequest)."},
      {"short voice span", request("a", "voice.embed", {{"spanSamples", {31999}}, {"payloadBytes", 127996}}),
       "The operation could not be completed (VoiceFailure.invalidRequest)."},
      {"nine voice spans",
       request("a", "voice.embed", {{"spanSamples", std::vector<int>(9, 32000)}, {"payloadBytes", 9 * 128000}}),
       "The operation could not be completed (VoiceFailure.invalidRequest)."},
      {"clip bytes disagree", request("a", "voice.diarize", {{"samples", 10}, {"payloadBytes", 41}}),
       "The operation could not be completed (VoiceFailure.invalidRequest)."},
      {"document too large", request("a", "renderDocument", {{"payloadBytes", 147457}}),
       "The document exceeds the protocol bounds."},
      {"vocabulary empty", request("a", "setVocabulary"), "The vocabulary payload exceeds the protocol bounds."},
      {"audio ends before its payload", request("a", "audioChunk", {{"payloadBytes", 8}}),
       "An audio chunk ended early."},
      {"emotion ends before its payload", request("a", "classifyEmotion", {{"windows", 1}, {"payloadBytes", 1024}}),
       "An audio chunk ended early."},
      {"document ends before its payload", request("a", "renderDocument", {{"payloadBytes", 8}}),
       "The document exceeds the protocol bounds."},
      {"payload shorter than declared", concat({request("a", "audioChunk", {{"payloadBytes", 8}}), zeros(3)}),
       "The request ended early."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.input);
    // A frame that is wrongly accepted ends the whole test here, since error() needs a failure to
    // read. A wrong sentence only marks its row, and the loop goes on.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), c.want);
  }
}

TEST(FrameReader, AcceptsFramesAtTheirBounds) {
  struct Case {
    const char* name;
    Bytes input;
    RequestType type;
    std::size_t payload;
  };
  // Sizes must agree with the header: three emotion windows take 3 * 1024 = 3072 bytes, and voice
  // spans take (32000 + 160000) * 4 = 768000. An absent, null or zero payloadBytes all mean no
  // payload. Audio may be empty, unlike a vocabulary.
  const Case cases[] = {
      {"header of exactly 64 KiB", raw_frame(padded_hello(65536)), RequestType::Hello, 0},
      {"no payloadBytes", raw_frame(R"({"id":"a","protocolVersion":30,"type":"hello"})"), RequestType::Hello, 0},
      {"payloadBytes 0", request("a", "hello", {{"payloadBytes", 0}}), RequestType::Hello, 0},
      {"payloadBytes null", request("a", "hello", {{"payloadBytes", nullptr}}), RequestType::Hello, 0},
      {"recovery key of 69", request("a", "printRecoveryKey", {}, zeros(69)), RequestType::PrintRecoveryKey, 69},
      {"audio of 1 MiB", request("a", "audioChunk", {}, zeros(1048576)), RequestType::AudioChunk, 1048576},
      {"empty audio", request("a", "audioChunk", {{"payloadBytes", 0}}), RequestType::AudioChunk, 0},
      {"three emotion windows", request("a", "classifyEmotion", {{"windows", 3}}, zeros(3072)),
       RequestType::ClassifyEmotion, 3072},
      {"voice spans", request("a", "voice.embed", {{"spanSamples", {32000, 160000}}}, zeros(768000)),
       RequestType::VoiceEmbed, 768000},
      {"body fields left for the handler", request("a", "transcribeBegin"), RequestType::TranscribeBegin, 0},
      {"dotted type", request("a", "dictation.flush"), RequestType::DictationFlush, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.input);
    ASSERT_TRUE(result) << result.error().description();
    // The first check rules out a failure, this one an end of input; both must hold before the
    // request is dereferenced below.
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->type(), c.type);
    EXPECT_EQ((*result)->payload.size(), c.payload);
  }
}

TEST(FrameReader, EndsCleanlyBetweenFramesAndReadsFramesBackToBack) {
  const Bytes input = concat({request("1", "hello"), request("2", "audioChunk", {}, Bytes{1, 2, 3, 4})});
  // All three reads share one input, so each starts where the last stopped. Had the second left
  // payload bytes unread, the third would take them for a length instead of finding the end.
  MemoryInput in(input);
  auto first = read_request(in);
  auto second = read_request(in);
  auto end = read_request(in);
  // `end` need only be a success here; that it holds no request is checked last.
  ASSERT_TRUE(first && *first && second && *second && end);
  EXPECT_EQ((*first)->id(), "1");
  EXPECT_EQ((*second)->payload, (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(*end);
}

TEST(FrameReader, ReadExactRefusesANegativeCount) {
  MemoryInput in({});
  // The input is empty as well, so the expected sentence shows that the negative count is refused
  // before a shortage of bytes is reported.
  auto result = read_exact(in, -1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "The request size is invalid.");
}

}  // namespace
}  // namespace speech::frames
