/*
 * Holds bytes in private anonymous pages of their own, which it tries to lock in memory and asks
 * the kernel to leave out of core dumps. One object owns each mapping; moves hand it over, and
 * release wipes and unmaps it.
 */
#include "core/secret/locked_page.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace talvorin::core::secret {
namespace {

// The system calls themselves: sanitizer runtimes replace mlock and munlock with no-ops.
bool lock_pages(void* memory, std::size_t size) { return ::syscall(SYS_mlock, memory, size) == 0; }
void unlock_pages(void* memory, std::size_t size) { (void)::syscall(SYS_munlock, memory, size); }

}  // namespace

LockedPage::LockedPage(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A size of 0 still maps one
  // page, since mmap refuses an empty length.
  const std::size_t mapped = size == 0 ? page : (size + page - 1) / page * page;
  void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(memory);
  size_ = size;
  mapped_ = mapped;
  // Not fatal: the key still works unlocked; the caller can tell from `locked()`.
  locked_ = lock_pages(memory, mapped);
  (void)::madvise(memory, mapped, MADV_DONTDUMP);
}

// The source is left null, so its destructor does nothing.
LockedPage::LockedPage(LockedPage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

LockedPage& LockedPage::operator=(LockedPage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

LockedPage::~LockedPage() { release(); }

// Covers the whole mapping, not just size_, and keeps it usable.
void LockedPage::wipe() {
  if (data_ != nullptr) OPENSSL_cleanse(data_, mapped_);
}

void LockedPage::release() {
  if (data_ == nullptr) return;
  // Wiped while still locked, so the content cannot be swapped out between the two steps.
  OPENSSL_cleanse(data_, mapped_);
  if (locked_) unlock_pages(data_, mapped_);
  ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  locked_ = false;
}

}  // namespace talvorin::core::secret
