#pragma once
// Bootstrap from DNS: the TXT records of a bootstrap name (cached 300 s, at most 1024 names), the
// choice between the record versions (signed version 1 records, or version 0 name lists whose
// names hold unsigned version 0 records) and the records they give. Every DNS query and host-name
// resolution runs on a thread of its own in the caller's network namespace, never on a runtime
// thread, and is bounded by the resolver's options.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::size_t kTxtCacheCapacity = 1024;
inline constexpr TimestampDuration kTxtCacheLifetimeUs = 300'000'000;
// A version 0 name list is followed at most this far (a list can name thousands).
inline constexpr std::size_t kMaxV0NamesPerBootstrapName = 64;

struct TxtCacheEntry {
  Timestamp expiration = 0;
  std::vector<std::string> texts;
};

class TxtBootstrap {
 public:
  // The TXT records of a name, each as its character strings; an error text when the query failed.
  using Query = std::function<Result<std::vector<std::vector<std::string>>, std::string>(const std::string& name)>;
  using Clock = std::function<Timestamp()>;

  TxtBootstrap(Query query, DialInfoConverter converter = DialInfoConverter{}, Clock clock = {});

  // The TXT texts of a name (records joined, non-UTF-8 ones dropped); empty on any failure, which
  // is logged (a warning once per name while it keeps failing with the same error). A non-empty answer is kept 300 s from the start of the lookup.
  boost::asio::awaitable<std::vector<std::string>> resolve_bootstrap_txt(std::string name);
  // The records a bootstrap name publishes; empty when it has none of a usable version. With signing
  // keys only signed version 1 records count.
  boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> txt_bootstrap_records(
      std::string bootstrap_name, std::vector<PublicKey> signing_keys, BootstrapSignatureCheck check);

  // The node's log key for the record parsers' lines, which run on threads of their own. Set
  // before the first lookup.
  void set_log_key(std::string key) { log_key_ = std::move(key); }

  // How many DNS queries were made (cache misses).
  std::uint64_t queries() const;
  std::size_t cache_size() const;

 private:
  struct State {
    mutable std::mutex mutex;
    // Most recently used last; the map points into the list.
    std::list<std::pair<std::string, TxtCacheEntry>> lru;
    std::map<std::string, std::list<std::pair<std::string, TxtCacheEntry>>::iterator> index;
    std::uint64_t queries = 0;
    // The last failure of each name that failed since its last answer. The lookup is retried every
    // second while the node needs bootstrap, so a failure is warned of once, when it starts or its
    // error changes; the repeats go to the debug log.
    std::map<std::string, std::string, std::less<>> failing;
  };
  boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> txt_bootstrap_v0(
      std::string bootstrap_name, std::vector<std::string> texts);

  Query query_;
  DialInfoConverter converter_;
  Clock clock_;
  std::string log_key_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs blocking work on a thread of its own that first joins the calling thread's network
// namespace (the node's), and resumes the caller on its executor with the result.
boost::asio::awaitable<Result<std::vector<std::vector<std::string>>, std::string>> run_txt_query_in_caller_namespace(
    std::function<Result<std::vector<std::vector<std::string>>, std::string>()> work);
// The same for processing bootstrap records, whose host names are resolved as they are read.
boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> run_bootstrap_records_in_caller_namespace(
    std::function<Result<std::vector<BootstrapRecord>, std::string>()> work);

}  // namespace brisel
