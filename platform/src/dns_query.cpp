/*
 * Runs blocking TXT and PTR lookups through c-ares and turns the answers into lists of strings. A
 * lookup makes its own channel, starts one query and drives the channel's sockets with poll until
 * the callback marks a state object as done. The callback parses the answer into that state, and
 * the entry point turns status, error text and data into a result. The state must outlive the
 * channel, which may still call back while it is being destroyed.
 */
#include "platform/src/dns_query.hpp"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace zantle::platform {

namespace {

// Filled by the callback, read by dns_query_txt. error is set only when an answer arrived but did
// not parse; status is then ARES_EBADRESP.
struct TxtQueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string error;
  std::vector<std::vector<std::string>> records;
};

void dns_txt_callback(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<TxtQueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) return;
  // A negative length becomes 0, since the cast alone would turn it into a huge size.
  auto parsed = parse_txt_answer(abuf, alen < 0 ? 0 : static_cast<std::size_t>(alen));
  if (!parsed) {
    state->status = ARES_EBADRESP;
    state->error = parsed.error();
    return;
  }
  state->records = std::move(*parsed);
}

// Runs one query of `type` for `name` to its end; the status the callback saw, or an error text
// when the channel could not be made or the resolver never called back.
template <class State>
brisel::Result<void, std::string> dns_run_query(const std::string& name, int type, const DnsQueryOptions& options,
                                                ares_callback callback, State& state) {
  static std::once_flag init;
  // ares_library_init is not thread-safe, so lookups on several threads share one call.
  std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options opts{};
  opts.timeout = static_cast<int>(options.timeout_ms);
  opts.tries = static_cast<int>(options.tries);
  ares_channel channel = nullptr;
  // The mask names the fields of opts that count; other settings keep the library's defaults or
  // the system's configuration.
  if (const int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    return std::unexpected(std::string(ares_strerror(rc)));
  }
  // Destroys the channel on every way out. A query still pending gets its callback during
  // ares_destroy and writes to state, which is why state belongs to the caller.
  struct ChannelGuard {
    ares_channel c;
    ~ChannelGuard() { ares_destroy(c); }
  } guard{channel};
  if (!options.servers.empty()) {
    std::string csv;
    for (const auto& s : options.servers) {
      if (!csv.empty()) csv += ',';
      csv += s;
    }
    if (const int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
      return std::unexpected(std::string(ares_strerror(rc)));
    }
  }
  // The callback can run before this call returns, so the loop below tests done before it first
  // waits.
  ares_query(channel, name.c_str(), 1 /* IN */, type, callback, &state);
  // The resolver's own time-outs end the query; this deadline only guards against a resolver
  // that never calls back.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::uint64_t{options.timeout_ms} * (options.tries + 1) *
                                                  std::max<std::size_t>(1, options.servers.size()));
  // With the default options and one server or none listed, the deadline is 2000 ms × 3 × 1 = 6
  // seconds; two servers make it 12.
  while (!state.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval tv{};
    timeval max{0, 100'000};
    // Yields the shorter of 100 ms and the time to the library's next time-out, so the deadline is
    // checked regularly even when no server answers.
    ares_timeout(channel, &max, &tv);
    const int wait_ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    ::poll(fds.data(), fds.size(), wait_ms);
    for (const auto& p : fds) {
      const ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      const ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
    // With no socket event the library must still be called, because it handles expired time-outs
    // and resends only while processing.
    if (fds.empty() || std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents == 0; })) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (!state.done && std::chrono::steady_clock::now() > deadline) {
      // ares_cancel runs the callback with ARES_ECANCELLED, which sets done and ends the loop; the
      // entry point then reports that status's text.
      ares_cancel(channel);
      if (!state.done) return std::unexpected(std::string("Timeout while contacting DNS servers"));
    }
  }
  return {};
}

struct PtrQueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string error;
  std::vector<std::string> names;
};

void dns_ptr_callback(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<PtrQueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) return;
  auto parsed = parse_ptr_answer(abuf, alen < 0 ? 0 : static_cast<std::size_t>(alen));
  if (!parsed) {
    state->status = ARES_EBADRESP;
    state->error = parsed.error();
    return;
  }
  state->names = std::move(*parsed);
}

}  // namespace

brisel::Result<std::vector<std::vector<std::string>>, std::string> parse_txt_answer(const unsigned char* answer,
                                                                                    std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected(std::string("answer too long"));
  ares_txt_ext* list = nullptr;
  const int parsed = ares_parse_txt_reply_ext(answer, static_cast<int>(length), &list);
  // An answer without TXT records is an empty answer.
  if (parsed == ARES_ENODATA) return std::vector<std::vector<std::string>>{};
  if (parsed != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(parsed)));
  std::vector<std::vector<std::string>> records;
  for (const ares_txt_ext* t = list; t != nullptr; t = t->next) {
    // The library returns one flat list of strings, with record_start set on the first string of
    // each record. Strings "a" (start), "b", "c" (start) become {{"a", "b"}, {"c"}}. Copying by
    // length keeps zero bytes inside a string.
    if (t->record_start || records.empty()) records.emplace_back();
    records.back().emplace_back(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(list);
  return records;
}

brisel::Result<std::vector<std::string>, std::string> parse_ptr_answer(const unsigned char* answer, std::size_t length) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected(std::string("answer too long"));
  hostent* host = nullptr;
  // The address only fills the answer's address field, which is not read.
  const unsigned char none[16] = {};
  const int parsed = ares_parse_ptr_reply(answer, static_cast<int>(length), none, 4, AF_INET, &host);
  if (parsed == ARES_ENODATA) return std::vector<std::string>{};
  if (parsed != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(parsed)));
  std::vector<std::string> names;
  if (host->h_name) names.emplace_back(host->h_name);
  for (char** alias = host->h_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
  ares_free_hostent(host);
  return names;
}

brisel::Result<std::vector<std::vector<std::string>>, std::string> dns_query_txt(const std::string& name,
                                                                                 const DnsQueryOptions& options) {
  TxtQueryState state;
  if (auto ran = dns_run_query(name, 16 /* TXT */, options, dns_txt_callback, state); !ran) return std::unexpected(ran.error());
  // The order matters: a name without TXT records is a success with an empty list, a parse failure
  // keeps its own text, and only then does the status speak for itself. A name that does not exist
  // ends in that last case, as an error.
  if (state.status == ARES_ENODATA) return std::vector<std::vector<std::string>>{};
  if (!state.error.empty()) return std::unexpected(state.error);
  if (state.status != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(state.status)));
  return std::move(state.records);
}

brisel::Result<std::vector<std::string>, std::string> dns_query_ptr(const std::string& name, const DnsQueryOptions& options) {
  PtrQueryState state;
  // Pairs the PTR callback with PtrQueryState; the two must match, because the state reaches the
  // callback as an untyped pointer.
  if (auto ran = dns_run_query(name, 12 /* PTR */, options, dns_ptr_callback, state); !ran) return std::unexpected(ran.error());
  if (state.status == ARES_ENODATA) return std::vector<std::string>{};
  if (!state.error.empty()) return std::unexpected(state.error);
  if (state.status != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(state.status)));
  return std::move(state.names);
}

}  // namespace zantle::platform
