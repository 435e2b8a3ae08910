/*
 * A recency list and a map of iterators into it let lookups and evictions run without scanning the
 * list.
 */
#include "service/search_cache.h"

namespace kel::service {

SearchCache::SearchCache(std::size_t budget, std::function<void(const std::string&)> drop)
    : budget_(budget), drop_(std::move(drop)) {}

const std::string* SearchCache::find(const std::string& key) {
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
  // splice relinks the node in place, so the iterator held in byKey_ stays valid.
  kept_.splice(kept_.begin(), kept_, found->second);
  return &found->second->name;
}

void SearchCache::add(const std::string& key, std::string name, std::size_t bytes) {
  if (const auto found = byKey_.find(key); found != byKey_.end()) {
    bytes_ -= found->second->bytes;
    drop_(found->second->name);
    kept_.erase(found->second);
    byKey_.erase(found);
  }
  kept_.push_front(Kept{key, std::move(name), bytes});
  byKey_.emplace(key, kept_.begin());
  bytes_ += bytes;
  // With a budget of 100, 60 kept and 50 added make 110, so the 60 goes.
  while (bytes_ > budget_ && kept_.size() > 1) {
    const Kept& last = kept_.back();
    bytes_ -= last.bytes;
    drop_(last.name);
    // last refers into the list's node, so pop_back must come after this.
    byKey_.erase(last.key);
    kept_.pop_back();
  }
}

}  // namespace kel::service
