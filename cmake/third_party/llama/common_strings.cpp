// The string helpers of llama.cpp's common.cpp that its JSON-schema converter calls, with the same
// behaviour, so the rest of common.cpp (sampler, speculative decoding, logging) stays out of the build.
#include <string>
#include <vector>

#include "common.h"

std::string string_join(const std::vector<std::string>& values, const std::string& separator) {
  std::string result;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) result += separator;
    result += values[i];
  }
  return result;
}

std::string string_repeat(const std::string& str, std::size_t n) {
  std::string result;
  result.reserve(str.size() * n);
  for (std::size_t i = 0; i < n; ++i) result += str;
  return result;
}

std::vector<std::string> string_split(const std::string& str, const std::string& delimiter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = str.find(delimiter); end != std::string::npos; end = str.find(delimiter, start)) {
    parts.push_back(str.substr(start, end - start));
    start = end + delimiter.size();
  }
  parts.push_back(str.substr(start));
  return parts;
}
