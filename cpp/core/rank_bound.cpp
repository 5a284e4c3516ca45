/*
 * Rejects ranks above kMaxRank with a ValueError; a rank equal to kMaxRank passes.
 */
#include "core/rank_bound.h"

#include "core/errors.h"

namespace zk {

void check_rank(size_t rank, const std::string& what) {
  if (rank <= kMaxRank) return;
  raise_value_error(what + " has a shape of " + std::to_string(rank) + " entries, more than " +
                    std::to_string(kMaxRank));
}

}  // namespace zk
