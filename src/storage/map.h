// The in-memory store: a table from namespace to a table from key to value.
// Records live until the process ends; Close does nothing.
//
// Guarded by one reader/writer lock over the whole table: Get and List hold
// it shared, Set holds it exclusively. The store owns its bytes: Set keeps a
// copy of the value and Get hands out a copy.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/db.h"

namespace storage {

class Map : public DB {
 public:
  Error Close() override { return Error(); }
  Error Get(std::string_view key, Parts ns, std::string* value) override;
  Error List(Parts ns, Parts limits, std::vector<std::string>* keys) override;
  Error Set(std::string_view key, Value value, Parts ns) override;

  // A text dump: "[ns]:[map[k:v ...]]" per namespace, joined by ",\n".
  std::string String() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Inner = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Inner, Hash, std::equal_to<>> tables_;
};

}  // namespace storage
