// The keys of every frame's header that stand beside its message's own: the id, the protocol
// version and the message type first, then the message's fields. A reader finds these before it
// knows which record the header holds, so they are named keys, not a record's table. Header-only,
// standard library only; constants, any thread.
#pragma once

#include <string_view>
#include <type_traits>

#include "protocol/fields.hpp"

namespace talvorin::protocol {

inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kProtocolVersionKey = "protocolVersion";
inline constexpr std::string_view kTypeKey = "type";
// Every record that takes a binary payload declares it under this key (in its table as well):
// the worker's frame reader reads it before the record, to bound the payload it then reads.
inline constexpr std::string_view kPayloadBytesKey = "payloadBytes";

// The key `member` travels under in its record's table (empty when the table has none): for a
// reader that checks one field before it reads the record.
template <class Record, class Member>
constexpr std::string_view key_of(Member Record::*member) {
  std::string_view key;
  for_each_field<Record>([&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, Field<Record, Member>>)
      if (f.member == member) key = f.key;
  });
  return key;
}

}  // namespace talvorin::protocol
