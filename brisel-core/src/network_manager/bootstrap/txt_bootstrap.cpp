#include "brisel-core/src/network_manager/bootstrap/txt_bootstrap.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/network_manager/bootstrap/caller_namespace.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/utf8.hpp"

namespace brisel {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<std::vector<std::string>>, std::string>> run_txt_query_in_caller_namespace(
    std::function<Result<std::vector<std::vector<std::string>>, std::string>()> work) {
  co_return co_await run_in_caller_namespace(std::move(work));
}

asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> run_bootstrap_records_in_caller_namespace(
    std::function<Result<std::vector<BootstrapRecord>, std::string>()> work) {
  co_return co_await run_in_caller_namespace(std::move(work));
}

TxtBootstrap::TxtBootstrap(Query query, DialInfoConverter converter, Clock clock)
    : query_(std::move(query)), converter_(std::move(converter)), clock_(std::move(clock)) {
  if (!clock_) clock_ = get_raw_timestamp;
}

std::uint64_t TxtBootstrap::queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

std::size_t TxtBootstrap::cache_size() const {
  std::lock_guard lock(state_->mutex);
  return state_->lru.size();
}

asio::awaitable<std::vector<std::string>> TxtBootstrap::resolve_bootstrap_txt(std::string name) {
  const Timestamp start = clock_();
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->index.find(name); it != state_->index.end()) {
      state_->lru.splice(state_->lru.end(), state_->lru, it->second);
      const TxtCacheEntry& entry = it->second->second;
      if (start < entry.expiration) {
        BRISEL_DEBUG("net", " Cached TXT: {} => [{}]", name, fmt::join(entry.texts, ", "));
        co_return entry.texts;
      }
    }
    ++state_->queries;
  }
  BRISEL_DEBUG("net", "Resolving bootstrap TXT: {}", name);
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  using Answer = Result<std::vector<std::vector<std::string>>, std::string>;
  std::function<Answer()> work = [query = query_, name] { return query(name); };
  Answer answer = Err(std::string("invalid host string: nul byte found in provided data"));
  if (name.find('\0') == std::string::npos) answer = co_await run_in_caller_namespace<Answer>(std::move(work));
  if (!answer) {
    const std::string error = answer.error().starts_with("invalid host string")
                                  ? answer.error()
                                  : "Failed to resolve TXT record: " + answer.error();
    bool changed = false;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->failing.find(name);
      changed = it == state_->failing.end() || it->second != error;
      // The names are the configuration's few; the bound only keeps a long run's map small.
      if (changed && it == state_->failing.end() && state_->failing.size() >= kTxtCacheCapacity) state_->failing.clear();
      if (changed) state_->failing[name] = error;
    }
    if (changed) {
      BRISEL_WARN("net", "Network may be down. No bootstrap resolution for '{}': {}", name, error);
    } else {
      BRISEL_DEBUG("net", "Network may be down. No bootstrap resolution for '{}': {}", name, error);
    }
    co_return std::vector<std::string>{};
  }
  bool recovered = false;
  {
    std::lock_guard lock(state_->mutex);
    recovered = state_->failing.erase(name) > 0;
  }
  if (recovered) BRISEL_INFO("net", "Bootstrap resolution for '{}' works again", name);
  std::vector<std::string> texts;
  for (const auto& strings : *answer) {
    std::string joined;
    for (const auto& s : strings) joined += s;
    if (!is_valid_utf8(joined)) continue;
    texts.push_back(std::move(joined));
  }
  BRISEL_DEBUG("net", " TXT: {} => [{}]", name, fmt::join(texts, ", "));
  if (!texts.empty()) {
    std::lock_guard lock(state_->mutex);
    const Timestamp expiration = start > UINT64_MAX - kTxtCacheLifetimeUs ? UINT64_MAX : start + kTxtCacheLifetimeUs;
    if (auto it = state_->index.find(name); it != state_->index.end()) {
      state_->lru.erase(it->second);
      state_->index.erase(it);
    }
    state_->lru.emplace_back(name, TxtCacheEntry{expiration, texts});
    state_->index[name] = std::prev(state_->lru.end());
    if (state_->lru.size() > kTxtCacheCapacity) {
      state_->index.erase(state_->lru.front().first);
      state_->lru.pop_front();
    }
  }
  co_return texts;
}

asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> TxtBootstrap::txt_bootstrap_records(
    std::string bootstrap_name, std::vector<PublicKey> signing_keys, BootstrapSignatureCheck check) {
  using Out = Result<std::vector<BootstrapRecord>, std::string>;
  const std::uint8_t minimum = signing_keys.empty() ? 0 : 1;
  const std::vector<std::string> texts = co_await resolve_bootstrap_txt(bootstrap_name);
  std::optional<std::uint8_t> highest;
  for (const auto& t : texts) {
    auto version = bootstrap_txt_version(t);
    if (!version) {
      BRISEL_DEBUG("net", "malformed txt record in bootstrap response: {}\n{}", t, version.error());
      continue;
    }
    if (*version >= 2) {
      BRISEL_DEBUG("net", "unsupported bootstrap record version: {}", t);
      continue;
    }
    if (*version < minimum) {
      BRISEL_DEBUG("net", "ignoring older bootstrap record version: {}", t);
      continue;
    }
    highest = std::max(highest.value_or(0), *version);
  }
  if (!highest) {
    BRISEL_DEBUG("net", "no suitable txt record in bootstrap response");
    co_return Out{};
  }
  if (*highest == 1) {
    // Host names of the records are resolved too: off the runtime's threads.
    std::function<Out()> work = [converter = converter_, texts, signing_keys, check, key = log_key_] {
      ScopedLogKey scoped_key(key);
      return process_bootstrap_records_v1(converter, texts, signing_keys, check);
    };
    auto records = co_await run_in_caller_namespace<Out>(std::move(work));
    if (!records) {
      BRISEL_DEBUG("net", "Bootstrap v1 parsing failure: {}", records.error());
      co_return Err(records.error());
    }
    std::vector<std::string> forms;
    for (const auto& r : *records) forms.push_back(r.debug_string());
    BRISEL_DEBUG("net", "Bootstrap v1 resolution: [{}]", fmt::join(forms, ", "));
    co_return records;
  }
  co_return co_await txt_bootstrap_v0(std::move(bootstrap_name), texts);
}

asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> TxtBootstrap::txt_bootstrap_v0(
    std::string bootstrap_name, std::vector<std::string> texts) {
  using Out = Result<std::vector<BootstrapRecord>, std::string>;
  BRISEL_DEBUG("net", "Resolving v0 bootstraps: [{}]", fmt::join(texts, ", "));
  std::vector<std::string> names;
  for (const auto& t : texts) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = t.find(',', start);
      std::string item(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      const auto first = item.find_first_not_of(" \t\r\n");
      const auto last = item.find_last_not_of(" \t\r\n");
      item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
      names.push_back(!item.empty() && item.back() == '.' ? item : item + "." + bootstrap_name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (names.size() > kMaxV0NamesPerBootstrapName) {
    BRISEL_DEBUG("net", "bootstrap name {} lists {} names; following the first {}", bootstrap_name, names.size(),
                 kMaxV0NamesPerBootstrapName);
    names.resize(kMaxV0NamesPerBootstrapName);
  }
  std::set<std::string> all;
  for (const auto& n : names) {
    auto found = co_await resolve_bootstrap_txt(n);
    BRISEL_DEBUG("net", " TXT: {} => [{}]", n, fmt::join(found, ", "));
    all.insert(found.begin(), found.end());
  }
  std::vector<std::string> ordered(all.begin(), all.end());
  std::function<Out()> work = [converter = converter_, ordered, key = log_key_] {
    ScopedLogKey scoped_key(key);
    return process_bootstrap_records_v0(converter, ordered);
  };
  auto records = co_await run_in_caller_namespace<Out>(std::move(work));
  if (!records) {
    BRISEL_DEBUG("net", "Bootstrap v0 parsing failure: {}", records.error());
    co_return Err(records.error());
  }
  std::vector<std::string> forms;
  for (const auto& r : *records) forms.push_back(r.debug_string());
  BRISEL_DEBUG("net", "Bootstrap v0 resolution: [{}]", fmt::join(forms, ", "));
  co_return records;
}

}  // namespace brisel
