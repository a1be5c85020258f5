// The one start of llama.cpp in the desktop process. Its backend registry is a process-wide list
// that loading appends to without a lock, so every tokenizer (the language model's and the
// embedding model's, each loaded on a thread of its own) must come through here before it loads
// a vocabulary. Safe to call from any thread, any number of times; the first call does the work.
#pragma once

namespace talvorin::services::language_model {

void open_llama_library();

}  // namespace talvorin::services::language_model
