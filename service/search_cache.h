// The searches a decoder has compiled for the phrase lists of requests, kept for the lists that
// come again: the most recently used, within a budget of bytes. Each search's cost is told by
// whoever compiled it; once the sum passes the budget the least recently used are dropped (the
// one just added always stays), each handed to the callback that frees it in the decoder.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace kel::service {

class SearchCache {
 public:
  SearchCache(std::size_t budget, std::function<void(const std::string& name)> drop);

  // The name of the search kept for key, now the most recently used; null when none is.
  const std::string* find(const std::string& key);
  // Keeps the search name, just compiled for key, at the cost of bytes.
  void add(const std::string& key, std::string name, std::size_t bytes);
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::string key;
    std::string name;
    std::size_t bytes;
  };
  const std::size_t budget_;
  const std::function<void(const std::string&)> drop_;
  std::list<Kept> kept_;  // most recently used first
  std::unordered_map<std::string, std::list<Kept>::iterator> byKey_;
  std::size_t bytes_ = 0;
};

}  // namespace kel::service
