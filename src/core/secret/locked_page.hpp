// LockedPage: a private anonymous mapping for key material, locked in memory once when it is
// made (so it never reaches swap) and left out of core dumps; its bytes are wiped before it
// is unmapped. Move-only; not synchronised: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvorin::core::secret {

class LockedPage {
 public:
  LockedPage() = default;
  // At least `size` zero bytes; throws std::bad_alloc when no mapping can be made. A refused
  // lock (RLIMIT_MEMLOCK) leaves the page usable and `locked()` false.
  explicit LockedPage(std::size_t size);
  LockedPage(LockedPage&& other) noexcept;
  LockedPage& operator=(LockedPage&& other) noexcept;
  LockedPage(const LockedPage&) = delete;
  LockedPage& operator=(const LockedPage&) = delete;
  ~LockedPage();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  bool locked() const { return locked_; }
  // Zeros every byte; the page stays mapped and locked.
  void wipe();

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

}  // namespace talvorin::core::secret
