// The table of store kinds: one row per kind, in the order of its number
// (Type), holding everything the rest of the system asks of a kind by its
// number: its name, how the factory builds it from the parameter list, the
// per-kind facts callers and the contract tests rely on, and what its
// parameters mean.
//
// Adding a kind touches 7 files: its adapter (src/storage/<kind>/<kind>.h and
// .cpp, which declare and define its constructor), its number in the Type
// enumeration (type.h), its row in table.cpp, its sources in CMakeLists.txt,
// its row in the README's kinds table, and its row in the contract suite
// (tests/storage/store_contract_test.cpp), which fails until every kind with
// a store has one.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace storage {

// The factory's parameter list as a kind's constructor reads it. Reading an
// index the list does not have throws Params::OutOfRange, which New turns into
// its "panic making <kind>: ..." error like any other failure during
// construction.
class Params {
 public:
  struct OutOfRange : std::exception {
    std::string text;
    OutOfRange(size_t i, size_t n);
    const char* what() const noexcept override { return text.c_str(); }
  };

  explicit Params(const std::vector<std::string>& all) : all_(all) {}
  const std::vector<std::string>& all() const { return all_; }
  // Parameter i.
  const std::string& at(size_t i) const;
  // Parameters from index i on (i may equal the length: none).
  std::vector<std::string> from(size_t i) const;

 private:
  const std::vector<std::string>& all_;
};

struct Kind {
  Type type;
  std::string_view name;
  // Builds the store; null for a kind that has a number and a name but no
  // store (New answers ErrNotImpl).
  Error (*make)(const Params& p, std::unique_ptr<DB>* db);
  // What DB::CreateIsAtomic answers for a store of this kind.
  bool createIsAtomic;
  // The parameter list, as the README's kinds table documents it.
  std::string_view params;
};

// Every kind, row i having Type i.
std::span<const Kind> Kinds();

// The row of t, or null for a value that names no kind.
const Kind* FindKind(Type t);

}  // namespace storage
