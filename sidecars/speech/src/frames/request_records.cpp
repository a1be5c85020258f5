#include "frames/request_records.hpp"

#include <limits>
#include <string>
#include <vector>

namespace speech::frames {
namespace {

using nlohmann::json;

std::optional<std::int64_t> as_integer(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A field's unsigned type: the number fits it, or the field is a defect, never narrowed.
template <class U>
std::optional<U> as_unsigned(const json& v) {
  auto i = as_integer(v);
  if (!i || *i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<U>::max()) return std::nullopt;
  return static_cast<U>(*i);
}

// Collects the first defect; every getter returns a harmless default after one.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object), ok_(object.is_object()) {}

  bool ok() const { return ok_; }

  const json* field(const char* key) {
    if (!ok_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return fail();
    return &*it;
  }
  std::string string(const char* key) {
    const json* v = field(key);
    if (!v || !v->is_string()) return fail(), std::string{};
    return v->get<std::string>();
  }
  template <class U = std::uint64_t>
  U count(const char* key) {
    const json* v = field(key);
    if (!v) return 0;
    auto u = as_unsigned<U>(*v);
    if (!u) return fail(), 0;
    return *u;
  }
  // payloadBytes as the frame header reads it: absent or null is 0.
  std::uint64_t payload_bytes() {
    if (!ok_) return 0;
    auto it = object_.find("payloadBytes");
    if (it == object_.end() || it->is_null()) return 0;
    return count("payloadBytes");
  }
  bool boolean(const char* key) {
    const json* v = field(key);
    if (!v || !v->is_boolean()) return fail(), false;
    return v->get<bool>();
  }
  template <class E>
  E enumeration(const char* key) {
    const json* v = field(key);
    if (!v || !v->is_string()) return fail(), E{};
    auto e = parse_wire<E>(v->get_ref<const std::string&>());
    if (!e) return fail(), E{};
    return *e;
  }
  // Absent or null is nothing; any other non-string fails.
  std::optional<std::string> optional_string(const char* key) {
    if (!ok_) return std::nullopt;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fail(), std::nullopt;
    return it->get<std::string>();
  }
  std::vector<std::uint64_t> counts(const char* key) {
    const json* v = field(key);
    std::vector<std::uint64_t> out;
    if (!v || !v->is_array()) return fail(), out;
    out.reserve(v->size());
    for (const json& item : *v) {
      auto u = as_unsigned<std::uint64_t>(item);
      if (!u) return fail(), std::vector<std::uint64_t>{};
      out.push_back(*u);
    }
    return out;
  }
  ModelPaths paths() {
    ModelPaths p;
    p.ctc_dir = string("ctcDir");
    p.asr_dir = string("asrDir");
    p.live_asr_dir = string("liveAsrDir");
    p.diarizer_dir = string("diarizerDir");
    p.diarizer_component = string("diarizerComponent");
    p.diarizer_preset = string("diarizerPreset");
    p.voice_activity_dir = string("voiceActivityDir");
    p.compute_units = enumeration<ComputeUnits>("computeUnits");
    p.encoder_compute_units = enumeration<ComputeUnits>("encoderComputeUnits");
    p.live_encoder_compute_units = enumeration<ComputeUnits>("liveEncoderComputeUnits");
    p.asr_parallel_chunks = count("asrParallelChunks");
    return p;
  }
  ModelPaths nested_paths(const char* key) {
    const json* v = field(key);
    if (!v || !v->is_object()) return fail(), ModelPaths{};
    FieldReader inner(*v);
    ModelPaths p = inner.paths();
    if (!inner.ok()) fail();
    return p;
  }
  EmotionPaths emotion_paths() {
    EmotionPaths p;
    p.model_dir = string("modelDir");
    p.compute_units = enumeration<ComputeUnits>("computeUnits");
    return p;
  }

  void reject() { fail(); }

 private:
  const json* fail() {
    ok_ = false;
    return nullptr;
  }

  const json& object_;
  bool ok_;
};

template <class Record, class Fill>
std::optional<Record> read_with(const json& object, Fill fill) {
  FieldReader r(object);
  Record record = fill(r);
  if (!r.ok()) return std::nullopt;
  return record;
}

// The audio requests of the engine channel share their shape.
template <class Chunk>
std::optional<Chunk> read_audio(const json& o) {
  return read_with<Chunk>(o, [](FieldReader& r) {
    Chunk c;
    c.samples = r.count("samples");
    c.payload_bytes = r.payload_bytes();
    c.sample_format = r.enumeration<SampleFormat>("sampleFormat");
    return c;
  });
}

// A start without a device (null or absent) is a valid request the capture refuses as stopped, so
// it reads as an empty name here rather than as a defect.
template <class Start>
std::optional<Start> read_device(const json& o) {
  return read_with<Start>(o, [](FieldReader& r) { return Start{r.optional_string("deviceId").value_or("")}; });
}

}  // namespace

std::optional<std::int64_t> read_integer(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return as_integer(*it);
}

std::optional<std::vector<std::int64_t>> read_integers(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(it->size());
  for (const json& item : *it) {
    auto i = as_integer(item);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

template <>
std::optional<request::Load> read_record(const json& o) {
  return read_with<request::Load>(o, [](FieldReader& r) { return request::Load{r.paths()}; });
}
template <>
std::optional<request::BeginLive> read_record(const json& o) {
  return read_with<request::BeginLive>(o, [](FieldReader& r) { return request::BeginLive{r.paths()}; });
}
template <>
std::optional<request::Prepare> read_record(const json& o) {
  return read_with<request::Prepare>(o, [](FieldReader& r) {
    auto scope = r.enumeration<PrepareScope>("scope");
    return request::Prepare{scope, r.nested_paths("models")};
  });
}
template <>
std::optional<request::TranscribeBegin> read_record(const json& o) {
  return read_with<request::TranscribeBegin>(o, [](FieldReader& r) {
    auto max = r.count("maxSamples");
    auto concurrent = r.boolean("concurrent");
    return request::TranscribeBegin{max, concurrent, r.boolean("reuseLiveDiarization")};
  });
}
template <>
std::optional<request::AudioChunk> read_record(const json& o) {
  return read_audio<request::AudioChunk>(o);
}
template <>
std::optional<request::LiveAudio> read_record(const json& o) {
  return read_audio<request::LiveAudio>(o);
}
template <>
std::optional<request::AudioEnd> read_record(const json& o) {
  return read_with<request::AudioEnd>(o, [](FieldReader& r) { return request::AudioEnd{r.count("totalSamples")}; });
}
template <>
std::optional<request::DictationStart> read_record(const json& o) {
  return read_with<request::DictationStart>(o, [](FieldReader& r) {
    auto generation = r.string("generation");
    auto paths = r.nested_paths("paths");
    return request::DictationStart{generation, paths, r.count("maxTextCharacters")};
  });
}
template <>
std::optional<request::DictationAudio> read_record(const json& o) {
  return read_with<request::DictationAudio>(o, [](FieldReader& r) {
    request::DictationAudio a;
    a.generation = r.string("generation");
    a.samples = r.count("samples");
    a.payload_bytes = r.payload_bytes();
    a.sample_format = r.enumeration<SampleFormat>("sampleFormat");
    return a;
  });
}
template <>
std::optional<request::DictationFlush> read_record(const json& o) {
  return read_with<request::DictationFlush>(
      o, [](FieldReader& r) { return request::DictationFlush{r.string("generation")}; });
}
template <>
std::optional<request::DictationStop> read_record(const json& o) {
  return read_with<request::DictationStop>(
      o, [](FieldReader& r) { return request::DictationStop{r.string("generation")}; });
}
template <>
std::optional<request::CancelRequest> read_record(const json& o) {
  return read_with<request::CancelRequest>(o,
                                           [](FieldReader& r) { return request::CancelRequest{r.string("targetId")}; });
}
template <>
std::optional<request::VoiceEmbed> read_record(const json& o) {
  return read_with<request::VoiceEmbed>(o, [](FieldReader& r) {
    request::VoiceEmbed v;
    v.model_dir = r.string("modelDir");
    v.model_fingerprint = r.string("modelFingerprint");
    v.span_samples = r.counts("spanSamples");
    v.payload_bytes = r.payload_bytes();
    return v;
  });
}
template <>
std::optional<request::VoiceDiarize> read_record(const json& o) {
  return read_with<request::VoiceDiarize>(o, [](FieldReader& r) {
    request::VoiceDiarize v;
    v.diarizer_dir = r.string("diarizerDir");
    v.diarizer_component = r.string("diarizerComponent");
    v.diarizer_preset = r.string("diarizerPreset");
    v.voice_activity_dir = r.string("voiceActivityDir");
    v.compute_units = r.enumeration<ComputeUnits>("computeUnits");
    v.samples = r.count("samples");
    v.payload_bytes = r.count("payloadBytes");
    return v;
  });
}
template <>
std::optional<request::KnowledgeEmbed> read_record(const json& o) {
  return read_with<request::KnowledgeEmbed>(o, [](FieldReader& r) {
    request::KnowledgeEmbed k;
    k.model_dir = r.string("modelDir");
    k.kernel_library = r.string("metalLibrary");
    k.model_fingerprint = r.string("modelFingerprint");
    k.payload_bytes = r.payload_bytes();
    k.texts = r.count("texts");
    return k;
  });
}
template <>
std::optional<request::KnowledgeRerank> read_record(const json& o) {
  return read_with<request::KnowledgeRerank>(o, [](FieldReader& r) {
    request::KnowledgeRerank k;
    k.model_dir = r.string("modelDir");
    k.kernel_library = r.string("metalLibrary");
    k.model_fingerprint = r.string("modelFingerprint");
    k.payload_bytes = r.payload_bytes();
    k.pairs = r.count("pairs");
    return k;
  });
}
template <>
std::optional<request::PrepareEmotion> read_record(const json& o) {
  return read_with<request::PrepareEmotion>(o,
                                            [](FieldReader& r) { return request::PrepareEmotion{r.emotion_paths()}; });
}
template <>
std::optional<request::LoadEmotion> read_record(const json& o) {
  return read_with<request::LoadEmotion>(o, [](FieldReader& r) { return request::LoadEmotion{r.emotion_paths()}; });
}
template <>
std::optional<request::ClassifyEmotion> read_record(const json& o) {
  return read_with<request::ClassifyEmotion>(o, [](FieldReader& r) {
    auto windows = r.count("windows");
    return request::ClassifyEmotion{windows, r.payload_bytes()};
  });
}
template <>
std::optional<request::PlayEnrollmentClip> read_record(const json& o) {
  return read_with<request::PlayEnrollmentClip>(o, [](FieldReader& r) {
    auto samples = r.count("samples");
    return request::PlayEnrollmentClip{samples, r.count("payloadBytes")};
  });
}
template <>
std::optional<request::MonitorInput> read_record(const json& o) {
  return read_with<request::MonitorInput>(
      o, [](FieldReader& r) { return request::MonitorInput{r.optional_string("deviceId")}; });
}
template <>
std::optional<request::StartCapture> read_record(const json& o) {
  return read_device<request::StartCapture>(o);
}
template <>
std::optional<request::StartDictationCapture> read_record(const json& o) {
  return read_device<request::StartDictationCapture>(o);
}
template <>
std::optional<request::StartEnrollmentCapture> read_record(const json& o) {
  return read_device<request::StartEnrollmentCapture>(o);
}
template <>
std::optional<request::EncodeBegin> read_record(const json& o) {
  return read_with<request::EncodeBegin>(
      o, [](FieldReader& r) { return request::EncodeBegin{r.count<std::uint32_t>("sampleRate")}; });
}
template <>
std::optional<request::EncodeAudio> read_record(const json& o) {
  return read_with<request::EncodeAudio>(o, [](FieldReader& r) {
    auto samples = r.count("samples");
    auto bytes = r.count("payloadBytes");
    auto format = r.enumeration<SampleFormat>("sampleFormat");
    return request::EncodeAudio{samples, bytes, format, r.boolean("utility")};
  });
}
template <>
std::optional<request::CopyDocument> read_record(const json& o) {
  return read_with<request::CopyDocument>(o, [](FieldReader& r) {
    auto bytes = r.payload_bytes();
    return request::CopyDocument{bytes, r.boolean("formatted")};
  });
}
template <>
std::optional<request::LoadLanguageModel> read_record(const json& o) {
  return read_with<request::LoadLanguageModel>(o, [](FieldReader& r) {
    auto dir = r.string("modelDir");
    return request::LoadLanguageModel{std::move(dir), r.string("metalLibrary")};
  });
}
template <>
std::optional<request::GenerateSummary> read_record(const json& o) {
  return read_with<request::GenerateSummary>(o, [&](FieldReader& r) {
    request::GenerateSummary p;
    p.cache_key = r.optional_string("cacheKey");
    p.output_schema = r.optional_string("outputSchema");
    p.payload_bytes = r.payload_bytes();
    p.max_tokens = r.count("maxTokens");
    const json* temperature = r.field("temperature");
    if (temperature && temperature->is_number())
      p.temperature = temperature->get<float>();
    else
      r.reject();
    // The seed alone takes the whole unsigned range.
    const json* seed = r.field("seed");
    if (seed && seed->is_number_unsigned())
      p.seed = seed->get<std::uint64_t>();
    else if (seed && seed->is_number_integer() && seed->get<std::int64_t>() >= 0)
      p.seed = seed->get<std::uint64_t>();
    else
      r.reject();
    p.precision = r.enumeration<SummaryPrecision>("precision");
    if (auto it = o.find("kvBits"); it != o.end() && !it->is_null()) p.kv_bits = r.count<std::uint8_t>("kvBits");
    return p;
  });
}

// Never fails: a key that is not a text releases every conversation, as an absent one does.
template <>
std::optional<request::ChatRelease> read_record(const json& o) {
  request::ChatRelease r;
  if (o.is_object())
    if (auto it = o.find("cacheKey"); it != o.end() && it->is_string()) r.cache_key = it->get<std::string>();
  return r;
}

template <>
std::optional<request::ChatGenerate> read_record(const json& o) {
  return read_with<request::ChatGenerate>(o, [&](FieldReader& r) {
    request::ChatGenerate p;
    p.cache_key = r.string("cacheKey");
    p.payload_bytes = r.payload_bytes();
    p.max_tokens = r.count("maxTokens");
    p.thinking_budget = r.count("thinkingBudget");
    p.use_cache = r.boolean("useCache");
    p.precision = r.enumeration<SummaryPrecision>("precision");
    if (auto it = o.find("kvBits"); it != o.end() && !it->is_null()) p.kv_bits = r.count<std::uint8_t>("kvBits");
    return p;
  });
}

template <>
std::optional<request::WarmChat> read_record(const json& o) {
  return read_with<request::WarmChat>(o, [&](FieldReader& r) {
    request::WarmChat p;
    p.payload_bytes = r.payload_bytes();
    p.precision = r.enumeration<SummaryPrecision>("precision");
    if (auto it = o.find("kvBits"); it != o.end() && !it->is_null()) p.kv_bits = r.count<std::uint8_t>("kvBits");
    return p;
  });
}

}  // namespace speech::frames
