#include "frames/reply_records.hpp"

namespace speech::frames {
namespace {

Body microphone(const talvorin::protocol::Microphone& m) {
  return Body{{"id", m.id}, {"name", m.name}, {"isDefault", m.is_default}};
}

}  // namespace

Body body_of(const response::InputDevices& r) {
  Body inputs = Body::array();
  for (const auto& input : r.inputs) inputs.push_back(microphone(input));
  Body body{{"inputs", inputs}};
  if (r.inputs.empty()) {
    Body monitors = Body::array();
    for (const auto& monitor : r.monitors) monitors.push_back(microphone(monitor));
    body["monitors"] = std::move(monitors);
  }
  return body;
}
Body body_of(const response::EmotionPrepared& r) {
  Body body = Body::object();
  body["compileMs"] = r.preparation.compile_ms;
  body["loadMs"] = r.preparation.load_ms;
  body["warmupMs"] = r.preparation.warmup_ms;
  body["computeUnits"] = r.preparation.compute_units;
  body["devicePlan"] = r.preparation.device_plan;
  return body;
}
Body body_of(const response::EmotionResult& r) {
  Body logits = Body::array();
  for (const auto& row : r.logits) logits.push_back(row);
  return Body{{"logits", std::move(logits)}};
}

}  // namespace speech::frames
