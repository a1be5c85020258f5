// The assistant's own chat template and its rendering: the desktop counts this text and the worker
// generates from it, so both render it here and cannot drift apart. Messages arrive in history
// form (every tool call carries "arguments_json", its canonical arguments text) and each tool as
// its canonical schema text, so one conversation always renders to the same bytes.
// Earlier assistant turns keep the empty thinking frame: a rendering is then an exact prefix of
// the rendering of the same conversation with more turns.
// Include only beside llama.cpp's common library (its template engine); throws what the engine
// throws, the template's own errors included. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json.h"

namespace talvorin::protocol {

inline constexpr std::string_view kAssistantChatTemplate = R"TPL(
{%- macro content_text(content, in_system) -%}
{%- if content is string -%}
{{- content -}}
{%- elif content is none or content is undefined -%}
{%- elif content is iterable and content is not mapping -%}
{%- for part in content -%}
{%- if part is mapping and (part.type == 'image' or 'image' in part or 'image_url' in part) -%}
{%- if in_system -%}{{- raise_exception('System message cannot contain images.') -}}{%- endif -%}
{{- '<|vision_start|><|image_pad|><|vision_end|>' -}}
{%- elif part is mapping and (part.type == 'video' or 'video' in part) -%}
{%- if in_system -%}{{- raise_exception('System message cannot contain videos.') -}}{%- endif -%}
{{- '<|vision_start|><|video_pad|><|vision_end|>' -}}
{%- elif part is mapping and 'text' in part -%}
{{- part.text -}}
{%- else -%}
{{- raise_exception('Unexpected item type in content.') -}}
{%- endif -%}
{%- endfor -%}
{%- else -%}
{{- raise_exception('Unexpected content type.') -}}
{%- endif -%}
{%- endmacro -%}
{%- if not messages -%}{{- raise_exception('No messages provided.') -}}{%- endif -%}
{%- set first_system = messages[0].role == 'system' -%}
{%- if tools is iterable and tools is not string and tools | length > 0 -%}
{{- '<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>' -}}
{%- if talvorin_tool_schemas_json is not defined or talvorin_tool_schemas_json | length != tools | length -%}
{{- raise_exception('Canonical tool schemas required.') -}}
{%- endif -%}
{%- for schema in talvorin_tool_schemas_json -%}{{- '\n' + schema -}}{%- endfor -%}
{{- '\n</tools>' -}}
{{- '\n\nFor each necessary lookup emit a declared function in this format:\n<tool_call>\n{"name": "declared_tool_name", "arguments": {"argument_name":"value"}}\n</tool_call>\nUse only declared names and schema arguments. When the supplied evidence answers the question, answer directly without further lookups.' -}}
{%- if first_system -%}
{%- set system_text = content_text(messages[0].content, true) | string | trim -%}
{%- if system_text | length > 0 -%}{{- '\n\n' + system_text -}}{%- endif -%}
{%- endif -%}
{{- '<|im_end|>\n' -}}
{%- elif first_system -%}
{{- '<|im_start|>system\n' + (content_text(messages[0].content, true) | string | trim) + '<|im_end|>\n' -}}
{%- endif -%}
{%- set ns = namespace(query=-1) -%}
{%- for message in messages -%}
{%- if message.role == 'user' -%}
{%- set text = content_text(message.content, false) | string | trim -%}
{%- if not (text.startswith('<tool_response>') and text.endswith('</tool_response>')) -%}
{%- set ns.query = loop.index0 -%}
{%- endif -%}
{%- endif -%}
{%- endfor -%}
{%- if ns.query < 0 -%}{{- raise_exception('No user query found in messages.') -}}{%- endif -%}
{%- for message in messages -%}
{%- if message.role == 'system' -%}
{%- if not loop.first -%}{{- raise_exception('System message must be at the beginning.') -}}{%- endif -%}
{%- elif message.role == 'user' -%}
{{- '<|im_start|>user\n' + (content_text(message.content, false) | string | trim) + '<|im_end|>\n' -}}
{%- elif message.role == 'assistant' -%}
{%- set raw = content_text(message.content, false) | string -%}
{%- set answer = raw -%}
{%- if '</think>' in raw -%}{%- set answer = raw.split('</think>')[-1].lstrip('\n') -%}{%- endif -%}
{%- if enable_thinking is defined and enable_thinking is false -%}
{{- '<|im_start|>assistant\n<think>\n\n</think>\n\n' + answer -}}
{%- elif '</think>' in raw -%}
{{- '<|im_start|>assistant\n<think>\n' + raw -}}
{%- else -%}
{{- '<|im_start|>assistant\n<think>\n</think>\n\n' + answer -}}
{%- endif -%}
{%- if message.tool_calls is defined and message.tool_calls is not none -%}
{%- for call in message.tool_calls -%}
{%- if call.function is defined -%}{%- set fn = call.function -%}{%- else -%}{%- set fn = call -%}{%- endif -%}
{%- if fn.arguments_json is not defined or fn.arguments_json is not string -%}
{{- raise_exception('Canonical tool arguments required.') -}}
{%- endif -%}
{%- if not loop.first -%}{{- '\n' -}}{%- endif -%}
{{- '<tool_call>\n{"name": ' + (fn.name | tojson) + ', "arguments": ' + fn.arguments_json + '}\n</tool_call>' -}}
{%- endfor -%}
{%- endif -%}
{{- '<|im_end|>\n' -}}
{%- elif message.role == 'tool' -%}
{%- if not loop.first and messages[loop.index0 - 1].role != 'tool' -%}{{- '<|im_start|>user' -}}{%- endif -%}
{{- '\n<tool_response>\n' + (content_text(message.content, false) | string | trim) + '\n</tool_response>' -}}
{%- if loop.last or messages[loop.index0 + 1].role != 'tool' -%}{{- '<|im_end|>\n' -}}{%- endif -%}
{%- else -%}
{{- raise_exception('Unexpected message role.') -}}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}
{%- if enable_thinking is defined and enable_thinking is false -%}
{{- '<|im_start|>assistant\n<think>\n\n</think>\n\n' -}}
{%- else -%}
{{- '<|im_start|>assistant\n<think>\n' -}}
{%- endif -%}
{%- endif -%}
)TPL";

// The template parsed once; the engine's programs are read-only once built.
struct AssistantChatTemplate {
  jinja::program program;
  std::string source;

  static AssistantChatTemplate parse() {
    jinja::lexer lexer;
    auto lexed = lexer.tokenize(std::string(kAssistantChatTemplate));
    AssistantChatTemplate t{jinja::parse_from_tokens(lexed), lexed.source};
    return t;
  }
};

// `messages`: a JSON array in history form. `tool_schemas`: one canonical text per tool.
inline std::string render_assistant_chat(const AssistantChatTemplate& chat_template, const common_json& messages,
                                         const std::vector<std::string>& tool_schemas, bool enable_thinking = false) {
  auto input = common_json::object();
  input["messages"] = messages;
  auto tools = common_json::array();
  auto schemas = common_json::array();
  for (const auto& schema : tool_schemas) {
    tools.push_back(common_json::object());
    schemas.push_back(schema);
  }
  input["tools"] = tools;
  input["talvorin_tool_schemas_json"] = schemas;
  input["talvorin_assistant"] = true;
  input["enable_thinking"] = enable_thinking;
  input["add_generation_prompt"] = true;
  jinja::context ctx(chat_template.source);
  jinja::global_from_json(ctx, input, false);
  jinja::runtime runtime(ctx);
  const jinja::value results = runtime.execute(chat_template.program);
  return jinja::runtime::gather_string_parts(results)->as_string().str();
}

}  // namespace talvorin::protocol
