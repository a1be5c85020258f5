// The random-weight embedding model the worker's tests write, for the desktop's tests.
#include <string>

#include "sidecars/speech/tests/tiny_knowledge_models.hpp"

namespace talvorin::services::knowledge::testing {

void write_embedder(const std::string& folder) { ::speech::testing::write_tiny_embedder(folder); }

}  // namespace talvorin::services::knowledge::testing
