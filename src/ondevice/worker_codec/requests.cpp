/*
 * Writes request and payload records as ordered JSON objects, and samples as little-endian bytes.
 * Each JSON entry point starts an empty object and hands it to put_fields, which walks the
 * record's field table and calls value_of for each value; nested records lead back to put_fields.
 * The tag is not among the fields written here: request_tag supplies it from the variant's index.
 * No state is shared between calls.
 */
#include "ondevice/worker_codec/requests.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ondevice/worker_codec/responses.hpp"
#include "protocol/fields.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

using nlohmann::ordered_json;

// A 32-bit float in its shortest round-trip decimal form: the double nearest to that
// decimal prints as the same digits.
double shortest_f32(float value) {
  std::array<char, 64> buffer{};
  // One byte is held back for the terminator that strtod needs.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, value);
  (void)ec;
  *end = '\0';
  // For 0.1F this yields the double 0.1, which prints as 0.1; widening the float directly would
  // print 0.10000000149011612.
  return std::strtod(buffer.data(), nullptr);
}

using ::talvorin::protocol::FieldForm;

// Declared ahead because value_of and put_fields call each other for nested records.
void put_fields(ordered_json& out, const auto& record);

template <class T>
ordered_json value_of(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return shortest_f32(value);
  } else if constexpr (std::is_enum_v<T>) {
    return as_str(value);
  } else if constexpr (::talvorin::protocol::HasFields<T>) {
    ordered_json nested = ordered_json::object();
    put_fields(nested, value);
    return nested;
  } else {
    return value;
  }
}

// Each field in its table's order; a record without keys writes none.
void put_fields(ordered_json& out, const auto& record) {
  using Record = std::decay_t<decltype(record)>;
  static_assert(::talvorin::protocol::TableDriven<Record>, "a request without a field table");
  ::talvorin::protocol::for_each_field<Record>([&](const auto& f) {
    const auto& member = record.*f.member;
    using Member = std::decay_t<decltype(member)>;
    if constexpr (::talvorin::protocol::HasFields<Member>) {
      // A flattened member adds its keys to the same object, so its own key is not written.
      if (f.form == FieldForm::Flattened) return put_fields(out, member);
    }
    if constexpr (std::is_same_v<Member, std::string>) {
      if (f.form == FieldForm::JsonText) {
        // The text is embedded as a JSON value, not a quoted string: {"a":1} becomes an object.
        // Text that does not parse throws.
        out[std::string(f.key)] = ordered_json::parse(member);
        return;
      }
    }
    if constexpr (::talvorin::protocol::is_optional_v<Member>) {
      if (member) {
        out[std::string(f.key)] = value_of(*member);
      } else if (f.form != FieldForm::LeftOut) {
        // An empty optional is written as null unless its form asks for the key to be left out.
        out[std::string(f.key)] = nullptr;
      }
    } else {
      out[std::string(f.key)] = value_of(member);
    }
  });
}

}  // namespace

std::string_view request_tag(std::size_t declaration_index) {
  // An index past the last type gives an empty view. The cast relies on RequestType and the
  // Request variant having the same order.
  return declaration_index < kRequestTypeCount ? wire_name(static_cast<RequestType>(declaration_index))
                                               : std::string_view{};
}

std::string_view request_tag(const Request& request) { return request_tag(request.index()); }

ordered_json request_fields(const Request& request) {
  ordered_json out = ordered_json::object();
  std::visit([&](const auto& record) { put_fields(out, record); }, request);
  return out;
}

ordered_json payload_fields(const protocol::ChatGeneratePayload& payload) {
  ordered_json out = ordered_json::object();
  put_fields(out, payload);
  return out;
}

ordered_json payload_fields(const protocol::DocumentPayload& payload) {
  ordered_json out = ordered_json::object();
  put_fields(out, payload);
  return out;
}

nlohmann::ordered_json emotion_preparation_json(const EmotionPreparation& preparation) {
  ordered_json out = ordered_json::object();
  put_fields(out, preparation);
  return out;
}

std::vector<std::byte> encode_pcm16(std::span<const std::int16_t> samples) {
  std::vector<std::byte> out;
  out.reserve(samples.size() * 2);
  for (const std::int16_t sample : samples) {
    // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE and is written as
    // FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::byte>(bits & 0xFF));
    out.push_back(static_cast<std::byte>(bits >> 8));
  }
  return out;
}

std::vector<std::byte> encode_samples(std::span<const float> samples) {
  std::vector<std::byte> out;
  out.reserve(samples.size() * 4);
  for (const float sample : samples) {
    // Writes the bits, not a rounded number: 1.0F is 0x3F800000 and goes out as 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((bits >> shift) & 0xFF));
  }
  return out;
}

}  // namespace talvorin::ondevice::worker_codec
