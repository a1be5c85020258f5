/*
 * Writes the input devices reply through its field table, then removes the monitors key if any
 * input is listed.
 */
#include "frames/reply_records.hpp"

#include "protocol/envelope.hpp"

namespace speech::frames {

Body body_of(const response::InputDevices& r) {
  Body body = Body::object();
  detail::put_fields(body, r);
  if (!r.inputs.empty()) body.erase(std::string(talvorin::protocol::key_of(&response::InputDevices::monitors)));
  return body;
}

}  // namespace speech::frames
