// The drafting prompt as the summary model reads it: one user message rendered through the
// model's own chat template, with the generation prompt on and thinking off. The desktop counts
// this text and the worker generates from it, so both render it here and cannot drift apart.
// Include only beside llama.cpp's common library (its template engine); throws what the
// engine throws. Stateless; safe on any thread.
#pragma once

#include <string>

#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json.h"

namespace talvorin::protocol {

inline std::string render_summary_prompt(const jinja::program& chat_template, const std::string& template_source,
                                         const std::string& prompt, const std::string& bos, const std::string& eos) {
  auto messages = common_json::array();
  messages.push_back({{"role", "user"}, {"content", prompt}});
  auto input = common_json::object();
  input["messages"] = messages;
  input["add_generation_prompt"] = true;
  input["enable_thinking"] = false;
  input["bos_token"] = bos;
  input["eos_token"] = eos;
  jinja::context ctx(template_source);
  jinja::global_from_json(ctx, input, false);
  jinja::runtime runtime(ctx);
  const jinja::value results = runtime.execute(chat_template);
  return jinja::runtime::gather_string_parts(results)->as_string().str();
}

}  // namespace talvorin::protocol
