// The speaker network written out from its definition with plain loops over a model file's
// row-major tensors, batch norms unfolded: what the graph must compute. Its own source file,
// compiled optimised: unoptimised, these loops were most of their test's time.
#pragma once

#include <filesystem>
#include <vector>

namespace speech::testing {

// The unit vector of `features` (frames of speaker::kFbankBins values) by the network in `file`.
std::vector<float> reference_campplus_embedding(const std::filesystem::path& file, const std::vector<float>& features);

}  // namespace speech::testing
