// Stores whose tables are not built yet: each creates nothing until its store replaces the
// definition here with its own.
#include "vault/store_schemas.hpp"

namespace talvorin::vault {

namespace knowledge_sources {
Status initialize(Connection&) { return {}; }
}  // namespace knowledge_sources
namespace voice {
Status initialize(Connection&) { return {}; }
}  // namespace voice
namespace learning {
Status initialize(Connection&) { return {}; }
}  // namespace learning
namespace backup_state {
Status initialize(Connection&) { return {}; }
}  // namespace backup_state

}  // namespace talvorin::vault
