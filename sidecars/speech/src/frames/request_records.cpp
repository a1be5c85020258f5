#include "frames/request_records.hpp"

#include <limits>

namespace speech::frames {
namespace {

using nlohmann::json;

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
  std::int64_t integer(const char* key) {
    const json* v = field(key);
    if (!v) return 0;
    auto i = as_integer(*v);
    if (!i) return fail(), 0;
    return *i;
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
  std::vector<std::int64_t> integers(const char* key) {
    const json* v = field(key);
    std::vector<std::int64_t> out;
    if (!v || !v->is_array()) return fail(), out;
    out.reserve(v->size());
    for (const json& item : *v) {
      auto i = as_integer(item);
      if (!i) return fail(), std::vector<std::int64_t>{};
      out.push_back(*i);
    }
    return out;
  }
  WireModelPaths paths(const json& object);
  WireModelPaths nested_paths(const char* key) {
    const json* v = field(key);
    if (!v || !v->is_object()) return fail(), WireModelPaths{};
    FieldReader inner(*v);
    WireModelPaths p = inner.paths(*v);
    if (!inner.ok()) fail();
    return p;
  }

  void reject() { fail(); }

 private:
  static std::optional<std::int64_t> as_integer(const json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
  }
  const json* fail() {
    ok_ = false;
    return nullptr;
  }

  const json& object_;
  bool ok_;
};

WireModelPaths FieldReader::paths(const json&) {
  WireModelPaths p;
  p.ctc_dir = string("ctcDir");
  p.live_asr_dir = string("liveAsrDir");
  p.asr_dir = string("asrDir");
  p.diarizer_dir = string("diarizerDir");
  p.diarizer_component = string("diarizerComponent");
  p.diarizer_preset = string("diarizerPreset");
  p.voice_activity_dir = string("voiceActivityDir");
  p.compute_units = enumeration<ComputeUnits>("computeUnits");
  p.encoder_compute_units = enumeration<ComputeUnits>("encoderComputeUnits");
  p.live_encoder_compute_units = enumeration<ComputeUnits>("liveEncoderComputeUnits");
  p.asr_parallel_chunks = integer("asrParallelChunks");
  return p;
}

template <class Record, class Fill>
std::optional<Record> read_with(const json& object, Fill fill) {
  FieldReader r(object);
  Record record = fill(r);
  if (!r.ok()) return std::nullopt;
  return record;
}

}  // namespace

template <>
std::optional<WireModelPaths> read_record(const json& o) {
  return read_with<WireModelPaths>(o, [&](FieldReader& r) { return r.paths(o); });
}
template <>
std::optional<Prepare> read_record(const json& o) {
  return read_with<Prepare>(o, [](FieldReader& r) {
    auto scope = r.enumeration<PrepareScope>("scope");
    return Prepare{scope, r.nested_paths("models")};
  });
}
template <>
std::optional<TranscribeBegin> read_record(const json& o) {
  return read_with<TranscribeBegin>(o, [](FieldReader& r) {
    auto max = r.integer("maxSamples");
    auto concurrent = r.boolean("concurrent");
    return TranscribeBegin{max, concurrent, r.boolean("reuseLiveDiarization")};
  });
}
template <>
std::optional<AudioChunk> read_record(const json& o) {
  return read_with<AudioChunk>(o, [](FieldReader& r) {
    auto samples = r.integer("samples");
    return AudioChunk{samples, r.enumeration<SampleFormat>("sampleFormat")};
  });
}
template <>
std::optional<AudioEnd> read_record(const json& o) {
  return read_with<AudioEnd>(o, [](FieldReader& r) { return AudioEnd{r.integer("totalSamples")}; });
}
template <>
std::optional<DictationStart> read_record(const json& o) {
  return read_with<DictationStart>(o, [](FieldReader& r) {
    auto generation = r.string("generation");
    auto paths = r.nested_paths("paths");
    return DictationStart{generation, paths, r.integer("maxTextCharacters")};
  });
}
template <>
std::optional<DictationAudio> read_record(const json& o) {
  return read_with<DictationAudio>(o, [](FieldReader& r) {
    auto generation = r.string("generation");
    auto samples = r.integer("samples");
    return DictationAudio{generation, samples, r.enumeration<SampleFormat>("sampleFormat")};
  });
}
template <>
std::optional<DictationGeneration> read_record(const json& o) {
  return read_with<DictationGeneration>(o, [](FieldReader& r) { return DictationGeneration{r.string("generation")}; });
}
template <>
std::optional<CancelTarget> read_record(const json& o) {
  return read_with<CancelTarget>(o, [](FieldReader& r) { return CancelTarget{r.string("targetId")}; });
}
template <>
std::optional<VoicePaths> read_record(const json& o) {
  return read_with<VoicePaths>(o, [](FieldReader& r) {
    return VoicePaths{r.string("modelDir"), r.string("modelFingerprint")};
  });
}
template <>
std::optional<VoiceBatchHeader> read_record(const json& o) {
  return read_with<VoiceBatchHeader>(o, [](FieldReader& r) { return VoiceBatchHeader{r.integers("spanSamples")}; });
}
template <>
std::optional<KnowledgeHeader> read_record(const json& o) {
  return read_with<KnowledgeHeader>(o, [](FieldReader& r) { return KnowledgeHeader{r.integer("texts")}; });
}
template <>
std::optional<KnowledgePaths> read_record(const json& o) {
  return read_with<KnowledgePaths>(o, [](FieldReader& r) {
    auto dir = r.string("modelDir");
    auto library = r.string("metalLibrary");
    return KnowledgePaths{std::move(dir), std::move(library), r.string("modelFingerprint")};
  });
}
template <>
std::optional<RerankHeader> read_record(const json& o) {
  return read_with<RerankHeader>(o, [](FieldReader& r) { return RerankHeader{r.integer("pairs")}; });
}
template <>
std::optional<EmotionPaths> read_record(const json& o) {
  return read_with<EmotionPaths>(o, [](FieldReader& r) {
    auto dir = r.string("modelDir");
    return EmotionPaths{std::move(dir), r.enumeration<ComputeUnits>("computeUnits")};
  });
}
template <>
std::optional<EmotionBatch> read_record(const json& o) {
  return read_with<EmotionBatch>(o, [](FieldReader& r) { return EmotionBatch{r.integer("windows")}; });
}
template <>
std::optional<EnrollmentDiarizerPaths> read_record(const json& o) {
  return read_with<EnrollmentDiarizerPaths>(o, [](FieldReader& r) {
    EnrollmentDiarizerPaths p;
    p.diarizer_dir = r.string("diarizerDir");
    p.diarizer_component = r.string("diarizerComponent");
    p.diarizer_preset = r.string("diarizerPreset");
    p.voice_activity_dir = r.string("voiceActivityDir");
    p.compute_units = r.enumeration<ComputeUnits>("computeUnits");
    return p;
  });
}
template <>
std::optional<EnrollmentPlaybackRequest> read_record(const json& o) {
  return read_with<EnrollmentPlaybackRequest>(o, [](FieldReader& r) {
    auto samples = r.integer("samples");
    return EnrollmentPlaybackRequest{samples, r.integer("payloadBytes")};
  });
}

template <>
std::optional<DeviceRequest> read_record(const json& o) {
  return read_with<DeviceRequest>(o, [](FieldReader& r) { return DeviceRequest{r.optional_string("deviceId")}; });
}
template <>
std::optional<EncodeBegin> read_record(const json& o) {
  return read_with<EncodeBegin>(o, [](FieldReader& r) {
    auto rate = r.integer("sampleRate");
    if (rate < 0 || rate > std::numeric_limits<std::uint32_t>::max()) r.reject();
    return EncodeBegin{static_cast<std::uint32_t>(rate)};
  });
}
template <>
std::optional<EncodeAudio> read_record(const json& o) {
  return read_with<EncodeAudio>(o, [](FieldReader& r) {
    auto samples = r.integer("samples");
    auto bytes = r.integer("payloadBytes");
    auto format = r.enumeration<SampleFormat>("sampleFormat");
    return EncodeAudio{samples, bytes, format, r.boolean("utility")};
  });
}

template <>
std::optional<SummaryPaths> read_record(const json& o) {
  return read_with<SummaryPaths>(o, [](FieldReader& r) {
    return SummaryPaths{r.string("modelDir"), r.string("metalLibrary")};
  });
}

template <>
std::optional<SummaryParameters> read_record(const json& o) {
  return read_with<SummaryParameters>(o, [&](FieldReader& r) {
    SummaryParameters p;
    p.cache_key = r.optional_string("cacheKey");
    p.output_schema = r.optional_string("outputSchema");
    p.max_tokens = r.integer("maxTokens");
    const json* temperature = r.field("temperature");
    if (temperature && temperature->is_number())
      p.temperature = temperature->get<float>();
    else
      r.reject();
    const json* seed = r.field("seed");
    if (seed && seed->is_number_unsigned())
      p.seed = seed->get<std::uint64_t>();
    else if (seed && seed->is_number_integer() && seed->get<std::int64_t>() >= 0)
      p.seed = seed->get<std::uint64_t>();
    else
      r.reject();
    p.precision = r.enumeration<SummaryPrecision>("precision");
    if (auto it = o.find("kvBits"); it != o.end() && !it->is_null()) p.kv_bits = r.integer("kvBits");
    return p;
  });
}

}  // namespace speech::frames
