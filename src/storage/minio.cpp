// Placeholder until this store kind is built: the factory answers ErrNotImpl.
#include "storage/kinds.h"

namespace storage {

Error NewMinio(const std::string&, const std::string&, const std::string&, std::unique_ptr<DB>*) { return ErrNotImpl; }

}  // namespace storage
