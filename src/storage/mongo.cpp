// Placeholder until this store kind is built: the factory answers ErrNotImpl.
#include "storage/kinds.h"

namespace storage {

Error NewMongo(const std::string&, const std::vector<std::string>&, std::unique_ptr<DB>*) { return ErrNotImpl; }

}  // namespace storage
