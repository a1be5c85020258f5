#include "frames/input_stream.hpp"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace speech::frames {

long FdInput::read_some(std::uint8_t* buffer, std::size_t size) { return ::read(fd_, buffer, size); }

long MemoryInput::read_some(std::uint8_t* buffer, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size() - offset_);
  if (n > 0) std::memcpy(buffer, bytes_.data() + offset_, n);
  offset_ += n;
  return static_cast<long>(n);
}

}  // namespace speech::frames
