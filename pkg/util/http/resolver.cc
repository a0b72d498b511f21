/*
 * Turns host names into numeric address strings, without duplicates and in the order the
 * underlying lookup returns them, with errors worded as "lookup host: reason". VORNIK_STATIC picks
 * the lookup compiled in: getaddrinfo on a detached thread that the caller waits on until its
 * deadline, or a c-ares channel driven by a poll loop on the calling thread. SystemResolver wraps
 * the chosen one in a single process-wide object that answers IP literals itself.
 */
#include "pkg/util/http/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/util/http/url.h"

#if VORNIK_STATIC
#include <ares.h>
#include <fcntl.h>
#include <poll.h>
#endif

namespace vornik::util::http {
namespace {

// Formats an IPv4 or IPv6 socket address as text; any other family gives an empty string, which
// AppendUnique then drops.
std::string AddressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Skips empty text and addresses already present, so each address keeps the position of its first
// occurrence.
void AppendUnique(std::vector<std::string>& out, std::string address) {
  if (address.empty()) return;
  for (const auto& seen : out) {
    if (seen == address) return;
  }
  out.push_back(std::move(address));
}

// For example, LookupError("a.invalid", "no such host") gives "lookup a.invalid: no such host".
std::string LookupError(const std::string& host, const std::string& why) {
  return "lookup " + host + ": " + why;
}

#if !VORNIK_STATIC

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that
// owns a share of the state; a caller that gives up at its deadline leaves the
// thread to finish and free the state.
class GetaddrinfoResolver : public Resolver {
 public:
  Result<std::vector<std::string>> Resolve(
      const std::string& host, std::chrono::steady_clock::time_point deadline) override {
    struct State {
      std::mutex mu;  // guards done and result
      std::condition_variable cv;
      bool done = false;
      Result<std::vector<std::string>> result;
    };
    // The thread takes its own copies of state and host, since the caller and its host reference
    // may be gone by the time a late lookup finishes.
    auto state = std::make_shared<State>();
    std::jthread([state, host] {
      addrinfo hints{};
      // AF_UNSPEC asks for both IPv4 and IPv6; SOCK_STREAM leaves out the entries getaddrinfo
      // would add for other socket types.
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
      Result<std::vector<std::string>> result;
      if (rc != 0) {
        // EAI_NONAME is reported as "no such host"; other codes use the text from gai_strerror.
        result = MakeError(LookupError(host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
      } else {
        for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
          AppendUnique(*result, AddressText(ai->ai_addr));
        }
        freeaddrinfo(list);
        // A successful lookup whose entries were all of other families is treated as no such host.
        if (result->empty()) result = MakeError(LookupError(host, "no such host"));
      }
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
      state->done = true;
      state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    // Waits under the lock until done or the deadline; after a timeout the thread may still finish
    // later, storing a result nobody reads.
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
      return MakeError(LookupError(host, "i/o timeout"));
    }
    // Returns a copy of the result, which the thread no longer touches once done is set.
    return state->result;
  }
};

#else

// c-ares keeps all of its state in the channel, so one channel per lookup
// makes the resolver thread-safe without a lock.
class AresResolver : public Resolver {
 public:
  // SystemResolver builds one LiteralFirst, so within it this runs once per process.
  AresResolver() { ares_library_init(ARES_LIB_INIT_ALL); }

  Result<std::vector<std::string>> Resolve(
      const std::string& host, std::chrono::steady_clock::time_point deadline) override {
    ares_channel channel = nullptr;
    // Each lookup gets a new channel, destroyed below on every path after this point.
    if (int rc = ares_init(&channel); rc != ARES_SUCCESS) {
      return MakeError(LookupError(host, ares_strerror(rc)));
    }
    // Marks each c-ares socket close-on-exec; returning -1 makes c-ares give up on that socket.
    ares_set_socket_callback(
        channel,
        [](ares_socket_t fd, int, void*) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? 0 : -1; },
        nullptr);
    struct Outcome {
      bool done = false;
      int status = ARES_SUCCESS;
      std::vector<std::string> addresses;
    } outcome;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(
        channel, host.c_str(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* info) {
          // Runs from ares_process_fd or ares_destroy on this thread, so outcome needs no lock; on
          // failure info can be null, leaving addresses empty.
          auto* out = static_cast<Outcome*>(arg);
          out->done = true;
          out->status = status;
          if (info == nullptr) return;
          for (auto* node = info->nodes; node != nullptr; node = node->ai_next) {
            AppendUnique(out->addresses, AddressText(node->ai_addr));
          }
          ares_freeaddrinfo(info);
        },
        &outcome);
    // Drives the channel until the callback has run or the deadline has passed.
    while (!outcome.done) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
        // Only sockets c-ares wants to read or write are polled, and n counts them.
        if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
      }
      timeval max{}, tv{};
      // Time left is split into seconds and microseconds, so 1.5 s gives tv_sec 1 and tv_usec
      // 500000, the cap passed to ares_timeout.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
      max.tv_sec = left / 1000000;
      max.tv_usec = left % 1000000;
      // ares_timeout returns the sooner of the cap and c-ares's own next retry time.
      timeval* wait = ares_timeout(channel, &max, &tv);
      // Microseconds round up so a short wait does not become 0 ms and spin: 1500 µs gives 2 ms.
      int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      int ready = poll(fds, n, ms);
      // On a poll timeout or error, c-ares still gets to expire queries and send retries.
      if (ready <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // Errors and hang-ups count as readable so c-ares notices a closed socket.
        ares_process_fd(
            channel, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
            (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    // Read before ares_destroy, whose callback sets done with ARES_EDESTRUCTION and would
    // otherwise hide a timeout.
    bool done = outcome.done;
    ares_destroy(channel);  // runs the callback with ARES_EDESTRUCTION when still pending
    if (!done) return MakeError(LookupError(host, "i/o timeout"));
    if (outcome.status != ARES_SUCCESS || outcome.addresses.empty()) {
      // Success with no addresses is also reported as no such host.
      bool unknown = outcome.status == ARES_ENOTFOUND || outcome.status == ARES_ENONAME ||
                     outcome.status == ARES_SUCCESS;
      return MakeError(LookupError(host, unknown ? "no such host" : ares_strerror(outcome.status)));
    }
    return outcome.addresses;
  }
};

#endif

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // Literal addresses never reach the lookup.
  class LiteralFirst : public Resolver {
   public:
    Result<std::vector<std::string>> Resolve(
        const std::string& host, std::chrono::steady_clock::time_point deadline) override {
      // An IP literal comes back as the only address, with no lookup and no deadline check.
      if (IsIpLiteral(host)) return std::vector<std::string>{host};
      return inner_.Resolve(host, deadline);
    }

   private:
#if VORNIK_STATIC
    AresResolver inner_;
#else
    GetaddrinfoResolver inner_;
#endif
  };
  // Built once, thread-safely, on the first call; every caller shares it and its inner resolver.
  static const std::shared_ptr<Resolver> resolver = std::make_shared<LiteralFirst>();
  return resolver;
}

}  // namespace vornik::util::http
