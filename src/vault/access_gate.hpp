// The access gate: a reader-writer lock over nothing whose guards are owned values that can
// be moved into blocking work. Readers never wait: a read is refused while a writer holds
// the gate or waits for it. Writers queue in order; a waiting writer is handed the gate by
// the release that lets it in, which runs its continuation on that releasing thread.
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace talvorin::vault {

class AccessGate : public std::enable_shared_from_this<AccessGate> {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();

   private:
    friend class AccessGate;
    explicit ReadGuard(std::shared_ptr<AccessGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<AccessGate> gate_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();

   private:
    friend class AccessGate;
    explicit WriteGuard(std::shared_ptr<AccessGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<AccessGate> gate_;
  };

  static std::shared_ptr<AccessGate> create() { return std::shared_ptr<AccessGate>(new AccessGate()); }

  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Calls `on_acquired` once the gate is held for writing: at once when it is free, otherwise
  // from the thread whose release hands it over.
  void acquire_write(std::function<void(WriteGuard)> on_acquired);
  // Blocks the calling thread until the gate is held for writing.
  WriteGuard write();

  std::size_t readers() const;
  bool writer_waiting() const;

 private:
  AccessGate() = default;
  void release_read();
  void release_write();
  // With mutex_ held: hands the gate to the next writer when it is free; returns its continuation.
  std::function<void()> hand_over_locked();

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::function<void(WriteGuard)>> waiting_;
};

}  // namespace talvorin::vault
