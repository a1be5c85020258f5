// The version and the bounds of the worker protocol: frame header sizes and the payload limits
// both programs enforce (the desktop before it writes, the worker when it reads).
// Constants; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvorin::protocol {

// `protocolVersion` of every frame, in both directions; a mismatch fails the frame.
inline constexpr std::uint32_t kProtocolVersion = 30;

// A frame is a 4-byte little-endian header length, the compact JSON header, then the binary
// payload the header announces in `payloadBytes`.
inline constexpr std::size_t kMaxRequestHeaderBytes = 65'536;
inline constexpr std::size_t kMaxResponseHeaderBytes = 16'777'216;
inline constexpr std::size_t kMaxCaptureHeaderBytes = 65'536;

// Request payloads.
inline constexpr std::uint64_t kMaxDocumentBytes = 147'456;        // renderDocument, copyDocument
inline constexpr std::uint64_t kRecoveryKeyPrintBytes = 69;        // printRecoveryKey
inline constexpr std::uint64_t kMaxChatPayloadBytes = 524'288;     // chat.generate, warmChat
inline constexpr std::uint64_t kMaxLargePayloadBytes = 2'097'152;  // summaries, vocabulary, knowledge
inline constexpr std::uint64_t kMaxAudioChunkSamples = 262'144;    // one audio, live, dictation or encode chunk
inline constexpr std::uint64_t kMaxAudioChunkBytes = 4 * kMaxAudioChunkSamples;
inline constexpr std::uint64_t kMaxEnrollmentSamples = 480'000;  // playEnrollmentClip, voice.diarize (float32)
inline constexpr std::uint64_t kMaxEmotionWindows = 16;
inline constexpr std::uint64_t kEmotionWindowBytes = 1'024;
inline constexpr std::uint64_t kMaxKnowledgeTexts = 32;
inline constexpr std::uint64_t kMaxRerankPairs = 20;
inline constexpr std::uint64_t kMaxVoiceSpans = 8;
inline constexpr std::uint64_t kMinVoiceSpanSamples = 32'000;
inline constexpr std::uint64_t kMaxVoiceSpanSamples = 160'000;

// A recognised word's text, and the recognised words a vocabulary replacement covers, in Unicode
// scalar values: the worker closes a word that reaches it, the desktop refuses a longer one.
inline constexpr std::size_t kMaxWordScalars = 256;

// Reply payloads.
inline constexpr std::uint64_t kMaxEmbeddingReplyBytes = 2'097'152;  // knowledgeEmbedded
inline constexpr std::uint64_t kMaxRerankReplyBytes = 16'384;        // knowledgeReranked

}  // namespace talvorin::protocol
