// What the vault needs of the playback cache: a way to drop decoded audio when the workspace
// closes or changes. Implemented by the playback service; the vault only holds a weak link.
#pragma once

namespace talvorin::vault {

class PlaybackCache {
 public:
  virtual ~PlaybackCache() = default;
  virtual void clear() = 0;
};

}  // namespace talvorin::vault
