#include <fmt/format.h>

#include "local/disk.h"
#include "local/rollback.h"
#include "local/store_files.h"

namespace vellbrim::local {

Error Disk::Prune(int keep, std::vector<uint64_t>& removed) {
  removed.clear();
  // A pending write's rollback file is no kept generation, and the store
  // record may still change under it: settle the write first.
  Result<TxnInfo> txn = InFlight();
  if (!txn) return txn.error();
  if (txn->State == TxnState::TxnPending) {
    return Errorf("local: generation {} is still in flight (txn.json) while store.json records "
                  "generation {}: run local-recover before pruning",
                  txn->Gen, txn->Committed);
  }
  Result<std::vector<std::string>> names = t_->List(dir_);
  if (!names) return names.error();
  // Files at or below the oldest generation are left from an earlier Prune
  // that failed after store.json was written; no reader uses them. Files
  // above the newest belong to a write that never committed: they are
  // neither kept generations nor pruned.
  std::vector<rbFile> drop;
  std::vector<rbFile> live;
  for (rbFile& f : rbFiles(*names)) {
    if (f.Generation > meta_.Generation) continue;
    (f.Generation <= meta_.OldestGeneration ? drop : live).push_back(std::move(f));
  }
  // Keep counts generations; two names for one generation go together.
  std::vector<uint64_t> gens;
  for (const rbFile& f : live) {
    if (gens.empty() || gens.back() != f.Generation) gens.push_back(f.Generation);
  }
  const size_t k = static_cast<size_t>(std::max(keep, 0));
  if (gens.size() > k) {
    const size_t cut = gens.size() - k;
    const uint64_t oldest = cut < gens.size() ? gens[cut] - 1 : meta_.Generation;
    for (const rbFile& f : live) {
      if (f.Generation <= oldest) drop.push_back(f);
    }
    DiskMeta next = meta_;
    next.OldestGeneration = oldest;
    if (Error e = writeMeta(*t_, dir_, next)) return e;
    meta_ = std::move(next);
  }
  for (const rbFile& f : drop) {
    if (Error e = t_->Remove(name(f.Name))) {
      return e.Wrapf("local: remove {}", f.Name);
    }
    if (removed.empty() || removed.back() != f.Generation) removed.push_back(f.Generation);
  }
  return {};
}

}  // namespace vellbrim::local
